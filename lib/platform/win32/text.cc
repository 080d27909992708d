/*
 * Converts text between code pages and UTF-16 in two passes: a first call without a buffer returns
 * the length, and a second fills a string of that size. Empty input returns at once, because the
 * first call would return zero for it, and zero means failure.
 */
#include "platform/win32/text.h"

#include <windows.h>

namespace dovavure {

std::wstring wide(const std::string& text, unsigned from) {
  if (text.empty()) return std::wstring();
  const int length =
      MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // A failed length call gives an empty string rather than a negative size.
  std::wstring out(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) {
    MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), &out[0], length);
  }
  return out;
}

bool strict_wide(const std::string& text, std::wstring* out) {
  out->clear();
  if (text.empty()) return true;
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return false;
  out->resize(static_cast<std::size_t>(length));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                             static_cast<int>(text.size()), &(*out)[0], length) == length;
}

bool narrow(const std::wstring& text, unsigned to, std::string* out) {
  out->clear();
  if (text.empty()) return true;
  // WideCharToMultiByte takes no flags and no used-default pointer for CP_UTF8, so both are set
  // only for other code pages.
  const DWORD flags = to == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL defaulted = FALSE;
  BOOL* used_default = to == CP_UTF8 ? nullptr : &defaulted;
  const int length = WideCharToMultiByte(to, flags, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, used_default);
  if (length <= 0) return false;
  out->resize(static_cast<std::size_t>(length));
  WideCharToMultiByte(to, flags, text.data(), static_cast<int>(text.size()), &(*out)[0], length,
                      nullptr, used_default);
  // Set when a character had no byte in `to` and the default character took its place.
  return !defaulted;
}

}  // namespace dovavure
