#include "platform/posix/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "format/archive_format.h"
#include "platform/posix/descriptors.h"
#include "platform/process.h"

namespace dovavure {

namespace {

char g_name[8192];
int g_dir = AT_FDCWD;
volatile sig_atomic_t g_armed = 0;

// Every signal that ends a process by default and can be caught; SIGPIPE
// and SIGXFSZ the programs ignore instead, and real-time signals are added
// where the set is walked.
const int kCleanupSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGSYS,  SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

template <typename F>
void for_each_cleanup_signal(F f) {
  for (int sig : kCleanupSignals) f(sig);
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
#endif
}

// Set once the archive is in place: the line that a signal which then
// comes writes, in two parts around its number ("dovavure: signal " N
// " came after ...").
const char* volatile g_committed_start = nullptr;
volatile std::size_t g_committed_start_length = 0;
const char* volatile g_committed_line = nullptr;
volatile std::size_t g_committed_length = 0;

// Signals that report a fault of the program itself, which no success
// hides.
bool reports_a_fault(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP ||
         sig == SIGSYS || sig == SIGABRT;
}

// write(2) of all of `text`, as far as it goes: async-signal-safe.
void write_all(const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t written = write(2, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

void end_committed_run(int sig) {
  char number[16];
  std::size_t n = sizeof number;
  for (unsigned value = static_cast<unsigned>(sig);;) {
    number[--n] = static_cast<char>('0' + value % 10);
    value /= 10;
    if (value == 0) break;
  }
  write_all(g_committed_start, g_committed_start_length);
  write_all(number + n, sizeof number - n);
  write_all(g_committed_line, g_committed_length);
  _exit(0);
}

void remove_temporary_and_reraise(int sig) {
  if (g_committed_line != nullptr && !reports_a_fault(sig)) end_committed_run(sig);
  if (g_armed) unlinkat(g_dir, g_name, 0);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

cleanup_signal_block::cleanup_signal_block() {
  sigset_t set;
  sigemptyset(&set);
  for_each_cleanup_signal([&](int sig) { sigaddset(&set, sig); });
  sigprocmask(SIG_BLOCK, &set, &old_);
}

cleanup_signal_block::~cleanup_signal_block() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

bool fits_temporary_record(const char* name) { return std::strlen(name) < sizeof g_name; }

bool arm_temporary(int dir, const char* name) {
  if (!fits_temporary_record(name)) return false;
  std::memcpy(g_name, name, std::strlen(name) + 1);
  g_dir = dir;
  g_armed = 1;
  return true;
}

void disarm_temporary() { g_armed = 0; }

int create_temporary_entry(int dir, const std::string& prefix, const char* stem,
                           const std::function<int(const char* name)>& create, std::string* name) {
  // Atomic: the library's writers may commit on several threads at once.
  static std::atomic<unsigned long> counter{0};
  const long pid = static_cast<long>(getpid());
  for (int tries = 0; tries < 1000; ++tries) {
    char own[64];
    std::snprintf(own, sizeof own, ".%s-%ld-%lu", stem, pid, counter++);
    const std::string candidate = prefix + own;
    if (!fits_temporary_record(candidate.c_str())) {
      errno = ENAMETOOLONG;
      return -1;
    }
    cleanup_signal_block block;
    const int made = create(candidate.c_str());
    if (made >= 0) {
      arm_temporary(dir, candidate.c_str());
      *name = candidate;
      return made;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

namespace {

// The process number of a name ".STEM-PID-N", or 0 for any other name.
long temporary_owner(const char* name, const char* stem) {
  const std::size_t length = std::strlen(stem);
  if (name[0] != '.' || std::strncmp(name + 1, stem, length) != 0 || name[length + 1] != '-') {
    return 0;
  }
  const char* at = name + length + 2;
  long pid = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    if (pid > 99999999) return 0;  // more digits than any process number
    pid = pid * 10 + (*at - '0');
  }
  if (*at != '-' || at[1] == '\0') return 0;
  for (++at; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return 0;
  }
  return pid;
}

}  // namespace

void remove_stale_temporaries(int dir, const std::string& prefix, const char* stem) {
  const int fd =
      openat(dir, prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    close(fd);
    return;
  }
  const long self = static_cast<long>(getpid());
  while (const dirent* entry = readdir(listing)) {
    const long pid = temporary_owner(entry->d_name, stem);
    // kill(pid, 0) fails with ESRCH alone where no process has that number;
    // EPERM tells of one that runs as another user.
    if (pid <= 0 || pid == self || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
      continue;
    }
    struct stat st;
    if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid()) {
      continue;
    }
    unlinkat(fd, entry->d_name, 0);
  }
  closedir(listing);
}

void install_cleanup_handlers() {
  // A process forked from one that wrote an archive starts a run of its own.
  g_committed_line = nullptr;
  for_each_cleanup_signal([](int sig) {
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) return;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_temporary_and_reraise;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  });
}

struct commit_signal_guard::held {
  cleanup_signal_block block;
};

commit_signal_guard::commit_signal_guard() : held_(new held) {}

// A signal held back reaches the handler as the block ends.
commit_signal_guard::~commit_signal_guard() { delete held_; }

void commit_signal_guard::committed(const std::string& program, const std::string& path) {
  // Made while the signals are held back, and kept for the rest of the
  // process: the handler reads them from here on.
  static std::string* start = new std::string;
  static std::string* line = new std::string;
  *start = program + ": signal ";
  *line = " came after " + printable_name(path) + " was written: the archive is in place\n";
  g_committed_start_length = start->size();
  g_committed_start = start->c_str();
  g_committed_length = line->size();
  g_committed_line = line->c_str();
}

}  // namespace dovavure

namespace dovavure {

int link_unnamed(int fd, int dir, const char* name) {
#ifdef AT_EMPTY_PATH
  // The descriptor itself, where the process may link it: no path to walk.
  // A process that may not is told ENOENT, and is not asked again.
  static std::atomic<bool> descriptor_refused{false};
  if (!descriptor_refused.load(std::memory_order_relaxed)) {
    if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT) return -1;
  }
#endif
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int linked = linkat(AT_FDCWD, path, dir, name, AT_SYMLINK_FOLLOW);
#ifdef AT_EMPTY_PATH
  // The path could be linked where the descriptor could not: the ENOENT was
  // the refusal, not a directory gone.
  if (linked == 0) descriptor_refused.store(true, std::memory_order_relaxed);
#endif
  return linked;
}

void fail_writes_to_closed_pipes() {
  // Progress lines written to a closed pipe fail quietly instead of killing
  // the run half-way.
  signal(SIGPIPE, SIG_IGN);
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
  fail_writes_to_closed_pipes();
  // A write past the file size limit (RLIMIT_FSIZE, or a quota) fails with
  // EFBIG and is reported, instead of the signal ending the run unexplained.
  signal(SIGXFSZ, SIG_IGN);
  install_cleanup_handlers();
  // The copy keeps a handle on each directory of the tree where it can (see
  // file_system::directory_handles): the soft limit of descriptors, often
  // 1,024, is raised to the hard one.
  raise_descriptor_limit();
}

}  // namespace dovavure
