/*
 * Keeps the name of one temporary entry, relative to a directory descriptor, in static storage so
 * that a signal handler can remove it before the signal ends the process. The handlers are
 * installed once; each entry is then made through create_temporary_entry, which blocks the cleanup
 * signals while the entry is created and recorded, and disarm_temporary stops the handler from
 * removing it.
 */
#include "platform/temporary_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dovavure {

namespace {

char g_name[8192];
int g_dir = AT_FDCWD;
// Set only after g_name and g_dir hold the entry; while it is 0 a signal removes nothing.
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

// The signal stays blocked while its handler runs, so raise only leaves it pending; on return it
// is delivered with the default action, ending the process.
void remove_temporary_and_reraise(int sig) {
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
    // For stem "tmp" in process 4321 the third name tried is ".tmp-4321-2", appended to prefix;
    // EEXIST moves on to the next number.
    std::snprintf(own, sizeof own, ".%s-%ld-%lu", stem, pid, counter++);
    const std::string candidate = prefix + own;
    if (!fits_temporary_record(candidate.c_str())) {
      errno = ENAMETOOLONG;
      return -1;
    }
    // The block lasts past arm_temporary, so no signal can land between creating the entry and
    // recording it.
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

void install_cleanup_handlers() {
  for_each_cleanup_signal([](int sig) {
    struct sigaction action;
    // A signal already ignored, as under nohup, stays ignored.
    if (sigaction(sig, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) return;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_temporary_and_reraise;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  });
}

}  // namespace dovavure
