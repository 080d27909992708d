// What reading an archive needs from the operating system: open a file for
// reading, learn its length, read at a position. One implementation per
// platform, chosen by the build; the reader library and karv use it.
//
// Functions that can fail return false and fill `error` with the system's
// reason, such as "No such file or directory", and `*number`, when
// `number` is given, with its errno (on Windows, the system's error code
// mapped to the nearest errno).
#ifndef DOVAVURE_PLATFORM_ARCHIVE_FILE_H_
#define DOVAVURE_PLATFORM_ARCHIVE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace dovavure {

// A descriptor or a HANDLE.
using archive_file = std::intptr_t;

// Opens the regular file at `path` (UTF-8 on every platform) for reading
// and learns its length. Nothing opening it could block on: a FIFO in its
// place is refused.
bool open_archive_file(const std::string& path, archive_file* file, std::int64_t* length,
                       std::string* error, int* number = nullptr);

// Reads up to `count` bytes at `position`, as many calls as it takes;
// `*got` is less than `count` only at the end of the file.
bool read_archive_file(archive_file file, std::int64_t position, void* buffer, std::size_t count,
                       std::size_t* got, std::string* error, int* number = nullptr);

// One read of at most `count` bytes at `position`, retried where the system
// was interrupted; `*got` is 0 only at the end of the file. Safe for
// threads that share the file: the loop above calls it, and so do the
// copy's reads of source files on Linux (on Windows the copy sets the
// file's position and reads from it, which wine serves with fewer round
// trips to its server).
bool read_once_at(std::intptr_t file, std::int64_t position, void* buffer, std::size_t count,
                  std::size_t* got, std::string* error, int* number = nullptr);

void close_archive_file(archive_file file);

}  // namespace dovavure

#endif  // DOVAVURE_PLATFORM_ARCHIVE_FILE_H_
