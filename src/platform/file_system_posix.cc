// The file system on POSIX systems: raw descriptors, no stream buffers.
// Directories are held as descriptors, and everything in them is opened
// relative to one, so the system looks up one name per call and paths of
// any length work.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_system.h"

namespace dovavure {

namespace {

std::string reason(int err) { return std::strerror(err); }

bool fail(std::string* error) {
  *error = reason(errno);
  return false;
}

node_info info_from_stat(const struct stat& st) {
  node_info info;
  info.kind = S_ISREG(st.st_mode)   ? node_kind::regular
              : S_ISDIR(st.st_mode) ? node_kind::directory
                                    : node_kind::other;
  info.id.device = static_cast<std::uint64_t>(st.st_dev);
  info.id.index = static_cast<std::uint64_t>(st.st_ino);
  info.size = static_cast<std::int64_t>(st.st_size);
  return info;
}

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

file_version version_from_stat(const struct stat& st) {
  file_version version;
  version.size = static_cast<std::int64_t>(st.st_size);
  version.modified = nanoseconds(st.st_mtim);
  version.changed = nanoseconds(st.st_ctim);
  return version;
}

struct posix_directory : directory {
  explicit posix_directory(int fd) : fd(fd) {}
  ~posix_directory() override { close(fd); }
  const int fd;
};

int fd_of(const directory& dir) { return static_cast<const posix_directory&>(dir).fd; }

// The temporary archive, deleted by the signal handler when a signal ends the
// run. Only async-signal-safe calls touch it there.
char g_temp_path[8192];
volatile sig_atomic_t g_temp_armed = 0;

const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void remove_temp_and_reraise(int sig) {
  if (g_temp_armed) unlink(g_temp_path);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Holds the cleanup signals back for as long as it lives, so that the
// temporary file and the record of it appear and vanish together.
class signal_block {
 public:
  signal_block() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCleanupSignals) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~signal_block() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Deletes the closed temporary file and its record.
void remove_temporary(const std::string& temp_path) {
  signal_block block;
  unlink(temp_path.c_str());
  g_temp_armed = 0;
}

class posix_file_system : public file_system {
 public:
  posix_file_system() {
    // umask can only be read by setting it; the run is single-threaded.
    const mode_t mask = umask(0);
    umask(mask);
    create_mode_ = 0666 & ~mask;
  }

  bool describe(const std::string& path, node_info* info, std::string* error) override {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return fail(error);
    *info = info_from_stat(st);
    return true;
  }

  bool open_directory(const directory* parent, const std::string& name, directory_ptr* dir,
                      node_id* id, std::string* error) override {
    const int at = parent != nullptr ? fd_of(*parent) : AT_FDCWD;
    const int fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(error);
    struct stat st;
    if (fstat(fd, &st) != 0) {
      const int err = errno;
      close(fd);
      *error = reason(err);
      return false;
    }
    *id = info_from_stat(st).id;
    dir->reset(new posix_directory(fd));
    return true;
  }

  bool list_directory(const directory& dir, std::vector<dir_item>* items,
                      std::string* error) override {
    items->clear();
    const int fd = fd_of(dir);
    // The stream takes a descriptor of its own; it shares the held one's
    // position, so the listing starts from the beginning explicitly.
    const int listing = dup(fd);
    if (listing < 0) return fail(error);
    DIR* stream = fdopendir(listing);
    if (stream == nullptr) {
      const int err = errno;
      close(listing);
      *error = reason(err);
      return false;
    }
    rewinddir(stream);
    bool ok = true;
    for (;;) {
      errno = 0;
      const struct dirent* ent = readdir(stream);
      if (ent == nullptr) {
        if (errno != 0) ok = fail(error);
        break;
      }
      const char* name = ent->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      dir_item item;
      item.name = name;
      struct stat st;
      if (fstatat(fd, name, &st, 0) == 0) {
        item.info = info_from_stat(st);
      } else {
        item.info.kind = node_kind::unreadable;
        item.info.error = reason(errno);
      }
      items->push_back(std::move(item));
    }
    closedir(stream);
    return ok;
  }

  bool open_file(const directory& dir, const std::string& name, source_file* file,
                 std::string* error) override {
    // O_NONBLOCK: a FIFO that replaced a listed file must not hang the run.
    const int fd = openat(fd_of(dir), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(error);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      *error = "not a regular file";
      return false;
    }
    file->handle = fd;
    file->version = version_from_stat(st);
    return true;
  }

  bool read_at(file_handle file, std::int64_t offset, void* buffer, std::size_t count,
               std::size_t* got, std::string* error) override {
    for (;;) {
      const ssize_t n = pread(static_cast<int>(file), buffer, count, static_cast<off_t>(offset));
      if (n >= 0) {
        *got = static_cast<std::size_t>(n);
        return true;
      }
      if (errno != EINTR) return fail(error);
    }
  }

  bool version_of(file_handle file, file_version* version, std::string* error) override {
    struct stat st;
    if (fstat(static_cast<int>(file), &st) != 0) return fail(error);
    *version = version_from_stat(st);
    return true;
  }

  void close_file(file_handle file) override { close(static_cast<int>(file)); }

  bool create_temporary(const std::string& final_path, output_file* file,
                        std::string* error) override {
    std::string name = directory_of(final_path) + "/.dovavure-XXXXXX";
    if (name.size() >= sizeof g_temp_path) {
      *error = reason(ENAMETOOLONG);
      return false;
    }
    signal_block block;
    const int fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd < 0) return fail(error);
    if (fchmod(fd, create_mode_) != 0) {
      const int err = errno;
      close(fd);
      unlink(name.c_str());
      *error = reason(err);
      return false;
    }
    std::memcpy(g_temp_path, name.c_str(), name.size() + 1);
    g_temp_armed = 1;
    file->handle = fd;
    file->temp_path = name;
    return true;
  }

  bool write_at(const output_file& file, std::int64_t offset, const void* data, std::size_t count,
                std::string* error) override {
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
      const ssize_t n = pwrite(static_cast<int>(file.handle), p, count, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(error);
      }
      p += n;
      offset += n;
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool commit(const output_file& file, const std::string& final_path, std::string* error) override {
    if (close(static_cast<int>(file.handle)) != 0) {
      const int err = errno;
      remove_temporary(file.temp_path);
      *error = reason(err);
      return false;
    }
    signal_block block;
    if (rename(file.temp_path.c_str(), final_path.c_str()) != 0) {
      const int err = errno;
      remove_temporary(file.temp_path);
      *error = reason(err);
      return false;
    }
    g_temp_armed = 0;
    return true;
  }

  void discard(const output_file& file) override {
    close(static_cast<int>(file.handle));
    remove_temporary(file.temp_path);
  }

 private:
  mode_t create_mode_;
};

}  // namespace
file_system& system_file_system() {
  static posix_file_system fs;
  return fs;
}

void prepare_process() {
  // A standard descriptor that the caller closed ("dovavure a.karv dir >&-")
  // would be handed out again, to the archive among others, and the progress
  // lines would be written into it. Park /dev/null on each one first; open
  // returns the lowest free descriptor, so the loop fills them in order.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (open("/dev/null", O_RDWR) == fd) continue;
    // Stop rather than risk writing progress lines into a file.
    static const char message[] = "dovavure: cannot open /dev/null for a closed standard stream\n";
    const ssize_t ignored = ::write(2, message, sizeof message - 1);
    static_cast<void>(ignored);
    _exit(1);
  }
  // Progress lines written to a closed pipe fail quietly instead of killing
  // the run half-way.
  signal(SIGPIPE, SIG_IGN);
  for (int sig : kCleanupSignals) {
    struct sigaction action;
    // A signal that the caller set to be ignored (nohup, say) stays ignored.
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_temp_and_reraise;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

}  // namespace dovavure
