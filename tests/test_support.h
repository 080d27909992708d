// Helpers for tests that run the dovavure program on real trees.
#ifndef DOVAVURE_TESTS_TEST_SUPPORT_H_
#define DOVAVURE_TESTS_TEST_SUPPORT_H_

#include <string>
#include <vector>

namespace dovavure_test {

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds when
// the object goes. Paths given to its members are relative to it.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  // Creates the file (and its parent directories) holding `content`.
  void write(const std::string& relative, const std::string& content) const;
  // Creates the directory and its parents.
  void make_dir(const std::string& relative) const;
  std::string read(const std::string& relative) const;
  bool exists(const std::string& relative) const;
  // The names in the directory, sorted, without "." and "..".
  std::vector<std::string> list(const std::string& relative = ".") const;
  // Lets an unprivileged user read and write everything in the directory.
  void open_to_all() const;

 private:
  std::string path_;
};

struct tool_options {
  std::string cwd;                 // where the program runs; required
  bool unprivileged = false;       // run as nobody, so that permission bits count
  long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes, SIGXFSZ ignored
  std::vector<std::string> env;    // extra NAME=value settings
  bool close_stdout = false;       // start with standard output a closed pipe
};

struct tool_result {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the program under test with `args` (without the program's name).
// The program is the built dovavure, or the command in $DOVAVURE_TOOL
// (words separated by spaces, e.g. "wine /path/dovavure.exe").
tool_result run_tool(const std::vector<std::string>& args, const tool_options& options);

// Splits text into lines, without their newlines.
std::vector<std::string> lines(const std::string& text);

}  // namespace dovavure_test

#endif  // DOVAVURE_TESTS_TEST_SUPPORT_H_
