// One run of karv: the command line, and each command over an archive.
#ifndef DOVAVURE_PROGRAMS_KARV_KARV_RUN_H_
#define DOVAVURE_PROGRAMS_KARV_KARV_RUN_H_

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace karv {

// Runs karv on its arguments (argv[0] is the program) and returns the exit
// status: 0 when everything asked for was done, 1 after any failure, 2 for
// a command line that is not understood. Results go to `out`, problems to
// `err`, one line each beginning with "karv: ".
int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

// Of the `known` words, those that `given` is likely a slip of the fingers
// on, the nearest by edits, as "a, b or c"; "" when none comes near.
std::string suggestion(const std::string& given, const std::vector<std::string>& known);

// Splits a stored name into the components of the path that extracting it
// writes below the output directory. False, with the reason, for a name
// that could reach outside that directory or that the platform cannot hold:
// empty, beginning with a separator, holding a '/', a drive letter or a
// colon, or with an empty, "." or ".." component.
bool extraction_path(std::string_view name, std::vector<std::string>* components,
                     std::string* reason);

}  // namespace karv

#endif  // DOVAVURE_PROGRAMS_KARV_KARV_RUN_H_
