// Text between the encodings of Windows: UTF-8, the paths of karv and of the
// reader library; UTF-16, the wide-character calls; the ANSI code page, the
// names that dovavure.exe stores. The one place that converts them.
#ifndef DOVAVURE_LIB_PLATFORM_WIN32_TEXT_H_
#define DOVAVURE_LIB_PLATFORM_WIN32_TEXT_H_

#include <string>

namespace dovavure {

// `text`, in the code page `from` (CP_UTF8 by default), in UTF-16; bytes
// that are no character there become U+FFFD.
std::wstring wide(const std::string& text, unsigned from = 65001 /* CP_UTF8 */);

// `text` in UTF-16, or false when it is not valid UTF-8.
bool strict_wide(const std::string& text, std::wstring* out);

// `text` in the code page `to`; false when a character has no byte there
// (without a look-alike in its place: CP_ACP would give 'a' for U+0105).
bool narrow(const std::wstring& text, unsigned to, std::string* out);

}  // namespace dovavure

#endif  // DOVAVURE_LIB_PLATFORM_WIN32_TEXT_H_
