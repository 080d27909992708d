// One run of dovavure: the command line, the walk, the sort and the writing
// of the archive, with its progress lines.
#ifndef DOVAVURE_PROGRAMS_DOVAVURE_BUILD_RUN_H_
#define DOVAVURE_PROGRAMS_DOVAVURE_BUILD_RUN_H_

#include <cstdio>

#include "platform/file_system.h"

namespace dovavure {

// Runs dovavure on its arguments (argv[0] is the program) and returns the
// exit status: 0 once the archive is in place, -1 after the usage message,
// 1 after any failure, which leaves the archive path as it was.
// Progress goes to `out`, problems to `err`.
int run(int argc, const char* const* argv, file_system& fs, std::FILE* out, std::FILE* err);

}  // namespace dovavure

#endif  // DOVAVURE_PROGRAMS_DOVAVURE_BUILD_RUN_H_
