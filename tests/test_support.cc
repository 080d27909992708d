/*
 * Runs the program under test in a child process and collects its output, and keeps scratch
 * directories and name mappings for the tests. run_tool takes its command from tool_command and
 * forks. The child sets up its descriptors, limits, seccomp filters and user, then execs; the
 * parent reads both pipes through drain and turns the wait status into a number. runnable_by_all
 * keeps one shared copy of the program for the whole process. When DOVAVURE_TEST_IO=portable, a
 * static initializer refuses io_uring before any test runs.
 */
#include "test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/io_uring.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace dovavure_test {

namespace {

// Reads errno, so call it straight after the failing call, before anything else can change errno.
[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Takes the first source that is set: `chosen`, then a non-empty $DOVAVURE_TOOL, then
// DOVAVURE_EXE. The result is split on whitespace, so "wine /p/dovavure.exe" gives two words.
std::vector<std::string> tool_command(const std::string& chosen = std::string()) {
  std::vector<std::string> words;
  const char* tool = std::getenv("DOVAVURE_TOOL");
  std::istringstream in(!chosen.empty()                 ? chosen
                        : tool != nullptr && *tool != 0 ? tool
                                                        : DOVAVURE_EXE);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// A copy of the program at `path` that any user can run, for runs as
// another user: the build tree may lie where only its owner can reach it
// (a home directory of mode 0700, say). Made once per test process.
std::string runnable_by_all(const std::string& path) {
  // Being static, the copy is removed by this destructor when the process exits.
  struct private_copy {
    std::string dir, program;
    ~private_copy() {
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
    }
  };
  // Only the first call copies; every later call returns that first copy, whatever `path` it is
  // given.
  static private_copy copy;
  if (copy.program.empty()) {
    std::string dir = "/tmp/dovavure-tool-XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) die("mkdtemp");
    copy.dir = dir;
    const std::string target = dir + "/" + fs::path(path).filename().string();
    fs::copy_file(path, target, fs::copy_options::overwrite_existing);
    // mkdtemp makes the directory with mode 0700; without these chmods the user switched to in
    // run_tool could not reach the copy.
    chmod(dir.c_str(), 0755);
    chmod(target.c_str(), 0755);
    copy.program = target;
  }
  return copy.program;
}

// Unset, non-numeric, zero or negative values all fall back to 600 seconds.
int default_time_limit() {
  const char* text = std::getenv("DOVAVURE_TOOL_TIMEOUT");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 600;
}

// Reads both pipes until both are closed, so that neither can fill up and
// stall the program, and reaps the program `pid` into *status. Kills its
// process group once `limit` has passed (*timed_out), and stops reading two
// seconds after it ended, whoever still holds the pipes.
void drain(pid_t pid, std::chrono::seconds limit, int out_fd, std::string* out, int err_fd,
           std::string* err, int* status, bool* timed_out) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + limit;
  const auto grace = std::chrono::seconds(2);
  bool ended = false;
  clock::time_point ended_at;
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* into[2] = {out, err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    const clock::time_point now = clock::now();
    // Reaps the program without blocking; once `ended` is set, waitpid is not called again, so
    // *status keeps that result.
    if (!ended && waitpid(pid, status, WNOHANG) == pid) {
      ended = true;
      ended_at = now;
    }
    if (!ended && now >= deadline) {
      // The negative pid reaches the group made by setpgid in the child; the plain pid also
      // reaches the child if it has not made its group yet.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      *timed_out = true;
    }
    // Stops reading even with pipes still open, so a leftover process holding them cannot hang the
    // test.
    if (ended && now - ended_at >= grace) break;
    // Short waits while the program runs, to notice its end and the time
    // limit; a closed pipe wakes the poll at once.
    if (poll(fds, 2, 100) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    // A closed pipe reports POLLHUP and read returns 0; setting the fd to -1 makes poll ignore
    // that slot from then on.
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Both pipes may close before the program is reaped; this blocking wait then collects its
  // status.
  while (!ended && waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// An empty $TMPDIR is treated like an unset one.
temp_dir::temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/dovavure-test-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) die("mkdtemp");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ec;
  // Tests take permissions away; give them back so that everything goes.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symbolic links are skipped because chmod follows them and would change the link's target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  // The iterator does not visit the root itself.
  chmod(path_.c_str(), 0700);
  // Errors are ignored, so a destructor never throws.
  fs::remove_all(path_, ec);
}

// Truncates any existing file; a failed write throws with the errno of the failure.
void temp_dir::write(const std::string& relative, const std::string& content) const {
  const fs::path p = fs::path(path_) / relative;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out.flush()) die("write " + p.string());
}

void temp_dir::make_dir(const std::string& relative) const {
  fs::create_directories(fs::path(path_) / relative);
}

std::string temp_dir::read(const std::string& relative) const {
  return read_file((fs::path(path_) / relative).string());
}

// Throws when the file cannot be opened, so a missing file fails the test.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("open " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool temp_dir::exists(const std::string& relative) const {
  struct stat st;
  return lstat((fs::path(path_) / relative).c_str(), &st) == 0;
}

// Sorting makes the order independent of the file system's order; a missing directory throws.
std::vector<std::string> temp_dir::list(const std::string& relative) const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(path_) / relative)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void temp_dir::open_to_all() const {
  chmod(path_.c_str(), 0777);
  for (const auto& entry : fs::recursive_directory_iterator(path_)) {
    if (entry.is_symlink()) continue;
    // Files get 0666, which removes any execute bits.
    chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
  }
}

tool_result run_tool(const std::vector<std::string>& args, const tool_options& options) {
  std::vector<std::string> argv_strings = tool_command(options.tool);
  // Only a single-word command is copied, not "wine ...". The copy is made because the user
  // dropped to below may not reach the build tree.
  if (options.unprivileged && geteuid() == 0 && argv_strings.size() == 1) {
    argv_strings[0] = runnable_by_all(argv_strings[0]);
  }
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into argv_strings, which stays alive until execvp.
  for (std::string& s : argv_strings) argv.push_back(&s[0]);
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) die("pipe");
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    // Exit codes 119 to 124 tell setup failures apart: 119 stdout_path, 120 pipe, 121 chdir or
    // input, 122 limits or filters, 123 changing user, 124 exec.
    const int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // With the pipe's write ends closed here, the parent's read sees EOF once the program and its
    // descendants let go.
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    if (options.close_stdout) {
      // A pipe whose reader is gone: writes fail with EPIPE or raise SIGPIPE.
      int p[2];
      if (pipe(p) != 0) _exit(120);
      close(p[0]);
      dup2(p[1], 1);
      close(p[1]);
    }
    // This comes after close_stdout, so stdout_path wins if both are set.
    if (!options.stdout_path.empty()) {
      const int fd = open(options.stdout_path.c_str(), O_WRONLY);
      if (fd < 0) _exit(119);
      dup2(fd, 1);
      close(fd);
    }
    // A group of its own, so that a run past its time limit can be ended
    // with whatever it started.
    setpgid(0, 0);
    // The chdir comes first, so a relative `input` is taken from cwd.
    if (chdir(options.cwd.c_str()) != 0) _exit(121);
    if (!options.input.empty()) {
      const int in = open(options.input.c_str(), O_RDONLY);
      if (in < 0 || dup2(in, 0) != 0) _exit(121);
      close(in);
    }
    // The tool must work whatever the test runner's signal setup.
    signal(SIGPIPE, SIG_DFL);
    // SIGXFSZ as it is by default: it ends a process that writes past the
    // limit, unless the process sees to it.
    signal(SIGXFSZ, SIG_DFL);
    if (options.file_size_limit >= 0) {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.file_size_limit);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(122);
    }
    if (options.no_unnamed_files && !refuse_unnamed_files()) _exit(122);
    if (options.open_file_limit >= 0) {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.open_file_limit);
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(122);
    }
    if (options.memory_limit >= 0) {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.memory_limit);
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(122);
    }
    if (options.unprivileged && geteuid() == 0) {
      // Groups are changed before setuid, because after setuid the process can no longer change
      // them.
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(123);
    }
    // putenv keeps the pointer; `options` outlives the exec, so the string stays valid.
    for (const std::string& setting : options.env) putenv(const_cast<char*>(setting.c_str()));
    execvp(argv[0], argv.data());
    _exit(124);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  tool_result result;
  const int limit = options.time_limit > 0 ? options.time_limit : default_time_limit();
  int status = 0;
  bool timed_out = false;
  drain(pid, std::chrono::seconds(limit), out_pipe[0], &result.out, err_pipe[0], &result.err,
        &status, &timed_out);
  close(out_pipe[0]);
  close(err_pipe[0]);
  if (timed_out) {
    std::string command;
    for (const std::string& word : argv_strings) command += " " + word;
    // ADD_FAILURE does not stop the test, which goes on with the status of the killed run.
    ADD_FAILURE() << "killed after " << limit << " s:" << command;
  }
  // A run ended by SIGKILL (9) reports 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// The filter loads the syscall number. On a match with io_uring_setup, the jump falls through to
