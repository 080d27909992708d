// The text that Windows gives for an error code, for messages: the one
// place that asks the system for it.
#ifndef DOVAVURE_LIB_PLATFORM_WIN32_WINDOWS_ERROR_H_
#define DOVAVURE_LIB_PLATFORM_WIN32_WINDOWS_ERROR_H_

#include <string>

namespace dovavure {

// The system's text for `code` (a GetLastError value), such as "The system
// cannot find the file specified", without the final period and line break;
// "system error N" where the system has none.
std::string windows_reason(unsigned long code);

// The errno nearest to `code` (a GetLastError value), for programs that
// tell failures apart by errno on every platform; EIO where none is near.
int errno_of_windows(unsigned long code);

}  // namespace dovavure

#endif  // DOVAVURE_LIB_PLATFORM_WIN32_WINDOWS_ERROR_H_
