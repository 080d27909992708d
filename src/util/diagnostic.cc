/*
 * Prints a user message as one line: print_diagnostic passes its arguments to vprint_diagnostic
 * with standard output as the stream to flush and "dovavure" as the program name.
 */
#include "util/diagnostic.h"

namespace dovavure {

void print_diagnostic(std::FILE* err, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprint_diagnostic(stdout, err, "dovavure", format, args);
  va_end(args);
}

void vprint_diagnostic(std::FILE* out, std::FILE* err, const char* program, const char* format,
                       va_list args) {
  // Flushing first keeps earlier output lines ahead of this message where both streams reach one
  // terminal or file.
  std::fflush(out);
  std::fprintf(err, "%s: ", program);
  std::vfprintf(err, format, args);
  std::fputc('\n', err);
  std::fflush(err);
}

}  // namespace dovavure
