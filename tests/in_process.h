// Runs dovavure's run() in this process on a file system of the test's
// choosing, capturing what it prints; and the helpers of the tests that
// read what a run printed.
#ifndef DOVAVURE_TESTS_IN_PROCESS_H_
#define DOVAVURE_TESTS_IN_PROCESS_H_

#include <cstdio>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace dovavure_test {

struct captured_run {
  int status = -1;
  std::string out, err;
};

captured_run run_in_process(dovavure::file_system& fs, const std::string& archive,
                            const std::string& source);

// Everything written to `f`, a file from std::tmpfile(), which it closes.
std::string contents(std::FILE* f);

// `path` ("data/big") as the programs write on-disk paths in their
// messages, with the platform's separator.
std::string disk(std::string path);

// The lines of `text`, a last one without a newline included.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace dovavure_test

#endif  // DOVAVURE_TESTS_IN_PROCESS_H_
