#include "platform/win32/process.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/diagnostic.h"
#include "format/archive_format.h"
#include "platform/process.h"

namespace dovavure {

namespace {

struct temp_record {
  temp_record() { InitializeCriticalSection(&lock); }
  CRITICAL_SECTION lock;
  wchar_t path[MAX_PATH + 64];  // the path in UTF-16
  bool armed = false;
  // Once the archive is in place, the line for an event that comes.
  const std::string* committed = nullptr;
};
temp_record g_temp;

BOOL WINAPI remove_temporary_on_console_event(DWORD) {
  {
    temporary_lock lock;
    if (g_temp.committed != nullptr) {
      // The run has succeeded: it goes on to its end, where the event
      // allows it (Ctrl+C and Ctrl+Break do).
      DWORD written = 0;
      WriteFile(GetStdHandle(STD_ERROR_HANDLE), g_temp.committed->data(),
                static_cast<DWORD>(g_temp.committed->size()), &written, nullptr);
      return TRUE;
    }
    // The file is still open in the run; FILE_SHARE_DELETE lets the deletion
    // go ahead, and the file goes when the process closes its handle.
    if (g_temp.armed) DeleteFileW(g_temp.path);
    g_temp.armed = false;
  }
  return FALSE;  // on to the default handler, which ends the process
}

}  // namespace

temporary_lock::temporary_lock() { EnterCriticalSection(&g_temp.lock); }
temporary_lock::~temporary_lock() { LeaveCriticalSection(&g_temp.lock); }

namespace {

constexpr std::size_t kRecordLength = sizeof g_temp.path / sizeof g_temp.path[0];

bool fits_temporary_record(const std::wstring& path) { return path.size() < kRecordLength; }

// Records the temporary file at `path` for the handler to delete; false,
// with nothing recorded, when it does not fit. Call under a temporary_lock.
bool arm_temporary(const std::wstring& path) {
  if (!fits_temporary_record(path)) return false;
  std::memcpy(g_temp.path, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
  g_temp.armed = true;
  return true;
}

}  // namespace

void disarm_temporary() { g_temp.armed = false; }

void* create_temporary_file(const std::wstring& prefix, const char* stem, std::string* name,
                            unsigned long* code) {
  static unsigned long counter = 0;
  const unsigned long pid = GetCurrentProcessId();
  for (int tries = 0; tries < 1000; ++tries) {
    char own[64];
    std::snprintf(own, sizeof own, ".%s-%lu-%lu", stem, pid, counter++);
    const std::wstring path = prefix + std::wstring(own, own + std::strlen(own));
    if (!fits_temporary_record(path)) {
      *code = ERROR_FILENAME_EXCED_RANGE;
      return INVALID_HANDLE_VALUE;
    }
    temporary_lock lock;
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      *code = GetLastError();
      if (*code == ERROR_FILE_EXISTS || *code == ERROR_ALREADY_EXISTS) continue;
      return INVALID_HANDLE_VALUE;
    }
    arm_temporary(path);
    *name = own;
    return handle;
  }
  *code = ERROR_FILE_EXISTS;
  return INVALID_HANDLE_VALUE;
}

void install_cleanup_handler() { SetConsoleCtrlHandler(remove_temporary_on_console_event, TRUE); }

struct commit_signal_guard::held {
  // The handler waits for it: an event that comes during the move is seen
  // once the move has succeeded or failed.
  temporary_lock lock;
};

commit_signal_guard::commit_signal_guard() : held_(new held) {}

commit_signal_guard::~commit_signal_guard() { delete held_; }

void commit_signal_guard::committed(const std::string& program, const std::string& path) {
  static std::string* line = new std::string;
  *line = program + ": a console event came after " + printable_name(path) +
          " was written: the archive is in place\r\n";
  g_temp.committed = line;
}

// Writes to a closed pipe fail with EPIPE on Windows already.
void fail_writes_to_closed_pipes() {}

void prepare_process() {
  // Writes to a closed standard output fail quietly on Windows already.
  install_cleanup_handler();
  // The C runtime writes an unbuffered stream, as it takes a console (or
  // the null device) to be, a character at a time, each write a call to
  // the system: two progress lines a file cost more than the file's copy.
  // Messages are flushed at their end.
  buffer_progress(stdout);
  std::setvbuf(stderr, nullptr, _IOFBF, 4096);
}

}  // namespace dovavure
