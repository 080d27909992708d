// Archive files on POSIX systems: a descriptor read with pread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "read/archive_file.h"

namespace karv {
namespace detail {

bool open_archive_file(const std::string& path, archive_file* file, std::int64_t* length,
                       std::string* error) {
  // O_NONBLOCK: opening a FIFO in the archive's place must not hang.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = std::strerror(errno);
    close(fd);
    return false;
  }
  // A directory opens read-only without error, so the kind is checked on the descriptor after open
  // rather than before it.
  if (!S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? "it is a directory" : "not a regular file";
    close(fd);
    return false;
  }
  *file = fd;
  *length = static_cast<std::int64_t>(st.st_size);
  return true;
}

bool read_archive_file(archive_file file, std::int64_t position, void* buffer, std::size_t count,
                       std::size_t* got, std::string* error) {
  char* p = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    // Each pass asks for what is still missing, at position plus what is already read, since pread
    // may return fewer bytes than asked; the file offset never moves, so reads at different
    // positions do not disturb each other.
    const ssize_t n = pread(static_cast<int>(file), p + done, count - done,
                            static_cast<off_t>(position + static_cast<std::int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = std::strerror(errno);
      return false;
    }
    // Zero bytes means the end of the file, so *got falls short of count only there.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  *got = done;
  return true;
}

void close_archive_file(archive_file file) { close(static_cast<int>(file)); }

}  // namespace detail
}  // namespace karv
