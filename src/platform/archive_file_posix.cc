// Archive files on POSIX systems: a descriptor read with pread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/archive_file.h"
#include "platform/stat_posix.h"

namespace dovavure {

// Refuses anything that is not a regular file by asking fstat about the opened descriptor itself,
// so the kind and length reported are those of the file actually held. Every failure after open
// closes the descriptor.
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
    // errno is saved first, because close may overwrite it before fail reads it.
    const int err = errno;
    close(fd);
    return fail(err);
  }
  const node_info info = info_from_stat(st);
  if (info.kind != node_kind::regular) {
    *error = info.kind == node_kind::directory ? "it is a directory" : "not a regular file";
    // A directory reports EISDIR; a FIFO, socket or device reports EINVAL.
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
  // Loops only on EINTR. A short read is returned as it is, for read_archive_file to go on from.
  for (;;) {
    // pread takes the position as an argument and leaves the descriptor's own offset untouched.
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

// Undoes the widening of the int descriptor into archive_file done when the file was opened.
void close_archive_file(archive_file file) { close(static_cast<int>(file)); }

}  // namespace dovavure
