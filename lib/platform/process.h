// Signals that arrive while a program puts its archive in place. Until the
// archive is in place, a signal ends the run as it would anywhere (on POSIX
// systems, status 128 + its number), the previous archive where it was;
// once it is, the run has succeeded, whatever comes.
#ifndef DOVAVURE_LIB_PLATFORM_PROCESS_H_
#define DOVAVURE_LIB_PLATFORM_PROCESS_H_

#include <string>

namespace dovavure {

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
