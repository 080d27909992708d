#include "util/diagnostic.h"

#include <cstdarg>

namespace dovavure {

void print_diagnostic(std::FILE* err, const char* format, ...) {
  std::fflush(stdout);
  std::fputs("dovavure: ", err);
  va_list args;
  va_start(args, format);
  std::vfprintf(err, format, args);
  va_end(args);
  std::fputc('\n', err);
  std::fflush(err);
}

}  // namespace dovavure
