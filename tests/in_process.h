// Runs dovavure's run() in this process on a file system of the test's
// choosing, capturing what it prints.
#ifndef DOVAVURE_TESTS_IN_PROCESS_H_
#define DOVAVURE_TESTS_IN_PROCESS_H_

#include <string>

#include "platform/file_system.h"

namespace dovavure_test {

struct captured_run {
  int status = -1;
  std::string out, err;
};

captured_run run_in_process(dovavure::file_system& fs, const std::string& archive,
                            const std::string& source);

}  // namespace dovavure_test

#endif  // DOVAVURE_TESTS_IN_PROCESS_H_
