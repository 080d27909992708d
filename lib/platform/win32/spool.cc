/*
 * Creates a hidden scratch file named ".karv-spool-PID-N" in `directory`, open for reading and
 * writing with delete-on-close, and closes it by handle. A name already taken moves on to the next
 * N; any other failure returns the system's text and nearest errno.
 */
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/spool_file.h"
#include "platform/win32/text.h"
#include "platform/win32/windows_error.h"

namespace dovavure {

bool create_spool_file(const std::string& directory, file_handle* file, std::string* error,
                       int* number) {
  std::wstring prefix = wide(directory);
  // A separator is added only when missing, so "out" and "out\" give the same path; an empty
  // directory stays empty and the name falls in the working directory.
  if (!prefix.empty() && prefix.back() != L'\\' && prefix.back() != L'/') prefix += L'\\';
  // Deleted when its last handle closes, as when the process ends, however
  // it ends; kept in memory while the system can.
  static std::atomic<unsigned long> counter{0};
  for (int tries = 0; tries < 1000; ++tries) {
    const std::wstring name = prefix + L".karv-spool-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(counter++);
    HANDLE h = CreateFileW(
        name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      *file = reinterpret_cast<file_handle>(h);
      return true;
    }
    const DWORD code = GetLastError();
    // After 1000 names in a row that are already taken, the call gives up with EEXIST.
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
    *error = windows_reason(code);
    *number = errno_of_windows(code);
    return false;
  }
  *error = windows_reason(ERROR_FILE_EXISTS);
  *number = EEXIST;
  return false;
}

void close_spool_file(file_handle file) { CloseHandle(reinterpret_cast<HANDLE>(file)); }

}  // namespace dovavure
