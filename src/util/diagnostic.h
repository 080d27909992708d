// Messages for the user on standard error, each one line that begins with
// the program's name.
#ifndef DOVAVURE_UTIL_DIAGNOSTIC_H_
#define DOVAVURE_UTIL_DIAGNOSTIC_H_

#include <cstdarg>
#include <cstdio>

namespace dovavure {

// Prints "dovavure: ", the formatted message and a newline on `err`, after
// flushing standard output so that the two streams stay in order on one
// terminal or file.
#if defined(__MINGW_PRINTF_FORMAT)
// MinGW's C++ runtime formats like C99 (%zu, %lld), not like msvcrt.
__attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)))
#elif defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void print_diagnostic(std::FILE* err, const char* format, ...);

// The same for any program: "<program>: " and the message on `err`, after
// flushing `out`.
void vprint_diagnostic(std::FILE* out, std::FILE* err, const char* program, const char* format,
                       va_list args);

}  // namespace dovavure

#endif  // DOVAVURE_UTIL_DIAGNOSTIC_H_
