/*
 * Runs dovavure's run() inside the test process, with its standard output and error sent to
 * temporary files that are then read back into strings. The path and line helpers put printed text
 * into the forms the tests compare against.
 */
#include "in_process.h"

#include <cstdio>
#include <stdexcept>

#include "dovavure/build_run.h"

namespace dovavure_test {

std::string contents(std::FILE* f) {
  std::string text;
  // The run left the position at the end, so it rewinds first. fread returns 0 at end of file and
  // on error alike, and either one ends the loop.
  std::rewind(f);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

std::string disk(std::string path) {
  for (char& c : path) {
    if (c == '/') c = dovavure::kPathSeparator;
  }
  return path;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    result.push_back(text.substr(start, end - start));
  }
  // A last line without a newline is kept, and a trailing newline adds no empty line, so "a\nb\n"
  // and "a\nb" both give {a, b}.
  if (start < text.size()) result.push_back(text.substr(start));
  return result;
}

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
