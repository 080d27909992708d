// Archive files on POSIX systems: a descriptor read with pread.
#include "platform/archive_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/stat.h"

namespace dovavure {

bool open_archive_file(const std::string& path, archive_file* file, std::int64_t* length,
                       std::string* error, int* number) {
  // The errno of the failure, and its text.
  auto fail = [&](int err) {
    *error = std::strerror(err);
    if (number != nullptr) *number = err;
    return false;
  };
  // O_NONBLOCK: opening a FIFO in the archive's place must not hang.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return fail(err);
  }
  const node_info info = info_from_stat(st);
  if (info.kind != node_kind::regular) {
    *error = info.kind == node_kind::directory ? "it is a directory" : "not a regular file";
    if (number != nullptr) *number = info.kind == node_kind::directory ? EISDIR : EINVAL;
    close(fd);
    return false;
  }
  *file = fd;
  *length = info.size;
  return true;
}

bool read_once_at(std::intptr_t file, std::int64_t position, void* buffer, std::size_t count,
                  std::size_t* got, std::string* error, int* number) {
  for (;;) {
    const ssize_t n = pread(static_cast<int>(file), buffer, count, static_cast<off_t>(position));
    if (n >= 0) {
      *got = static_cast<std::size_t>(n);
      return true;
    }
    if (errno != EINTR) {
      const int err = errno;
      *error = std::strerror(err);
      if (number != nullptr) *number = err;
      return false;
    }
  }
}

bool read_archive_around(archive_file file, std::int64_t position, void* buffer, std::size_t count,
                         std::size_t* got, std::string* error, int* number) {
#if defined(__linux__) && defined(RWF_NOWAIT)
  if (count > 0 && count < kReadAround) {
    const int fd = static_cast<int>(file);
    // First without waiting: a span in the cache costs one call, as pread.
    struct iovec span = {buffer, count};
    ssize_t n;
    do {
      n = preadv2(fd, &span, 1, static_cast<off_t>(position), RWF_NOWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(count)) {
      *got = count;
      return true;
    }
    if (n >= 0 || errno == EAGAIN) {
      // Short (a part not in the cache, or the file's end) or not started:
      // the window around the span is asked for, and the rest read, waiting.
      const std::int64_t window = static_cast<std::int64_t>(kReadAround);
      const std::int64_t from = position / window * window;
      const std::int64_t end = position + static_cast<std::int64_t>(count);
      const std::int64_t to = (end + window - 1) / window * window;
      posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(to - from),
                    POSIX_FADV_WILLNEED);
      const std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
      std::size_t rest = 0;
      if (!read_archive_file(file, position + static_cast<std::int64_t>(done),
                             static_cast<char*>(buffer) + done, count - done, &rest, error,
                             number)) {
        return false;
      }
      *got = done + rest;
      return true;
    }
    // Refused (a file system that cannot read without waiting): as any read.
  }
#endif
  return read_archive_file(file, position, buffer, count, got, error, number);
}

void close_archive_file(archive_file file) { close(static_cast<int>(file)); }

}  // namespace dovavure
