// The temporary file of a POSIX process that a signal ending the process
// takes with it: one record, one signal handler, shared by the programs.
// Only async-signal-safe calls touch the record in the handler.
#ifndef DOVAVURE_LIB_PLATFORM_POSIX_PROCESS_H_
#define DOVAVURE_LIB_PLATFORM_POSIX_PROCESS_H_

#include <signal.h>

#include <functional>
#include <string>

namespace dovavure {

// Holds back every signal that removes the temporary file for as long as it
// lives, so that a temporary file and its record appear and vanish together.
class cleanup_signal_block {
 public:
  cleanup_signal_block();
  ~cleanup_signal_block();
  cleanup_signal_block(const cleanup_signal_block&) = delete;
  cleanup_signal_block& operator=(const cleanup_signal_block&) = delete;

 private:
  sigset_t old_;
};

// Records the temporary file `name` in the directory of descriptor `dir`
// (AT_FDCWD and a path for a path), for a signal to remove. Call under a
// cleanup_signal_block, with the file just created. False, with nothing
// recorded, when the name is too long for the record.
bool arm_temporary(int dir, const char* name);
// Forgets it: the file is in place or removed. Call under a block.
void disarm_temporary();
// Whether `name` fits the record.
bool fits_temporary_record(const char* name);

// Gives a new temporary entry a free name: tries ".STEM-PID-N" in the
// directory `dir` (a descriptor; or AT_FDCWD and `prefix`, a directory's
// path with its final '/'), N counting up through the process, calling
// `create` with each name (as `prefix` and the name) until it returns 0 or
// more, or fails (-1, errno set) for a reason other than EEXIST: another
// process, or one that was killed, may hold a name. Each try runs under a
// cleanup_signal_block, and the name that `create` made is recorded for the
// handler. Sets `*name` to it (with `prefix`) and returns what `create`
// returned; -1 with errno set when no name could be made.
int create_temporary_entry(int dir, const std::string& prefix, const char* stem,
                           const std::function<int(const char* name)>& create, std::string* name);

// Removes from the directory `dir` (a descriptor; or AT_FDCWD and `prefix`,
// a directory's path with its final '/') every regular file of this user
// named exactly ".STEM-PID-N" whose process PID is gone: what a process
// killed (by SIGKILL, which no handler sees) while such a name existed left.
// A name of a running process, of this one, or of a process that this one
// cannot tell about is kept, and so is anything that is not a regular file.
// As far as it goes: a failure leaves the name where it is.
void remove_stale_temporaries(int dir, const std::string& prefix, const char* stem);

// Gives the unnamed file `fd` (opened with O_TMPFILE) the name `name` in
// the directory `dir` (a descriptor; or AT_FDCWD and a path). Returns 0,
// or -1 with errno set: EEXIST when the name is taken. The descriptor
// itself is linked (AT_EMPTY_PATH) where the process may do so (with
// CAP_DAC_READ_SEARCH, or on kernels that let the file's creator), as it
// walks no path; elsewhere the path of the descriptor in /proc, as any
// process may link it.
int link_unnamed(int fd, int dir, const char* name);

// Installs the handler that removes the recorded file and then ends the
// process as the signal would, on every signal that ends a process by
// default and can be caught. A signal that the caller set to be ignored
// (nohup, say) stays ignored.
void install_cleanup_handlers();

}  // namespace dovavure

#endif  // DOVAVURE_LIB_PLATFORM_POSIX_PROCESS_H_
