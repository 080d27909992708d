/*
 * Turns GetLastError codes into message text and errno values. windows_reason asks FormatMessageA
 * to allocate the system's text, frees it with LocalFree, and strips the ending; errno_of_windows
 * maps a fixed set of codes with a switch.
 */
#include "platform/win32/windows_error.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dovavure {

std::string windows_reason(unsigned long code) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result;
  if (length > 0 && text != nullptr) result.assign(text, length);
  if (text != nullptr) LocalFree(text);
  while (!result.empty() && std::strchr("\r\n .", result.back()) != nullptr) result.pop_back();
  // Reached when the call fails, or when nothing is left once the ending is stripped.
  if (result.empty()) {
    char number[32];
    std::snprintf(number, sizeof number, "system error %lu", code);
    result = number;
  }
  return result;
}

int errno_of_windows(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    // A file that another process holds counts as access denied.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    // Every code not listed here becomes EIO.
    default:
      return EIO;
  }
}

}  // namespace dovavure
