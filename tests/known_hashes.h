// Names and their hashes as the archive format defines them, shared by the
// tests of the tool's hash and of the tests' own reader.
#ifndef DOVAVURE_TESTS_KNOWN_HASHES_H_
#define DOVAVURE_TESTS_KNOWN_HASHES_H_

#include <cstdint>

namespace dovavure_test {

struct known_hash {
  const char* name;
  std::uint32_t hash;
};

inline constexpr known_hash kKnownHashes[] = {
    {"", 0},
    {"abc", 0xCA6598D0u},
    {"ABC", 0xCA6598D0u},
    {"aBc", 0xCA6598D0u},
    {"b.txt", 0x40697A77u},
    {"sub\\b.txt", 0x0A928FD3u},
    {"a.txt", 0x07C900A7u},
    {"z.txt", 0x10F9A634u},
    {"data\\maps\\b.dat", 0xC05CCEDBu},
    {"DATA\\Maps\\B.DAT", 0xC05CCEDBu},
};

}  // namespace dovavure_test

#endif  // DOVAVURE_TESTS_KNOWN_HASHES_H_
