// An archive reader for the tests, written from the KARV layout alone and
// sharing no code with the tool, so that the tool's own mistakes cannot hide
// in it.
#ifndef DOVAVURE_TESTS_KARV_READER_H_
#define DOVAVURE_TESTS_KARV_READER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dovavure_test {

// The hash of a name as the archive stores it: the CRC-32 register
// (reflected polynomial 0xEDB88320) run bit by bit from 0 over the name with
// the bytes 'A'..'Z' folded to 'a'..'z', and not complemented at the end.
std::uint32_t karv_hash(const std::string& name);

struct karv_entry {
  std::uint32_t hash = 0;
  std::int32_t size = 0;
  std::int32_t offset = 0;
  std::string name;
  std::string data;  // the `size` bytes at `offset`
};

// Parses `archive` and checks everything a KARV archive must satisfy: the
// header words (count, 1, 0, 0); every entry's hash is the hash of its name,
// its reserved word 0, its name a well-formed relative name, terminated, with
// only zero bytes after the terminator; hashes never decrease (unsigned); the
// data starts right after the table and every file follows the previous one
// with no gap; the archive ends right after the last file.
// Returns "" and fills *entries in table order when all hold; otherwise
// returns a description of the first fault found.
std::string read_karv(const std::string& archive, std::vector<karv_entry>* entries);

// The files `archive` holds, by name; none, and a failure of the current
// test, where read_karv finds a fault in it.
std::map<std::string, std::string> unpack(const std::string& archive);

// The name with bytes outside printable ASCII written as \xNN, for messages.
std::string printable(const std::string& name);

}  // namespace dovavure_test

#endif  // DOVAVURE_TESTS_KARV_READER_H_
