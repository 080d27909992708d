/*
 * Turns a Windows error code into the system's message text, without trailing line breaks, spaces
 * or period, or into "system error N" when the system has none.
 */
#include "platform/windows_error.h"

#include <windows.h>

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
  if (result.empty()) {
    char number[32];
    std::snprintf(number, sizeof number, "system error %lu", code);
    result = number;
  }
  return result;
}

}  // namespace dovavure
