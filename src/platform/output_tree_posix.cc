// Extraction on POSIX systems. An extraction holds a descriptor of each
// directory it writes into and creates everything relative to it, opening
// each subdirectory with O_NOFOLLOW: a link planted inside the output
// directory, even while the extraction runs, is never followed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_system.h"
#include "platform/output_tree.h"
#include "platform/temporary_posix.h"

namespace dovavure {

namespace {

bool fail(std::string* error) {
  *error = std::strerror(errno);
  return false;
}

bool fail_with(int err, std::string* error) {
  *error = std::strerror(err);
  return false;
}

}  // namespace

bool open_output_root(const std::string& path, out_dir* dir, std::string* error) {
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return fail(error);
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(error);
  dir->handle = fd;
  dir->path = path;
  return true;
}

bool open_output_subdir(const out_dir& parent, const std::string& name, out_dir* child,
                        std::string* error) {
  const int at = static_cast<int>(parent.handle);
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(at, name.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    // Another process may create it meanwhile: then open what is there.
    if (mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return fail(error);
    fd = openat(at, name.c_str(), flags);
  }
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        *error = "it is a symbolic link, and karv follows none inside the output directory";
        return false;
      }
      if (!S_ISDIR(st.st_mode)) {
        *error = "it exists and is not a directory";
        return false;
      }
    }
    return fail_with(err, error);
  }
  child->handle = fd;
  child->path = parent.path + kPathSeparator + name;
  return true;
}

void close_output_dir(out_dir* dir) {
  if (dir->handle >= 0) close(static_cast<int>(dir->handle));
  dir->handle = -1;
}

namespace {

// Gives the unnamed file `fd` the name `name` in the directory `at`; fails
// with EEXIST when the name is taken. By the descriptor itself where the
// process may (it takes privilege on older kernels), else through /proc:
// both link the file that the descriptor holds, the first without a path
// to look up.
int link_unnamed(int fd, int at, const char* name) {
#ifdef AT_EMPTY_PATH
  static bool by_descriptor_refused = false;
  if (!by_descriptor_refused) {
    if (linkat(fd, "", at, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM && errno != EINVAL) return -1;
    by_descriptor_refused = true;
  }
#endif
  char proc_path[64];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, proc_path, at, name, AT_SYMLINK_FOLLOW);
}

}  // namespace

bool create_temporary(const out_dir& dir, out_file* file, std::string* temp_name,
                      std::string* error) {
  const int at = static_cast<int>(dir.handle);
  temp_name->clear();
#ifdef O_TMPFILE
  // The file systems that cannot make unnamed files say so, each in its way
  // (EOPNOTSUPP, EISDIR from kernels older than O_TMPFILE, ...): then the
  // named file, for this directory and those after it.
  static bool unnamed_refused = false;
  if (!unnamed_refused) {
    const int fd = openat(at, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      *file = fd;
      return true;
    }
    if (errno == EACCES || errno == ENOSPC || errno == EDQUOT || errno == EROFS ||
        errno == EMFILE || errno == ENFILE) {
      return fail(error);
    }
    unnamed_refused = true;
  }
#endif
  // 0666: the permissions of a new file, less the umask, like any program's.
  const int fd = create_temporary_entry(
      at, std::string(), "karv",
      [at](const char* name) {
        return openat(at, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      },
      temp_name);
  if (fd < 0) return fail(error);
  *file = fd;
  return true;
}

bool write_file(out_file file, const void* data, std::size_t count, std::string* error) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    const ssize_t n = ::write(static_cast<int>(file), p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error);
    }
    p += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool commit_file(const out_dir& dir, out_file file, const std::string& temp_name,
                 const std::string& name, bool replace, bool* kept, std::string* error) {
  const int at = static_cast<int>(dir.handle);
  const int fd = static_cast<int>(file);
  *kept = false;
  std::string named = temp_name;
  if (named.empty()) {
    // A new name takes one call; a name that is taken keeps what holds it,
    // or, to be replaced, has the file linked under a temporary name first.
    if (link_unnamed(fd, at, name.c_str()) == 0) return close(fd) == 0 || fail(error);
    if (errno != EEXIST) {
      const int err = errno;
      close(fd);
      return fail_with(err, error);
    }
    if (!replace) {
      close(fd);
      *kept = true;
      return true;
    }
    if (create_temporary_entry(
            at, std::string(), "karv", [&](const char* temp) { return link_unnamed(fd, at, temp); },
            &named) != 0) {
      const int err = errno;
      close(fd);
      return fail_with(err, error);
    }
  }
  if (close(fd) != 0) {
    const int err = errno;
    discard_file(dir, -1, named);
    return fail_with(err, error);
  }
  cleanup_signal_block block;
  if (!replace) {
    // A link to the new name fails where anything holds it; the temporary
    // name goes either way.
    const bool linked = linkat(at, named.c_str(), at, name.c_str(), 0) == 0;
    const int err = errno;
    unlinkat(at, named.c_str(), 0);
    disarm_temporary();
    if (linked || err == EEXIST) {
      *kept = !linked;
      return true;
    }
    return fail_with(err, error);
  }
  // renameat replaces a link in `name` itself, never what it leads to.
  if (renameat(at, named.c_str(), at, name.c_str()) != 0) {
    const int err = errno;
    discard_file(dir, -1, named);
    *error = err == EISDIR || err == ENOTEMPTY || err == EEXIST ? "a directory is in its place"
                                                                : std::strerror(err);
    return false;
  }
  disarm_temporary();
  return true;
}

void discard_file(const out_dir& dir, out_file file, const std::string& temp_name) {
  if (file >= 0) close(static_cast<int>(file));
  if (temp_name.empty()) return;  // an unnamed file goes with its descriptor
  cleanup_signal_block block;
  unlinkat(static_cast<int>(dir.handle), temp_name.c_str(), 0);
  disarm_temporary();
}

bool output_exists(const out_dir& dir, const std::string& name) {
  struct stat st;
  return fstatat(static_cast<int>(dir.handle), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool platform_accepts_component(const std::string&, std::string*) { return true; }

void set_binary(std::FILE*) {}

void prepare_extracting_process() {
  // A write past the file size limit (RLIMIT_FSIZE) fails with EFBIG: that
  // file is reported and discarded and the others are extracted, where the
  // signal would end the run unexplained and leave the temporary file.
  signal(SIGXFSZ, SIG_IGN);
  install_cleanup_handlers();
}

}  // namespace dovavure
