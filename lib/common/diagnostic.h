// Messages for the user on standard error, each one line that begins with
// the program's name, and progress lines on standard output. Every line is
// printed through printable_name: a name that holds control characters
// shows them escaped, and can neither drive a terminal nor forge a line.
#ifndef DOVAVURE_LIB_COMMON_DIAGNOSTIC_H_
#define DOVAVURE_LIB_COMMON_DIAGNOSTIC_H_

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace dovavure {

#if defined(__MINGW_PRINTF_FORMAT)
// MinGW's C++ runtime formats like C99 (%zu, %lld), not like msvcrt.
#define DOVAVURE_PRINTF_FORMAT(string, first) \
  __attribute__((format(__MINGW_PRINTF_FORMAT, string, first)))
#elif defined(__GNUC__)
#define DOVAVURE_PRINTF_FORMAT(string, first) __attribute__((format(printf, string, first)))
#else
#define DOVAVURE_PRINTF_FORMAT(string, first)
#endif

// Prints "dovavure: ", the formatted message and a newline on `err`, after
// flushing standard output so that the two streams stay in order on one
// terminal or file; nothing where `err` is null.
DOVAVURE_PRINTF_FORMAT(2, 3)
void print_diagnostic(std::FILE* err, const char* format, ...);

// The same for any program: "<program>: " and the message on `err`, after
// flushing `out`.
void vprint_diagnostic(std::FILE* out, std::FILE* err, const char* program, const char* format,
                       va_list args);

// Prints the formatted line and a newline on `out` (nothing where it is
// null). Takes no memory for a line of up to a few kilobytes that needs no
// escape.
DOVAVURE_PRINTF_FORMAT(2, 3)
void print_progress(std::FILE* out, const char* format, ...);

// Gives `out` a buffer of its own (64 KiB): progress lines then reach the
// system in large writes, not a write or more each. print_progress flushes
// it when a line comes 100 ms or more after its last flush, so that a
// console still shows how far the run has come; a message flushes it
// first, as always. Call before anything is written to `out`, for one
// stream of the process; false when the stream refuses the buffer.
bool buffer_progress(std::FILE* out);

// Flushes `out` and returns the reason (an errno value) for the first write
// to it that failed, through print_progress or the flush before a message,
// since the last call; 0 when none did.
int output_error(std::FILE* out);

// The same, for a run whose lines on `out` tell how it goes and are no part
// of what it makes: 0 also when a pipe's reader has gone (as after
// "... | head"), which wanted no more of them.
int output_failure(std::FILE* out);

// Why the run fails for its standard output `out`, as its message tells
// it ("cannot write to standard output: " and the reason); empty where
// output_failure finds no failure.
std::string output_refusal(std::FILE* out);

}  // namespace dovavure

#endif  // DOVAVURE_LIB_COMMON_DIAGNOSTIC_H_
