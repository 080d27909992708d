// What the POSIX file system and its io_uring batches share: a directory
// held as a descriptor, and a file's version as fstat gives it.
#ifndef DOVAVURE_LIB_PLATFORM_POSIX_DIRECTORY_H_
#define DOVAVURE_LIB_PLATFORM_POSIX_DIRECTORY_H_

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "platform/file_system.h"

namespace dovavure {

struct posix_directory : directory {
  posix_directory(int fd, bool local_times) : fd(fd), local_times(local_times) {}
  ~posix_directory() override { close(fd); }
  const int fd;
  // The file system stamps the change times of its files with this
  // machine's clock, to a second or finer.
  const bool local_times;
};

// Whether files of a file system of `type` (statfs's f_type) have change
// times that the system stamps itself with this machine's clock, to a second
// or finer, as their bytes change: the local file systems that keep them.
// A network or FUSE file system takes its times from elsewhere, and an
// overlay from its layers.
bool stamps_own_times(std::uint64_t type);

inline int fd_of(const directory& dir) { return static_cast<const posix_directory&>(dir).fd; }

// How a file to be read is opened: without waiting, so that a FIFO that
// took a listed file's place cannot hold the open.
constexpr int kReadOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

inline std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline file_version version_from_stat(const struct stat& st) {
  file_version version;
  version.size = static_cast<std::int64_t>(st.st_size);
  version.modified = nanoseconds(st.st_mtim);
  version.changed = nanoseconds(st.st_ctim);
  version.regular = S_ISREG(st.st_mode);
  version.id.device = static_cast<std::uint64_t>(st.st_dev);
  version.id.index = static_cast<std::uint64_t>(st.st_ino);
  return version;
}

// The kind of a directory entry as the listing tells it (`d_type`), where it
// does: false for links, and for entries of a file system that does not
// tell, which need a call of their own.
inline bool kind_from_listing(unsigned char type, node_kind* kind) {
  if (type == DT_REG || type == DT_DIR) {
    *kind = type == DT_REG ? node_kind::regular : node_kind::directory;
    return true;
  }
  if (type == DT_LNK || type == DT_UNKNOWN) return false;
  *kind = node_kind::other;
  return true;
}

}  // namespace dovavure

#endif  // DOVAVURE_LIB_PLATFORM_POSIX_DIRECTORY_H_
