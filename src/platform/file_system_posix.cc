// The file system on POSIX systems: raw descriptors, no stream buffers.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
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
    if (!ok) return false;
    std::sort(items->begin(), items->end(),
              [](const dir_item& a, const dir_item& b) { return a.name < b.name; });
    return true;
  }

  bool open_for_reading(const std::string& path, file_handle* file, std::string* error) override {
    // O_NONBLOCK: a FIFO that replaced a listed file must not hang the run.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(error);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      *error = "not a regular file";
      return false;
    }
    *file = fd;
    return true;
  }

  bool measure(file_handle file, std::int64_t* length, std::string* error) override {
    const int fd = static_cast<int>(file);
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0 || lseek(fd, 0, SEEK_SET) != 0) return fail(error);
    *length = static_cast<std::int64_t>(end);
    return true;
  }

  bool read(file_handle file, void* buffer, std::size_t count, std::size_t* got,
            std::string* error) override {
    for (;;) {
      const ssize_t n = ::read(static_cast<int>(file), buffer, count);
      if (n >= 0) {
        *got = static_cast<std::size_t>(n);
        return true;
      }
      if (errno != EINTR) return fail(error);
    }
  }

  void close_input(file_handle file) override { close(static_cast<int>(file)); }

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
    close(static_cast<int>(file));
    discard_closed(temp_path);
  }

 private:
  void discard_closed(const std::string& temp_path) {
    signal_block block;
    unlink(temp_path.c_str());
    g_temp_armed = 0;
  }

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
