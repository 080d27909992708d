// The process that runs a program: readied once at its start, and the
// signals that arrive while it puts an archive in place. Until the
// archive is in place, a signal ends the run as it would anywhere (on POSIX
// systems, status 128 + its number), the previous archive where it was;
// once it is, the run has succeeded, whatever comes.
#ifndef DOVAVURE_LIB_PLATFORM_PROCESS_H_
#define DOVAVURE_LIB_PLATFORM_PROCESS_H_

#include <string>

namespace dovavure {

// Readies the process: a closed standard output must not end the run, a
// file size limit must fail a write instead of killing the process, an
// interrupted run must not leave its temporary file behind, and as many
// descriptors as the system lets it have are at hand.
void prepare_process();

// A write to a pipe whose reader has gone fails with EPIPE, where POSIX
// would end the process with SIGPIPE (prepare_process does this too).
void fail_writes_to_closed_pipes();

// Holds back, for as long as it lives, the signals (the console's events on
// Windows) that end the process, so that one that comes while the archive
// is moved into place is seen after the move has succeeded or failed.
class commit_signal_guard {
 public:
  commit_signal_guard();
  ~commit_signal_guard();
  commit_signal_guard(const commit_signal_guard&) = delete;
  commit_signal_guard& operator=(const commit_signal_guard&) = delete;

  // The archive at `path` is in place: from here to the end of the process,
  // a signal that would end it (one sent to it, such as TERM, HUP or INT;
  // not one that reports a fault of the program, such as SEGV) ends it with
  // status 0 and a line on standard error saying that the signal came after
  // the archive was written, begun with "<program>: ".
  void committed(const std::string& program, const std::string& path);

 private:
  struct held;
  held* held_;
};

}  // namespace dovavure

#endif  // DOVAVURE_LIB_PLATFORM_PROCESS_H_
