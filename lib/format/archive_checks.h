// The checks that every reader of an archive applies before it trusts a
// byte of it, whether the archive lies in a file, in memory or arrives on
// standard input: one line for each rule broken, in the words that `karv
// verify` prints and the C interface gives as KARV_ERR_FORMAT's message.
#ifndef DOVAVURE_LIB_FORMAT_ARCHIVE_CHECKS_H_
#define DOVAVURE_LIB_FORMAT_ARCHIVE_CHECKS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dovavure {

// Checks that an archive of `length` bytes can be one at all: long enough
// for its header, no longer than kMaxArchiveSize. False, with a line added
// to `problems`, when it cannot.
bool check_archive_length(std::int64_t length, std::vector<std::string>* problems);

// Checks the header's kHeaderSize bytes at `header` and that its table fits
// in an archive of `length` bytes. Sets `*count` and returns true when the
// table can be read (a header word that is wrong does not stop it: its line
// is added and the table is checked too); adds a line to `problems` for
// each rule broken.
bool check_archive_header(const unsigned char* header, std::int64_t length, std::size_t* count,
                          std::vector<std::string>* problems);

// Checks every entry of the table of `count` entries at `table`, against an
// archive of `length` bytes: name field, hash, reserved word, order, size,
// offset, the data region, the archive's end and names given twice. Adds a
// line to `problems` for each rule that an entry breaks.
void check_archive_table(const unsigned char* table, std::size_t count, std::int64_t length,
                         std::vector<std::string>* problems);

// Where the data that the table of `count` entries at `table` lists end:
// the end of the table or of the furthest entry whose size is not
// negative, at most kMaxArchiveSize. For a stream, whose length is known
// only once its bytes are in.
std::int64_t end_of_listed_data(const unsigned char* table, std::size_t count);

}  // namespace dovavure

#endif  // DOVAVURE_LIB_FORMAT_ARCHIVE_CHECKS_H_
