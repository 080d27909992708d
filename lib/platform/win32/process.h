// The temporary file of a Windows process that the console's end of the
// run (Ctrl+C, Ctrl+Break, a closed window) deletes: one record, one
// console handler, shared by the programs. The handler runs on a thread of
// its own; the lock keeps it from reading the record while it changes.
#ifndef DOVAVURE_LIB_PLATFORM_WIN32_PROCESS_H_
#define DOVAVURE_LIB_PLATFORM_WIN32_PROCESS_H_

#include <string>

namespace dovavure {

// Holds the record's lock for as long as it lives; the lock is recursive.
// A temporary file is created, moved or deleted, and its record changed,
// under it.
class temporary_lock {
 public:
  temporary_lock();
  ~temporary_lock();
  temporary_lock(const temporary_lock&) = delete;
  temporary_lock& operator=(const temporary_lock&) = delete;
};

// Forgets the temporary file recorded for the handler to delete: the file
// is in place or deleted. Call under a temporary_lock.
void disarm_temporary();

// Creates a new, empty file ".STEM-PID-N" for writing, without a sharing
// restriction, in the directory whose path (UTF-16, with its final
// separator, or empty for the working directory) is `prefix`: the first N,
// counting up through the process, whose name no file holds (another
// process, or one that was killed, may hold a name). Records it for the
// handler. Returns its HANDLE, with the name alone in `*name`, or
// INVALID_HANDLE_VALUE with the error code in `*code`.
void* create_temporary_file(const std::wstring& prefix, const char* stem, std::string* name,
                            unsigned long* code);

// Installs the console handler that deletes the recorded file.
void install_cleanup_handler();

}  // namespace dovavure

#endif  // DOVAVURE_LIB_PLATFORM_WIN32_PROCESS_H_