// return EPERM; otherwise it skips one instruction to allow. PR_SET_NO_NEW_PRIVS lets a process
// without privileges install the filter.
bool refuse_io_uring() {
#ifdef __NR_io_uring_setup
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  // Without an io_uring syscall number there is nothing to refuse, so this counts as success.
  return true;
#endif
}

bool system_allows_io_uring(std::string* why) {
#ifdef __NR_io_uring_setup
  io_uring_params params;
  std::memset(&params, 0, sizeof params);
  // A ring of 4 entries with zeroed parameters; the ring is closed at once, since only the attempt
  // matters.
  const long ring = syscall(__NR_io_uring_setup, 4, &params);
  if (ring >= 0) {
    close(static_cast<int>(ring));
    return true;
  }
  *why = std::strerror(errno);
#else
  *why = "the system has no io_uring";
#endif
  return false;
}

namespace {

// The tests' second pass: io_uring refused before any test runs.
const bool refused_for_the_portable_pass = [] {
  // Runs during static initialization, before main and every test. If the filter cannot be
  // installed, the throw ends the process.
  const char* io = std::getenv("DOVAVURE_TEST_IO");
  if (io == nullptr || std::string(io) != "portable") return false;
  if (!refuse_io_uring()) throw std::runtime_error("cannot refuse io_uring to the tests");
  return true;
}();

}  // namespace

