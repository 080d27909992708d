// karv's files on POSIX systems. An extraction holds a descriptor of each
// directory it writes into and creates everything relative to it, opening
// each subdirectory with O_NOFOLLOW: a link planted inside the output
// directory, even while karv runs, is never followed.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "karv/karv_files.h"
#include "platform/link_end_posix.h"
#include "platform/temporary_posix.h"

namespace karv {

namespace {

bool fail(std::string* error) {
  *error = std::strerror(errno);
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
    *error = std::strerror(err);
    return false;
  }
  child->handle = fd;
  child->path = parent.path + kDiskSeparator + name;
  return true;
}

void close_output_dir(out_dir* dir) {
  if (dir->handle >= 0) close(static_cast<int>(dir->handle));
  dir->handle = -1;
}

bool create_temporary(const out_dir& dir, out_file* file, std::string* temp_name,
                      std::string* error) {
  static unsigned long counter = 0;
  const int at = static_cast<int>(dir.handle);
  // Another karv, or one that was killed, may hold a name: take the next.
  for (int tries = 0; tries < 1000; ++tries) {
    char name[64];
    std::snprintf(name, sizeof name, ".karv-%ld-%lu", static_cast<long>(getpid()), counter++);
    dovavure::cleanup_signal_block block;
    // 0666: the permissions of a new file, less the umask, like any program's.
    const int fd = openat(at, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(error);
    }
    dovavure::arm_temporary(at, name);
    *file = fd;
    *temp_name = name;
    return true;
  }
  *error = std::strerror(EEXIST);
  return false;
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
                 const std::string& name, std::string* error) {
  const int at = static_cast<int>(dir.handle);
  if (close(static_cast<int>(file)) != 0) {
    const int err = errno;
    discard_file(dir, -1, temp_name);
    *error = std::strerror(err);
    return false;
  }
  dovavure::cleanup_signal_block block;
  // renameat replaces a link in `name` itself, never what it leads to.
  if (renameat(at, temp_name.c_str(), at, name.c_str()) != 0) {
    const int err = errno;
    discard_file(dir, -1, temp_name);
    *error = err == EISDIR || err == ENOTEMPTY || err == EEXIST ? "a directory is in its place"
                                                                : std::strerror(err);
    return false;
  }
  dovavure::disarm_temporary();
  return true;
}

void discard_file(const out_dir& dir, out_file file, const std::string& temp_name) {
  if (file >= 0) close(static_cast<int>(file));
  dovavure::cleanup_signal_block block;
  unlinkat(static_cast<int>(dir.handle), temp_name.c_str(), 0);
  dovavure::disarm_temporary();
}

bool platform_accepts_component(const std::string&, std::string*) { return true; }

bool list_directory(const std::string& path, std::vector<dir_node>* items, dir_node* self,
                    std::string* error) {
  items->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(error);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    *error = std::strerror(err);
    return false;
  }
  self->kind = node_kind::directory;
  self->device = static_cast<std::uint64_t>(st.st_dev);
  self->index = static_cast<std::uint64_t>(st.st_ino);
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    const int err = errno;
    close(fd);
    *error = std::strerror(err);
    return false;
  }
  bool ok = true;
  for (;;) {
    errno = 0;
    const struct dirent* ent = readdir(listing);
    if (ent == nullptr) {
      if (errno != 0) ok = fail(error);
      break;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    dir_node item;
    item.name = ent->d_name;
    if (fstatat(fd, ent->d_name, &st, 0) == 0) {
      item.kind = S_ISREG(st.st_mode)   ? node_kind::regular
                  : S_ISDIR(st.st_mode) ? node_kind::directory
                                        : node_kind::other;
      item.device = static_cast<std::uint64_t>(st.st_dev);
      item.index = static_cast<std::uint64_t>(st.st_ino);
    } else {
      item.error = std::strerror(errno);
    }
    items->push_back(std::move(item));
  }
  closedir(listing);
  return ok;
}

bool describe_path(const std::string& path, dir_node* node, std::string* error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return fail(error);
  node->kind = S_ISREG(st.st_mode)   ? node_kind::regular
               : S_ISDIR(st.st_mode) ? node_kind::directory
                                     : node_kind::other;
  node->device = static_cast<std::uint64_t>(st.st_dev);
  node->index = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

bool is_archive_entry(const std::string& path, const std::string& archive) {
  dovavure::entry_place entry, archive_entry;
  std::string error;
  return dovavure::find_link_end(AT_FDCWD, path, &entry, &error) &&
         dovavure::find_link_end(AT_FDCWD, archive, &archive_entry, &error) &&
         entry == archive_entry;
}

void set_binary(std::FILE*) {}

void prepare_process() {
  // A write past the file size limit (RLIMIT_FSIZE) fails with EFBIG: that
  // file is reported and discarded and the others are extracted, where the
  // signal would end the run unexplained and leave the temporary file.
  signal(SIGXFSZ, SIG_IGN);
  dovavure::install_cleanup_handlers();
}

}  // namespace karv
