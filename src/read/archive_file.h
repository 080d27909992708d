// The little that the reader needs from the operating system: open a file
// for reading, learn its length, read at a position. One implementation per
// platform, chosen by the build.
//
// Functions that can fail return false and fill `error` with the system's
// reason, such as "No such file or directory".
#ifndef DOVAVURE_READ_ARCHIVE_FILE_H_
#define DOVAVURE_READ_ARCHIVE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace karv {
namespace detail {

// A descriptor or a HANDLE.
using archive_file = std::intptr_t;

// Opens the regular file at `path` for reading and learns its length.
bool open_archive_file(const std::string& path, archive_file* file, std::int64_t* length,
                       std::string* error);

// Reads up to `count` bytes at `position`; `*got` is less than `count` only
// at the end of the file.
bool read_archive_file(archive_file file, std::int64_t position, void* buffer, std::size_t count,
                       std::size_t* got, std::string* error);

void close_archive_file(archive_file file);

}  // namespace detail
}  // namespace karv

#endif  // DOVAVURE_READ_ARCHIVE_FILE_H_
