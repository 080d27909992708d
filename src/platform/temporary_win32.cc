#include "platform/temporary_win32.h"

#include <windows.h>

#include <cstring>

namespace dovavure {

namespace {

struct temp_record {
  temp_record() { InitializeCriticalSection(&lock); }
  CRITICAL_SECTION lock;
  char path[MAX_PATH + 64];
  bool armed = false;
};
temp_record g_temp;

BOOL WINAPI remove_temporary_on_console_event(DWORD) {
  {
    temporary_lock lock;
    // The file is still open in the run; FILE_SHARE_DELETE lets the deletion
    // go ahead, and the file goes when the process closes its handle.
    if (g_temp.armed) DeleteFileA(g_temp.path);
    g_temp.armed = false;
  }
  return FALSE;  // on to the default handler, which ends the process
}

}  // namespace

temporary_lock::temporary_lock() { EnterCriticalSection(&g_temp.lock); }
temporary_lock::~temporary_lock() { LeaveCriticalSection(&g_temp.lock); }

bool fits_temporary_record(const std::string& path) { return path.size() < sizeof g_temp.path; }

bool arm_temporary(const std::string& path) {
  if (!fits_temporary_record(path)) return false;
  std::memcpy(g_temp.path, path.c_str(), path.size() + 1);
  g_temp.armed = true;
  return true;
}

void disarm_temporary() { g_temp.armed = false; }

void install_cleanup_handler() { SetConsoleCtrlHandler(remove_temporary_on_console_event, TRUE); }

}  // namespace dovavure
