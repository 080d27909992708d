// The file system on POSIX systems: raw descriptors, no stream buffers.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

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

// How directories are opened to find files in them: O_PATH needs no
// permission to list the directory, only to search it, like a path does.
#ifdef O_PATH
constexpr int kSearchOnly = O_PATH;
#else
constexpr int kSearchOnly = O_RDONLY;
#endif

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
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

  bool list_directory(const std::string& path, std::vector<dir_item>* items, node_id* self,
                      std::string* error) override {
    items->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(error);
    struct stat st;
    if (fstat(fd, &st) != 0) {
      const int err = errno;
      close(fd);
      *error = reason(err);
      return false;
    }
    *self = info_from_stat(st).id;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      close(fd);
      *error = reason(err);
      return false;
    }
    bool ok = true;
    for (;;) {
      errno = 0;
      const struct dirent* ent = readdir(dir);
      if (ent == nullptr) {
        if (errno != 0) ok = fail(error);
        break;
      }
      const char* name = ent->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      dir_item item;
      item.name = name;
      if (fstatat(fd, name, &st, 0) == 0) {
        item.info = info_from_stat(st);
      } else {
        item.info.kind = node_kind::unreadable;
        item.info.error = reason(errno);
      }
      items->push_back(std::move(item));
    }
    closedir(dir);
    return ok;
  }

  bool open_for_reading(const std::string& path, file_handle* file, std::string* error) override {
    // O_NONBLOCK: a FIFO that replaced a listed file must not hang the run.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    int fd = -1;
    const std::size_t slash = path.find_last_of('/');
    const int dir = slash == std::string::npos ? -1 : directory_handle(path, slash);
    if (dir >= 0) fd = openat(dir, path.c_str() + slash + 1, flags);
    // The directory may have gone since it was opened: the path decides.
    if (fd < 0) fd = open(path.c_str(), flags);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && !directories_.empty()) {
      // The directories hold the last free descriptors: give them back.
      forget_directories();
      fd = open(path.c_str(), flags);
    }
    if (fd < 0) return fail(error);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      *error = "not a regular file";
      return false;
    }
    input_fd_ = fd;
    input_position_ = 0;
    *file = fd;
    return true;
  }

  bool measure(file_handle file, std::int64_t* length, std::string* error) override {
    const int fd = static_cast<int>(file);
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) return fail(error);
    if (fd == input_fd_) {
      input_position_ = 0;
    } else if (lseek(fd, 0, SEEK_SET) != 0) {
      return fail(error);
    }
    *length = static_cast<std::int64_t>(end);
    return true;
  }

  bool read(file_handle file, void* buffer, std::size_t count, std::size_t* got,
            std::string* error) override {
    const int fd = static_cast<int>(file);
    for (;;) {
      const ssize_t n =
          fd == input_fd_ ? pread(fd, buffer, count, input_position_) : ::read(fd, buffer, count);
      if (n >= 0) {
        if (fd == input_fd_) input_position_ += n;
        *got = static_cast<std::size_t>(n);
        return true;
      }
      if (errno != EINTR) return fail(error);
    }
  }

  void close_input(file_handle file) override {
    if (static_cast<int>(file) == input_fd_) input_fd_ = -1;
    close(static_cast<int>(file));
  }

  bool create_temporary(const std::string& final_path, file_handle* file, std::string* temp_path,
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
    forget_directories();
    writing_ = true;
    *file = fd;
    *temp_path = name;
    return true;
  }

  bool write(file_handle file, const void* data, std::size_t count, std::string* error) override {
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

  bool seek(file_handle file, std::int64_t position, std::string* error) override {
    if (lseek(static_cast<int>(file), static_cast<off_t>(position), SEEK_SET) < 0) {
      return fail(error);
    }
    return true;
  }

  bool commit(file_handle file, const std::string& temp_path, const std::string& final_path,
              std::string* error) override {
    forget_directories();
    if (close(static_cast<int>(file)) != 0) {
      const int err = errno;
      discard_closed(temp_path);
      *error = reason(err);
      return false;
    }
    signal_block block;
    if (rename(temp_path.c_str(), final_path.c_str()) != 0) {
      const int err = errno;
      discard_closed(temp_path);
      *error = reason(err);
      return false;
    }
    g_temp_armed = 0;
    return true;
  }

  void discard(file_handle file, const std::string& temp_path) override {
    forget_directories();
    close(static_cast<int>(file));
    discard_closed(temp_path);
  }

 private:
  void discard_closed(const std::string& temp_path) {
    signal_block block;
    unlink(temp_path.c_str());
    g_temp_armed = 0;
  }

  // While an archive is written, its files are opened relative to a
  // descriptor of their directory, one per directory, so that the system
  // looks up one name per file instead of the whole path. Returns -1 when no
  // descriptor is at hand for path[0, slash): the file is then opened by its
  // path. Descriptors are kept for at most kMaxDirectories directories.
  int directory_handle(const std::string& path, std::size_t slash) {
    if (!writing_) return -1;
    directory_key_.assign(path, 0, slash == 0 ? 1 : slash);
    const auto found = directories_.find(directory_key_);
    if (found != directories_.end()) return found->second;
    if (directories_.size() >= kMaxDirectories) return -1;
    const int fd = open(directory_key_.c_str(), kSearchOnly | O_DIRECTORY | O_CLOEXEC);
    directories_.emplace(directory_key_, fd);
    return fd;
  }

  void forget_directories() {
    for (const auto& entry : directories_) {
      if (entry.second >= 0) close(entry.second);
    }
    directories_.clear();
    writing_ = false;
  }

  mode_t create_mode_;
  // The source file that open_for_reading opened last, read with pread from
  // input_position_: measuring it seeks to its end once, and going back to
  // its start costs no second seek.
  int input_fd_ = -1;
  off_t input_position_ = 0;

  static constexpr std::size_t kMaxDirectories = 256;
  bool writing_ = false;
  std::unordered_map<std::string, int> directories_;  // -1: could not be opened
  std::string directory_key_;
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