// A trailing newline gives no empty last line: "a\r\nb\n" gives {"a", "b"}, and "" gives {}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    result.push_back(line);
  }
  return result;
}

// A call other than openat jumps 3 ahead to allow. O_TMPFILE contains O_DIRECTORY, so only its own
// bit is tested, and plain directory opens still pass.
bool refuse_unnamed_files() {
#if defined(__NR_openat) && defined(__O_TMPFILE)
  // The flags are openat's third argument; O_TMPFILE lies in their low word,
  // the bit of its own beside O_DIRECTORY.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, __O_TMPFILE & ~O_DIRECTORY, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  // refuse_io_uring runs first: it sets no_new_privs, which this second filter also needs.
  return refuse_io_uring() && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  return false;
#endif
}

bool testing_windows_build() {
  const std::vector<std::string> command = tool_command();
  for (const std::string& word : command) {
    // For example "wine /p/dovavure.exe" matches on its second word.
    if (word.size() >= 4 && word.compare(word.size() - 4, 4, ".exe") == 0) return true;
  }
  return false;
}

std::string tool_path(const std::string& relative) {
  std::string path = relative;
  if (testing_windows_build()) std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

namespace {

// Code page 1252: 0xA0-0xFF are U+00A0-U+00FF; these are 0x80-0x9F (0 where
// the code page has no character).
const std::uint16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Code points below 0x80 and from 0xA0 to 0xFF keep their value. Table entry i gives byte 0x80 +
// i, and zero entries never match. Anything else, C1 controls included, becomes '?'.
char to_cp1252(std::uint32_t code_point) {
  if (code_point < 0x80 || (code_point >= 0xA0 && code_point <= 0xFF)) {
    return static_cast<char>(code_point);
  }
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] != 0 && kCp1252High[i] == code_point) return static_cast<char>(0x80 + i);
  }
  return '?';
}

}  // namespace

std::string tool_name(const std::string& on_disk) {
  if (!testing_windows_build()) return on_disk;
  std::string name;
  for (std::size_t i = 0; i < on_disk.size();) {
    const unsigned char lead = static_cast<unsigned char>(on_disk[i]);
    // The sequence's length by its first byte; 0 for a byte that starts none.
    std::size_t length = 0;
    std::uint32_t code_point = 0;
    if (lead < 0x80) {
      // Lead bytes 0x80 to 0xC1 and 0xF5 and above get no length and count as invalid.
      length = 1, code_point = lead;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      length = 2, code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      length = 3, code_point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead < 0xF5) {
      length = 4, code_point = lead & 0x07;
    }
    // A sequence cut short by the end of the string is invalid too. Example: C3 84 gives 0x03,
    // then (0x03 << 6) | 0x04 = 0xC4.
    bool valid = length != 0 && i + length <= on_disk.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(on_disk[i + k]);
      valid = (next & 0xC0) == 0x80;
      code_point = code_point << 6 | (next & 0x3F);
    }
    name += valid ? to_cp1252(code_point) : '?';
    // An invalid sequence uses up only its first byte, so the bytes after it are decoded on their
    // own.
    i += valid ? length : 1;
  }
  return name;
}

void build_with_dovavure(const temp_dir& dir, const std::string& archive,
                         const std::string& source) {
  tool_options options;
  options.cwd = dir.path();
  // DOVAVURE_EXE is fixed here, so a $DOVAVURE_TOOL such as a Windows build never makes the
  // archive.
  options.tool = DOVAVURE_EXE;
  const tool_result built = run_tool({archive, source}, options);
  // ASSERT_EQ only returns from this helper; the calling test goes on unless it checks for a fatal
  // failure.
  ASSERT_EQ(built.status, 0) << built.err;
}

}  // namespace dovavure_test
