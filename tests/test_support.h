// Helpers for tests that run the dovavure program on real trees.
//
// The same tests check the Windows build, dovavure.exe under wine, when
// DOVAVURE_TOOL names it (tools/test-windows does so). Naming conventions:
// - A test whose name ends in "PosixOnly" checks what exists on POSIX
//   systems alone (permission bits and other users, resource limits,
//   FIFOs, signals); the Windows run leaves out every test matching
//   "*PosixOnly*". Symbolic links are not among them: wine follows them
//   like Windows follows junctions.
// - Everything else runs against both builds. Where the platform decides
//   a detail (the separator in on-disk paths, the system's wording of a
//   reason, the bytes of names beyond ASCII, which Windows programs see in
//   the ANSI code page), the test asks testing_windows_build() or
//   tool_path() rather than being left out. The exit status -1 after the
//   usage line reaches the test as 255 from both.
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

// The bytes of the file at `path`.
std::string read_file(const std::string& path);

struct tool_options {
  std::string cwd;                 // where the program runs; required
  bool unprivileged = false;       // run as nobody, so that permission bits count
  long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes; SIGXFSZ as the system sets it
  long long memory_limit = -1;     // RLIMIT_AS in bytes
  long long open_file_limit = -1;  // RLIMIT_NOFILE
  bool no_unnamed_files = false;   // the system refuses unnamed files (refuse_unnamed_files)
  std::vector<std::string> env;    // extra NAME=value settings
  bool close_stdout = false;       // start with standard output a closed pipe
  std::string input;               // a file (from cwd) for standard input, else /dev/null
  std::string stdout_path;         // a file for standard output (/dev/full, say)
  std::string tool;                // a command to run in place of the usual one
  // Seconds after which the run is killed and the test fails; 0 takes
  // $DOVAVURE_TOOL_TIMEOUT, else 600.
  int time_limit = 0;
};

struct tool_result {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the program under test with `args` (without the program's name).
// The program is options.tool, else the command in $DOVAVURE_TOOL, else the
// built dovavure; a command is words separated by spaces, such as
// "wine /path/dovavure.exe". A run that outlasts its time limit is killed
// with its process group and fails the current test, which goes on with
// the status 128 + SIGKILL. Output is read until the program has ended and
// its pipes are closed, or until two seconds after it ended: a process it
// left behind (a wine service, say) may hold them open for good.
tool_result run_tool(const std::vector<std::string>& args, const tool_options& options);

// Splits text into lines, without their newlines: "\n", or the "\r\n"
// that a Windows program writes to standard output in text mode.
std::vector<std::string> lines(const std::string& text);

// Refuses io_uring to this process and to every process it starts, with a
// seccomp filter, as some containers' profiles do: the program under test
// must then take its portable way by itself. Done for the whole test process
// when DOVAVURE_TEST_IO=portable (the tests' second pass). False when the
// system cannot install the filter.
bool refuse_io_uring();

// True where the kernel lets this process make an io_uring; else false,
// with the system's reason in `why`.
bool system_allows_io_uring(std::string* why);

// Refuses unnamed files (openat with O_TMPFILE fails with EOPNOTSUPP, as on
// a file system that cannot make them) to this process and every process it
// starts, and io_uring with them, whose opens no filter sees: the program
// under test then writes through temporary names. False when the system
// cannot install the filters.
bool refuse_unnamed_files();

// True when the program under test is a Windows build ($DOVAVURE_TOOL
// names a .exe).
bool testing_windows_build();

// `relative` ("data/sub/a.txt") as the program under test writes on-disk
// paths in its messages: with backslashes on Windows.
std::string tool_path(const std::string& relative);

// The bytes by which the program under test reports and stores a name that
// has the bytes `on_disk` here: the same for the Linux build. A Windows
// build under wine (in a UTF-8 locale, as tools/test-windows runs it) sees
// names in code page 1252: UTF-8 text is converted to it. A character the
// code page lacks, or a byte that is not UTF-8, becomes '?', as the
// program reports it.
std::string tool_name(const std::string& on_disk);

// Builds dir/archive from dir/source with the built dovavure, and fails the
// test unless it succeeds.
void build_with_dovavure(const temp_dir& dir, const std::string& archive,
                         const std::string& source);

}  // namespace dovavure_test

#endif  // DOVAVURE_TESTS_TEST_SUPPORT_H_
