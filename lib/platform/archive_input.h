// What reading an archive needs from the operating system: open a file for
// reading, learn its length, read at a position. One implementation per
// platform, chosen by the build; the reader library and karv use it.
//
// Functions that can fail return false and fill `error` with the system's
// reason, such as "No such file or directory", and `*number`, when
// `number` is given, with its errno (on Windows, the system's error code
// mapped to the nearest errno).
#ifndef DOVAVURE_LIB_PLATFORM_ARCHIVE_INPUT_H_
#define DOVAVURE_LIB_PLATFORM_ARCHIVE_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Reads as read_archive_file does, where a program asks for a span of its
// own choosing (an entry's bytes). On Linux a span that is not all in the
// system's cache has the aligned kReadAround bytes around it fetched with
// it, as the system fetches the pages around a page of a mapped file: a
// program that loads many small entries, in any order, reads the archive
// from the disk in a few large reads rather than one small read each.
// Elsewhere, and for larger spans, it is read_archive_file.
constexpr std::size_t kReadAround = 128 << 10;
bool read_archive_around(archive_file file, std::int64_t position, void* buffer, std::size_t count,
                         std::size_t* got, std::string* error, int* number = nullptr);

void close_archive_file(archive_file file);

// One read of a batch: up to `count` bytes at `position` into `buffer`.
struct archive_read {
  std::int64_t position = 0;
  void* buffer = nullptr;
  std::size_t count = 0;
  std::size_t got = 0;  // out: less than `count` only at the end of the file
  int error = 0;        // out: the errno of a read that failed (`got` then 0), else 0
};

// What the batches of one archive file keep from one call to the next (on
// Linux, an io_uring ring; on Windows, a second handle to the file, for
// overlapped reads). It serves one open file, the one of its first batch,
// and is used by one thread at a time. It is freed through the function
// that made it, so that code that only holds one links none of the
// batches' own (liburing, for a static library).
class read_queue;
struct read_queue_free {
  void (*free)(read_queue*) = nullptr;
  void operator()(read_queue* queue) const { free(queue); }
};
using read_queue_ptr = std::unique_ptr<read_queue, read_queue_free>;

// Reads each of `reads` as read_archive_file reads one. Where the platform
// batches reads and `batched` holds, they go through `*queue` (made by the
// first call; it remembers a system that refuses batches), in the order
// given: sorted by position, the file is read front to back. Otherwise,
// and for whatever a batch could not do, one read at a time, in the same
// order. Returns true when a batch served them. May throw std::bad_alloc.
bool read_archive_batch(archive_file file, archive_read* reads, std::size_t count,
                        read_queue_ptr* queue, bool batched = true);

// The one-at-a-time way of read_archive_batch.
void read_archive_each(archive_file file, archive_read* reads, std::size_t count);

}  // namespace dovavure

#endif  // DOVAVURE_LIB_PLATFORM_ARCHIVE_INPUT_H_
