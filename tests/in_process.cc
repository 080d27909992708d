#include "in_process.h"

#include <cstdio>
#include <stdexcept>

#include "driver/build_run.h"

namespace dovavure_test {

namespace {

std::string contents(std::FILE* f) {
  std::string text;
  std::rewind(f);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

}  // namespace

captured_run run_in_process(dovavure::file_system& fs, const std::string& archive,
                            const std::string& source) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  if (out == nullptr || err == nullptr) throw std::runtime_error("tmpfile");
  const char* argv[] = {"dovavure", archive.c_str(), source.c_str()};
  captured_run r;
  r.status = dovavure::run(3, argv, fs, out, err);
  r.out = contents(out);
  r.err = contents(err);
  return r;
}

}  // namespace dovavure_test
