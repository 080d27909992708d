// Builds KARV archives byte by byte in tests, from the layout alone: the
// hash comes from the tests' own reader, so archives made here do not
// depend on the code under test.
#ifndef DOVAVURE_TESTS_ARCHIVE_BYTES_H_
#define DOVAVURE_TESTS_ARCHIVE_BYTES_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "karv_reader.h"

namespace dovavure_test {

// A file as an archive built by hand holds it: its name and its bytes.
struct stored_file {
  std::string name;
  std::string data;
};

// Field positions: header words, then entries of 272 bytes from byte 16.
constexpr std::size_t kTestHeaderBytes = 16;
constexpr std::size_t kTestEntryBytes = 272;
constexpr std::size_t kTestNameOffset = 16;

inline std::size_t entry_field(std::size_t entry, std::size_t offset_in_entry) {
  return kTestHeaderBytes + kTestEntryBytes * entry + offset_in_entry;
}

inline void put_u32(std::string* bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<char>(value >> (8 * i));
}

inline std::uint32_t get_u32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// An archive of `files`: ordered by hash (ties kept in the given order)
// unless `sorted` is false, data in table order, every field as the format
// says.
inline std::string build_archive(std::vector<stored_file> files, bool sorted = true) {
  if (sorted) {
    std::stable_sort(files.begin(), files.end(), [](const stored_file& a, const stored_file& b) {
      return karv_hash(a.name) < karv_hash(b.name);
    });
  }
  std::string bytes(kTestHeaderBytes + kTestEntryBytes * files.size(), '\0');
  put_u32(&bytes, 0, static_cast<std::uint32_t>(files.size()));
  put_u32(&bytes, 4, 1);
  for (std::size_t i = 0; i < files.size(); ++i) {
    put_u32(&bytes, entry_field(i, 0), karv_hash(files[i].name));
    put_u32(&bytes, entry_field(i, 4), static_cast<std::uint32_t>(files[i].data.size()));
    put_u32(&bytes, entry_field(i, 8), static_cast<std::uint32_t>(bytes.size()));
    bytes.replace(entry_field(i, kTestNameOffset), files[i].name.size(), files[i].name);
    bytes += files[i].data;
  }
  return bytes;
}

// Runs `cases` mutants of the archives in `corpus` through the reader,
// chosen by a generator seeded with `seed`: each mutant must be read
// without a fault, agree with the tests' own reader on whether it is well
// formed, and, when it opens, serve every entry consistently. Failures are
// reported through GoogleTest. Returns how many mutants opened.
std::size_t run_reader_mutations(const std::vector<std::string>& corpus, std::uint32_t seed,
                                 std::size_t cases);

}  // namespace dovavure_test

#endif  // DOVAVURE_TESTS_ARCHIVE_BYTES_H_
