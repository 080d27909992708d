#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/spool_file.h"

namespace dovavure {

bool create_spool_file(const std::string& directory, file_handle* file, std::string* error,
                       int* number) {
  const std::string dir = directory.empty() ? "." : directory;
  auto fail = [&](int err) {
    *error = std::strerror(err);
    *number = err;
    return false;
  };
#ifdef O_TMPFILE
  // A file without a name: nothing can leave it behind.
  const int unnamed = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) {
    *file = unnamed;
    return true;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS &&
      errno != EPERM) {
    return fail(errno);
  }
#endif
  // Where the file system cannot make one, a name that is taken away as soon
  // as the file is open: a kill in between is all that can leave it. It
  // begins with a dot, which no walk of a tree takes in.
  static std::atomic<unsigned long> counter{0};
  for (int tries = 0; tries < 1000; ++tries) {
    const std::string name = dir + "/.karv-spool-" + std::to_string(static_cast<long>(getpid())) +
                             "-" + std::to_string(counter++);
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(errno);
    }
    if (unlink(name.c_str()) != 0) {
      const int err = errno;
      close(fd);
      unlink(name.c_str());
      return fail(err);
    }
    *file = fd;
    return true;
  }
  return fail(EEXIST);
}

void close_spool_file(file_handle file) { close(static_cast<int>(file)); }

}  // namespace dovavure
