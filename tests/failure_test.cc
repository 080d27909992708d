// Failures, limits and hostile trees. Every way a run can fail must end with
// "dovavure: " messages naming the path, exit status 1 and the archive path
// exactly as it was, with no temporary file left beside it. The harmless
// oddities of a tree (links, FIFOs, the archive itself) get a warning and a
// good archive.
//
// Suites named *PosixOnly rely on what POSIX systems alone have (other
// users and permission bits, resource limits, FIFOs, signals, the POSIX file
// system code run in this process); the Windows build leaves them out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dovavure/build_run.h"
#include "in_process.h"
#include "karv/karv_commands.h"
#include "karv_reader.h"
#include "platform/file_system.h"
#include "platform/posix/directory.h"
#include "platform/process.h"
#include "test_support.h"

namespace dovavure_test {
namespace {

using dovavure::file_handle;
using dovavure::file_system;

const char kPrevious[] = "the previous archive, which a failed run must leave alone";
const char kTempPrefix[] = ".dovavure-";

// Temporary archives left in `relative_dir` of `dir`.
std::vector<std::string> leftovers(const temp_dir& dir, const std::string& relative_dir) {
  std::vector<std::string> found;
  for (const std::string& name : dir.list(relative_dir)) {
    if (name.compare(0, sizeof kTempPrefix - 1, kTempPrefix) == 0) found.push_back(name);
  }
  return found;
}

std::string directory_part(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

void make_symlink(const temp_dir& dir, const std::string& target, const std::string& link) {
  ASSERT_EQ(symlink(target.c_str(), (dir / link).c_str()), 0) << link << ": " << strerror(errno);
}

void make_sparse(const temp_dir& dir, const std::string& relative, long long size) {
  dir.write(relative, "");
  ASSERT_EQ(truncate((dir / relative).c_str(), static_cast<off_t>(size)), 0) << strerror(errno);
}

void make_socket(const temp_dir& dir, const std::string& relative) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir / relative;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
  close(fd);
}

tool_options run_in(const temp_dir& dir) {
  tool_options options;
  options.cwd = dir.path();
  return options;
}

std::string last_line(const std::string& text) {
  const std::vector<std::string> all = lines(text);
  return all.empty() ? "" : all.back();
}

const std::string kLongName(254, 'n');  // with "d\" in front: 256 bytes
const std::string kBackslashReason =
    ": its name holds a backslash, which separates the components of names in a KARV archive";
const std::string kLoopWarning =
    ": directory loop (it leads back to a directory that is being walked)";
const std::string kTooBig = "a KARV archive can hold (2147483647 bytes)";

// ---------------------------------------------------------------------------
// Runs of the program that must fail.

struct failure_case {
  const char* what;
  std::function<void(const temp_dir&)> build;  // the tree, below the test directory
  std::vector<std::string> args;               // archive, source
  std::vector<std::string> err;                // every line of standard error
  std::string last_out;                        // the last progress line
  bool unprivileged = false;
  // Takes permissions away, after the tree has been opened to all.
  std::function<void(const temp_dir&)> lock = nullptr;
  long long file_size_limit = -1;
};

std::vector<failure_case> failure_cases() {
  const bool b1_first = karv_hash("b1") < karv_hash("b2");
  const std::string first_of_two = b1_first ? "b1" : "b2";
  const std::string second_of_two = b1_first ? "b2" : "b1";
  const auto one_file = [](const temp_dir& d) { d.write("data/a.txt", std::string(5000, 'a')); };
  const std::string long_source = [] {
    std::string s;
    while (s.size() < 5000) s += "./";
    return s + "data";
  }();
  std::vector<failure_case> cases = {
      {"the source directory does not exist",
       one_file,
       {"out.karv", "missing"},
       {"dovavure: cannot list missing: No such file or directory",
        "dovavure: out.karv not written: 1 problem in missing"},
       "Creating out.karv with contents missing\\*.* (recursive)"},
      {"the source is a file",
       one_file,
       {"out.karv", "data/a.txt"},
       {"dovavure: cannot list data/a.txt: Not a directory",
        "dovavure: out.karv not written: 1 problem in data/a.txt"},
       "Creating out.karv with contents data/a.txt\\*.* (recursive)"},
      {"the source directory cannot be listed",
       one_file,
       {"out.karv", "data"},
       {"dovavure: cannot list data: Permission denied",
        "dovavure: out.karv not written: 1 problem in data"},
       "Creating out.karv with contents data\\*.* (recursive)",
       true,
       [](const temp_dir& d) { chmod((d / "data").c_str(), 0333); }},
      {"the source path is longer than the system allows",
       one_file,
       {"out.karv", long_source},
       {"dovavure: cannot list " + long_source + ": File name too long",
        "dovavure: out.karv not written: 1 problem in " + long_source},
       "Creating out.karv with contents " + long_source + "\\*.* (recursive)"},
      {"every problem of a tree is reported in one run",
       [](const temp_dir& d) {
         d.write("data/ok.txt", "ok");
         d.write("data/a\\b.txt", "backslash");
         d.write("data/d/" + kLongName, "256 bytes");
         d.write("data/locked/hidden.txt", "unlisted");
         make_symlink(d, "nowhere", "data/dangle");
       },
       {"out.karv", "data"},
       {"dovavure: cannot archive data/a\\b.txt" + kBackslashReason,
        "dovavure: cannot archive data/d/" + kLongName +
            ": its name is 256 bytes long, and a KARV archive holds names of at most 255 bytes",
        "dovavure: cannot read data/dangle: No such file or directory",
        "dovavure: cannot list data/locked: Permission denied",
        "dovavure: out.karv not written: 4 problems in data"},
       "adding file ok.txt into KARV",
       true,
       [](const temp_dir& d) { chmod((d / "data/locked").c_str(), 0); }},
      {"a directory whose name holds a backslash",
       [](const temp_dir& d) { d.write("data/x\\y/a.txt", "a"); },
       {"out.karv", "data"},
       {"dovavure: cannot archive data/x\\y" + kBackslashReason,
        "dovavure: out.karv not written: 1 problem in data"},
       "Creating out.karv with contents data\\*.* (recursive)"},
      {"a link to itself",
       [](const temp_dir& d) {
         d.write("data/a.txt", "a");
         make_symlink(d, "self", "data/self");
       },
       {"out.karv", "data"},
       {"dovavure: cannot read data/self: Too many levels of symbolic links",
        "dovavure: out.karv not written: 1 problem in data"},
       "adding file a.txt into KARV"},
      // The copy learns each file's length as it opens it, and refuses a
      // file that does not fit before reading it.
      {"a file of 2^31 bytes",
       [](const temp_dir& d) { make_sparse(d, "data/big", 1LL << 31); },
       {"out.karv", "data"},
       {"dovavure: cannot archive data/big: it is larger than " + kTooBig},
       "Saving big"},
      {"two files that add up to more than 2^31 bytes",
       // The first in table order is copied; the second ends one byte past
       // the limit behind it: 16 + 2 * 272 + 1000 + size = 2^31.
       [=](const temp_dir& d) {
         d.write("data/" + first_of_two, std::string(1000, 'a'));
         make_sparse(d, "data/" + second_of_two, (1LL << 31) - 16 - 2 * 272 - 1000);
       },
       {"out.karv", "data"},
       {"dovavure: the files of data add up to more than " + kTooBig},
       "Saving " + second_of_two},
      {"one file whose archive would end at byte 2^31",
       // 16 + 272 + size = 2^31: one byte more than an archive can hold.
       [](const temp_dir& d) { make_sparse(d, "data/big", (1LL << 31) - 16 - 272); },
       {"out.karv", "data"},
       {"dovavure: the files of data add up to more than " + kTooBig},
       "Saving big"},
      {"the archive's directory does not exist",
       one_file,
       {"missing/out.karv", "data"},
       {"dovavure: cannot create missing/out.karv: No such file or directory"},
       "Writing..."},
      {"the archive's directory is not writable",
       [](const temp_dir& d) {
         d.write("data/a.txt", "a");
         d.make_dir("locked");
       },
       {"locked/out.karv", "data"},
       {"dovavure: cannot create locked/out.karv: Permission denied"},
       "Writing...",
       true,
       [](const temp_dir& d) { chmod((d / "locked").c_str(), 0555); }},
      {"a file that cannot be opened",
       [](const temp_dir& d) { d.write("data/secret", "s"); },
       {"out.karv", "data"},
       {"dovavure: cannot open data/secret: Permission denied"},
       "Saving secret",
       true,
       [](const temp_dir& d) { chmod((d / "data/secret").c_str(), 0); }},
      {"every file that cannot be opened is reported in one run",
       [](const temp_dir& d) {
         for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
           d.write(std::string("data/") + name, name);
         }
       },
       {"out.karv", "data"},
       // In table order: hash order.
       {"dovavure: cannot open data/e: Permission denied",
        "dovavure: cannot open data/b: Permission denied",
        "dovavure: cannot open data/g: Permission denied"},
       "Saving e",
       true,
       [](const temp_dir& d) {
         for (const char* name : {"b", "e", "g"})
           chmod((d / (std::string("data/") + name)).c_str(), 0);
       }},
      {"a full disk at the header",
       one_file,
       {"out.karv", "data"},
       {"dovavure: cannot write out.karv: File too large"},
       "Writing...",
       false,
       nullptr,
       10},
      {"a full disk one byte before the end",
       one_file,
       {"out.karv", "data"},
       {"dovavure: cannot write out.karv: File too large"},
       "Saving a.txt",
       false,
       nullptr,
       16 + 272 + 5000 - 1},
      // Its size says 0; reading it gives the system's version line.
      {"a file that holds more than its length says",
       [](const temp_dir& d) {
         d.write("data/a.txt", "a");
         make_symlink(d, "/proc/version", "data/version");
       },
       {"out.karv", "data"},
       {"dovavure: cannot archive data/version: it holds more than the 0 bytes that its length "
        "says"},
       "Saving version"},
  };
  // Its size says 4096 (a page); reading it gives a few bytes of text, and
  // it does not change: it is not reported as changed.
  const char* const generated = "/sys/devices/system/cpu/online";
  if (access(generated, R_OK) == 0) {
    cases.push_back({"a file that holds fewer bytes than its length says",
                     [generated](const temp_dir& d) {
                       d.write("data/a.txt", "a");
                       make_symlink(d, generated, "data/online");
                     },
                     {"out.karv", "data"},
                     {"dovavure: cannot archive data/online: it holds fewer than the 4096 bytes "
                      "that its length says"},
                     "Saving online"});
  }
  return cases;
}

// Each case runs where no archive was (none may appear) and over a previous
// archive (it must stay byte for byte); each both ways of writing it: to a
// file without a name, and, where the system refuses those, to a named
// temporary file, which the failed run must remove.
TEST(FailingRunPosixOnly, ReportsTheProblemAndLeavesTheArchivePathAlone) {
  for (const failure_case& c : failure_cases()) {
    for (const int run : {0, 1, 2, 3}) {
      const bool previous = run % 2 == 1;
      const bool named = run >= 2;
      SCOPED_TRACE(std::string(c.what) + (previous ? ", over a previous archive" : "") +
                   (named ? ", unnamed files refused" : ""));
      temp_dir dir;
      c.build(dir);
      const std::string& archive = c.args[0];
      const std::string archive_dir = directory_part(archive);
      const bool can_hold_previous = dir.exists(archive_dir);
      if (previous && !can_hold_previous) continue;
      if (previous) dir.write(archive, kPrevious);
      if (c.unprivileged) dir.open_to_all();
      if (c.lock) c.lock(dir);
      tool_options options = run_in(dir);
      options.unprivileged = c.unprivileged;
      options.file_size_limit = c.file_size_limit;
      options.no_unnamed_files = named;

      const tool_result r = run_tool(c.args, options);

      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(lines(r.err), c.err);
      EXPECT_EQ(last_line(r.out), c.last_out);
      if (previous) {
        EXPECT_EQ(dir.read(archive), kPrevious);
      } else {
        EXPECT_FALSE(dir.exists(archive));
      }
      EXPECT_EQ(leftovers(dir, "."), std::vector<std::string>());
      if (can_hold_previous) {
        EXPECT_EQ(leftovers(dir, archive_dir), std::vector<std::string>());
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Runs of the program over odd trees that must succeed.

struct tree_case {
  const char* what;
  std::function<void(const temp_dir&)> build;
  std::vector<std::string> args;                // archive, source
  std::vector<std::string> err;                 // every line of standard error
  std::map<std::string, std::string> archived;  // the archive's files
  long long file_size_limit = -1;
};

std::vector<tree_case> tree_cases() {
  const std::string name_255 = "d\\" + std::string(253, 'f');
  const std::string deep_source = "data/" + std::string(250, 's') + "/" + std::string(250, 's') +
                                  "/" + std::string(250, 's');  // 757 bytes
  const std::string deep_dir = std::string(100, 'n');
  const std::string deep_file = std::string(154, 'f');  // 255 bytes with the directory
  std::vector<tree_case> cases = {
      {"an empty directory",
       [](const temp_dir& d) { d.make_dir("data"); },
       {"out.karv", "data"},
       {},
       {}},
      {"a relative name of 255 bytes",
       [](const temp_dir& d) { d.write("data/d/" + std::string(253, 'f'), "255"); },
       {"out.karv", "data"},
       {},
       {{name_255, "255"}}},
      {"a source of 757 bytes and on-disk paths of over 1,000",
       [=](const temp_dir& d) {
         d.write(deep_source + "/a.txt", "a");
         d.write(deep_source + "/" + deep_dir + "/" + deep_file, "deep");
       },
       {"out.karv", deep_source},
       {},
       {{"a.txt", "a"}, {deep_dir + "\\" + deep_file, "deep"}}},
      {"links back to the directory being walked and to its parent",
       [](const temp_dir& d) {
         d.write("data/a.txt", "a");
         d.write("data/sub/b.txt", "b");
         make_symlink(d, ".", "data/sub/here");
         make_symlink(d, "..", "data/sub/up");
       },
       {"out.karv", "data"},
       {"dovavure: warning: skipping data/sub/here" + kLoopWarning,
        "dovavure: warning: skipping data/sub/up" + kLoopWarning},
       {{"a.txt", "a"}, {"sub\\b.txt", "b"}}},
      {"a link to a directory outside the tree",
       [](const temp_dir& d) {
         d.write("data/a.txt", "a");
         d.write("outside/x.txt", "x");
         make_symlink(d, "../outside", "data/ext");
       },
       {"out.karv", "data"},
       {},
       {{"a.txt", "a"}, {"ext\\x.txt", "x"}}},
      {"a FIFO, a device and a socket",
       [](const temp_dir& d) {
         d.write("data/a.txt", "a");
         ASSERT_EQ(mkfifo((d / "data/fifo").c_str(), 0644), 0);
         make_symlink(d, "/dev/null", "data/null");
         make_socket(d, "data/sock");
       },
       {"out.karv", "data"},
       {"dovavure: warning: skipping data/fifo: not a regular file or directory",
        "dovavure: warning: skipping data/null: not a regular file or directory",
        "dovavure: warning: skipping data/sock: not a regular file or directory"},
       {{"a.txt", "a"}}},
      // The entry that the archive replaces is left out; a second name of
      // the same file is a file like any other.
      {"the archive inside the tree, under another spelling and a second name",
       [](const temp_dir& d) {
         d.write("data/a.txt", "a");
         d.write("data/self.karv", kPrevious);
         ASSERT_EQ(link((d / "data/self.karv").c_str(), (d / "data/z.karv").c_str()), 0);
         d.write("data/sub/self.karv", "the same name elsewhere");
       },
       {"./data/../data/self.karv", "data"},
       {"dovavure: warning: skipping data/self.karv: it is the archive being written"},
       {{"a.txt", "a"}, {"sub\\self.karv", "the same name elsewhere"}, {"z.karv", kPrevious}}},
      {"a file size limit that the archive just fits",
       [](const temp_dir& d) { d.write("data/a.txt", std::string(5000, 'a')); },
       {"out.karv", "data"},
       {},
       {{"a.txt", std::string(5000, 'a')}},
       16 + 272 + 5000},
  };
  return cases;
}

TEST(OddTreePosixOnly, ArchivesTheRegularFilesAndWarnsAboutTheRest) {
  for (const tree_case& c : tree_cases()) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    c.build(dir);
    tool_options options = run_in(dir);
    options.file_size_limit = c.file_size_limit;

    const tool_result r = run_tool(c.args, options);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines(r.err), c.err);
    if (!dir.exists(c.args[0])) {
      ADD_FAILURE() << "no archive";
      continue;
    }
    EXPECT_EQ(unpack(dir.read(c.args[0])), c.archived);
    EXPECT_EQ(leftovers(dir, directory_part(c.args[0])), std::vector<std::string>());
    EXPECT_EQ(leftovers(dir, "."), std::vector<std::string>());
  }
}

// Directory links that fan out, each level leading twice to the next, would
// double the walk at every level: 20 levels are a million directories. The
// walk stops at its bound instead.
TEST(RunawayWalkPosixOnly, LinksThatFanOutEndAtTheBound) {
  temp_dir dir;
  dir.make_dir("data");
  for (int i = 1; i <= 20; ++i) dir.make_dir("levels/" + std::to_string(i));
  for (int i = 0; i < 20; ++i) {
    const std::string from = i == 0 ? "data" : "levels/" + std::to_string(i);
    const std::string to = dir.path() + "/levels/" + std::to_string(i + 1);
    make_symlink(dir, to, from + "/x");
    make_symlink(dir, to, from + "/y");
  }

  const tool_result r = run_tool({"out.karv", "data"}, run_in(dir));

  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> err = lines(r.err);
  ASSERT_EQ(err.size(), 2u) << r.err.substr(0, 1000);
  const std::string head = "dovavure: cannot list data/x/x/";
  const std::string tail = " and later directories: a walk enters at most 100000 directories";
  EXPECT_EQ(err[0].compare(0, head.size(), head), 0) << err[0];
  EXPECT_TRUE(err[0].size() > tail.size() &&
              err[0].compare(err[0].size() - tail.size(), tail.size(), tail) == 0)
      << err[0];
  EXPECT_EQ(err[1], "dovavure: out.karv not written: 1 problem in data");
  EXPECT_FALSE(dir.exists("out.karv"));
}

// ---------------------------------------------------------------------------
// The archive path.

// What lies at a path, without following a last link: its type and, for a
// directory, its names.
std::string node_at(const temp_dir& dir, const std::string& relative) {
  struct stat st;
  if (lstat((dir / relative).c_str(), &st) != 0) return "nothing";
  if (S_ISDIR(st.st_mode)) {
    std::string names = "directory:";
    for (const std::string& name : dir.list(relative)) names += " " + name;
    return names;
  }
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = readlink((dir / relative).c_str(), target, sizeof target);
    return "link to " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  if (S_ISREG(st.st_mode)) return "file: " + dir.read(relative);
  return S_ISFIFO(st.st_mode)   ? "FIFO"
         : S_ISSOCK(st.st_mode) ? "socket"
         : S_ISCHR(st.st_mode)  ? "character device " + std::to_string(major(st.st_rdev)) + "," +
                                     std::to_string(minor(st.st_rdev))
                               : "other";
}

// A path that names something other than a regular file is never replaced:
// the run stops before the walk.
TEST(ArchivePathPosixOnly, IsRefusedUnlessItIsARegularFile) {
  const struct {
    const char* what;
    std::function<bool(const temp_dir&)> make;  // false: cannot be made here
    std::string archive;
    std::string reason;
  } cases[] = {
      {"a FIFO", [](const temp_dir& d) { return mkfifo((d / "out.karv").c_str(), 0644) == 0; },
       "out.karv", "not a regular file"},
      {"a socket",
       [](const temp_dir& d) {
         make_socket(d, "out.karv");
         return true;
       },
       "out.karv", "not a regular file"},
      {"a directory",
       [](const temp_dir& d) {
         d.write("out.karv/inside.txt", "kept");
         return true;
       },
       "out.karv", "not a regular file"},
      // The null device's numbers, made here rather than trusting the
      // run with the system's own.
      {"a device",
       [](const temp_dir& d) {
         return mknod((d / "out.karv").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
       },
       "out.karv", "not a regular file"},
      {"a link to a device",
       [](const temp_dir& d) {
         return mknod((d / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
                symlink("null", (d / "out.karv").c_str()) == 0;
       },
       "out.karv", "not a regular file"},
      {"a loop of links",
       [](const temp_dir& d) {
         return symlink("loop2.karv", (d / "out.karv").c_str()) == 0 &&
                symlink("out.karv", (d / "loop2.karv").c_str()) == 0;
       },
       "out.karv", "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    dir.write("data/a.txt", "a");
    if (!c.make(dir)) {
      ADD_FAILURE() << "cannot make " << c.what << ": " << strerror(errno);
      continue;
    }
    const std::string before = node_at(dir, c.archive);
    const std::vector<std::string> names = dir.list();

    const tool_result r = run_tool({c.archive, "data"}, run_in(dir));

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.err),
              std::vector<std::string>{"dovavure: cannot write " + c.archive + ": " + c.reason});
    EXPECT_EQ(last_line(r.out), "Creating " + c.archive + " with contents data\\*.* (recursive)");
    EXPECT_EQ(node_at(dir, c.archive), before);
    EXPECT_EQ(dir.list(), names);
  }
}

// A symbolic link as archive path is written through, as opening the path
// for writing would: the file it names is replaced, in its own directory,
// and the link stays. When that file lies in the tree, it is the entry that
// the walk leaves out; a second name of it is archived like any file.
TEST(ArchivePathPosixOnly, LinksAreWrittenThrough) {
  const struct {
    const char* what;
    std::function<void(const temp_dir&)> make;
    std::string archive;
    std::string written;  // where the archive lands
    std::vector<std::string> err;
    std::map<std::string, std::string> archived;
    std::map<std::string, std::string> after;  // what other paths then hold (node_at)
  } cases[] = {
      {"a link to a file beside the tree, through a second link",
       [](const temp_dir& d) {
         d.write("real/out.karv", kPrevious);
         make_symlink(d, "real/out.karv", "hop.karv");
         make_symlink(d, "hop.karv", "out.karv");
       },
       "out.karv",
       "real/out.karv",
       {},
       {{"a.txt", "a"}},
       {{"out.karv", "link to hop.karv"}, {"hop.karv", "link to real/out.karv"}}},
      {"a dangling link creates its target",
       [](const temp_dir& d) {
         d.make_dir("real");
         make_symlink(d, "real/new.karv", "out.karv");
       },
       "out.karv",
       "real/new.karv",
       {},
       {{"a.txt", "a"}},
       {{"out.karv", "link to real/new.karv"}}},
      {"a link to a file in the tree, which has a second name there",
       [](const temp_dir& d) {
         d.write("data/keep.karv", kPrevious);
         ASSERT_EQ(link((d / "data/keep.karv").c_str(), (d / "data/other.karv").c_str()), 0);
         make_symlink(d, "data/keep.karv", "out.karv");
       },
       "out.karv",
       "data/keep.karv",
       {"dovavure: warning: skipping data/keep.karv: it is the archive being written"},
       {{"a.txt", "a"}, {"other.karv", kPrevious}},
       {{"out.karv", "link to data/keep.karv"},
        {"data/other.karv", std::string("file: ") + kPrevious}}},
      {"a link in a subdirectory, whose relative target is beside it",
       [](const temp_dir& d) {
         d.write("sub/target.karv", kPrevious);
         d.write("target.karv", "not this one");
         make_symlink(d, "target.karv", "sub/out.karv");
       },
       "sub/out.karv",
       "sub/target.karv",
       {},
       {{"a.txt", "a"}},
       {{"sub/out.karv", "link to target.karv"}, {"target.karv", "file: not this one"}}},
      {"a path through a link to a directory of the tree",
       [](const temp_dir& d) {
         d.write("data/real/out.karv", kPrevious);
         d.write("data/real/r.txt", "r");
         make_symlink(d, "real", "data/sub");
       },
       "data/sub/out.karv",
       "data/real/out.karv",
       {"dovavure: warning: skipping data/real/out.karv: it is the archive being written",
        "dovavure: warning: skipping data/sub/out.karv: it is the archive being written"},
       {{"a.txt", "a"}, {"real\\r.txt", "r"}, {"sub\\r.txt", "r"}},
       {{"data/sub", "link to real"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    dir.write("data/a.txt", "a");
    c.make(dir);

    const tool_result r = run_tool({c.archive, "data"}, run_in(dir));

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.err), c.err);
    EXPECT_EQ(unpack(dir.read(c.written)), c.archived);
    for (const auto& path : c.after) EXPECT_EQ(node_at(dir, path.first), path.second) << path.first;
    EXPECT_EQ(leftovers(dir, "."), std::vector<std::string>());
    EXPECT_EQ(leftovers(dir, directory_part(c.written)), std::vector<std::string>());
  }
}

// A symbolic link in the tree whose end, link after link, is the entry that
// the archive takes is the archive too: left out with the archive's warning,
// on the first run (the link dangles: there is no archive yet) and on every
// later one (it would archive the previous archive, and the archive would
// grow on every run). A hard link to the archive is a file of its own.
TEST(ArchivePathPosixOnly, LinksInTheTreeToTheArchiveAreLeftOut) {
  const std::string skip = "dovavure: warning: skipping ";
  const std::string why = ": it is the archive being written";
  const struct {
    const char* what;
    std::function<void(const temp_dir&)> make;
    std::string archive;
    std::vector<std::string> first_err;  // the first run's warnings
    std::vector<std::string> err;        // those of the later runs
    std::map<std::string, std::string> archived;
  } cases[] = {
      {"the archive path is a link in the tree, dangling until the first run",
       [](const temp_dir& d) { make_symlink(d, "real.karv", "data/link.karv"); },
       "data/link.karv",
       {skip + "data/link.karv" + why},
       {skip + "data/link.karv" + why, skip + "data/real.karv" + why},
       {{"a.txt", "a"}}},
      {"another link in the tree to the archive",
       [](const temp_dir& d) { make_symlink(d, "a.karv", "data/alias.karv"); },
       "data/a.karv",
       {skip + "data/alias.karv" + why},
       {skip + "data/a.karv" + why, skip + "data/alias.karv" + why},
       {{"a.txt", "a"}}},
      {"a chain of links, one of them through the parent directory",
       [](const temp_dir& d) {
         make_symlink(d, "../hop.karv", "data/sub/deep.karv");
         make_symlink(d, "./out.karv", "data/hop.karv");
       },
       "data/out.karv",
       {skip + "data/hop.karv" + why, skip + "data/sub/deep.karv" + why},
       {skip + "data/hop.karv" + why, skip + "data/out.karv" + why,
        skip + "data/sub/deep.karv" + why},
       {{"a.txt", "a"}}},
      {"the archive outside the tree",
       [](const temp_dir& d) { make_symlink(d, "../out.karv", "data/up.karv"); },
       "out.karv",
       {skip + "data/up.karv" + why},
       {skip + "data/up.karv" + why},
       {{"a.txt", "a"}}},
      {"a link to another name of the same file, and a hard link, are files",
       [](const temp_dir& d) {
         d.write("data/keep.karv", kPrevious);
         ASSERT_EQ(link((d / "data/keep.karv").c_str(), (d / "data/hard.karv").c_str()), 0);
         make_symlink(d, "hard.karv", "data/soft.karv");
       },
       "data/keep.karv",
       {skip + "data/keep.karv" + why},
       {skip + "data/keep.karv" + why},
       {{"a.txt", "a"}, {"hard.karv", kPrevious}, {"soft.karv", kPrevious}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    dir.write("data/a.txt", "a");
    dir.make_dir("data/sub");
    c.make(dir);
    std::string first_archive;
    for (int run = 1; run <= 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));

      const tool_result r = run_tool({c.archive, "data"}, run_in(dir));

      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(lines(r.err), run == 1 ? c.first_err : c.err);
      ASSERT_TRUE(dir.exists(c.archive));
      const std::string archive = dir.read(c.archive);
      EXPECT_EQ(unpack(archive), c.archived);
      if (run == 1) first_archive = archive;
      EXPECT_EQ(archive, first_archive) << "the archive changed from run to run";
    }
    EXPECT_EQ(leftovers(dir, "data"), std::vector<std::string>());
  }
}

TEST(TableLimit, FiftyThousandFilesFitAndOneMoreIsAnError) {
  temp_dir dir;
  dir.make_dir("data");
  char name[32];
  for (int i = 0; i < 50000; ++i) {
    std::snprintf(name, sizeof name, "data/f%05d", i);
    const int fd = open((dir / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }
  const tool_options options = run_in(dir);

  const tool_result full = run_tool({"out.karv", "data"}, options);
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.err, "");
  const std::string archive = dir.read("out.karv");
  ASSERT_EQ(archive.size(), 16u + 50000u * 272u);
  EXPECT_EQ(unpack(archive).size(), 50000u);

  // Two files too many are still one problem.
  dir.write("data/f50000", "");
  dir.write("data/f50001", "");
  const tool_result over = run_tool({"out.karv", "data"}, options);
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(lines(over.err), (std::vector<std::string>{
                                 "dovavure: cannot archive " + tool_path("data/f50000") +
                                     " and later files: a KARV archive holds at most 50000 files",
                                 "dovavure: out.karv not written: 1 problem in data"}));
  EXPECT_EQ(last_line(over.out), "adding file f49999 into KARV");
  EXPECT_TRUE(dir.read("out.karv") == archive) << "the previous archive changed";
  EXPECT_EQ(leftovers(dir, "."), std::vector<std::string>());
}

// The archive is created with the permissions a plain create would give it,
// not the 0600 of a temporary file.
TEST(ArchiveModePosixOnly, FollowsTheUmask) {
  for (const mode_t mask : {0022, 0027, 0}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    temp_dir dir;
    dir.write("data/a.txt", "a");
    const mode_t saved = umask(mask);
    const tool_result r = run_tool({"out.karv", "data"}, run_in(dir));
    umask(saved);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((dir / "out.karv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  }
}

// An archive that is built again keeps the permissions, owner and group of
// the one it replaces.
TEST(ArchiveModePosixOnly, AReplacedArchiveKeepsItsPermissionsAndOwner) {
  const struct {
    const char* what;
    mode_t mode;
    uid_t owner;  // given away only where the test runs as root
    gid_t group;
  } cases[] = {
      {"private to its owner", 0600, 0, 0},    {"readable by its group", 0640, 0, 0},
      {"set-group-id", 02750, 0, 0},           {"sticky", 01644, 0, 0},
      {"of another user", 0604, 65534, 65534},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    dir.write("data/a.txt", "a");
    dir.write("out.karv", kPrevious);
    ASSERT_EQ(chmod((dir / "out.karv").c_str(), c.mode), 0);
    const bool give_away = c.owner != 0 && geteuid() == 0;
    if (give_away) {
      ASSERT_EQ(chown((dir / "out.karv").c_str(), c.owner, c.group), 0);
    }
    struct stat before;
    ASSERT_EQ(stat((dir / "out.karv").c_str(), &before), 0);

    const tool_result r = run_tool({"out.karv", "data"}, run_in(dir));

    ASSERT_EQ(r.status, 0) << r.err;
    struct stat after;
    ASSERT_EQ(stat((dir / "out.karv").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "not a new file";
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(unpack(dir.read("out.karv")), (std::map<std::string, std::string>{{"a.txt", "a"}}));
  }
}

// Too little memory is reported, and leaves the archive path as it was, at
// whatever point the memory runs out.
TEST(MemoryLimitPosixOnly, IsReportedAndLeavesNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#endif
  // A tree of one batch, and one of three: a batch is opened beside the
  // copy of the one before, on a thread that the limit may refuse.
  for (const int files : {50, 600}) {
    SCOPED_TRACE(std::to_string(files) + " files");
    temp_dir dir;
    for (int i = 0; i < files; ++i) {
      dir.write("data/f" + std::to_string(i), std::string(i % 50 * 997, 'x'));
    }
    const tool_result reference = run_tool({"reference.karv", "data"}, run_in(dir));
    ASSERT_EQ(reference.status, 0);
    const std::string expected = dir.read("reference.karv");
    int failed = 0, succeeded = 0;
    for (long long mib = 4; mib <= 40; ++mib) {
      SCOPED_TRACE(std::to_string(mib) + " MiB of address space");
      dir.write("out.karv", kPrevious);
      tool_options options = run_in(dir);
      options.memory_limit = mib << 20;

      const tool_result r = run_tool({"out.karv", "data"}, options);

      if (r.status == 0) {
        ++succeeded;
        EXPECT_TRUE(dir.read("out.karv") == expected) << "a different archive";
      } else if (r.err.find("error while loading shared libraries") != std::string::npos) {
        // Too little for the program to start at all: the system's failure.
        EXPECT_EQ(dir.read("out.karv"), kPrevious);
      } else {
        ++failed;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "dovavure: out of memory\n");
        EXPECT_EQ(dir.read("out.karv"), kPrevious);
      }
      EXPECT_EQ(leftovers(dir, "."), std::vector<std::string>());
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(succeeded, 0);
  }
}

// A tree whose paths pass the system's limit (PATH_MAX, 4,096 bytes) once
// the source path and a file's path below it are put together archives, as
// it would from a shorter source path: everything is opened relative to its
// directory.
TEST(LongPathsPosixOnly, PathsPastTheSystemLimitArchive) {
  temp_dir dir;
  // A source path of 3,860 bytes, made one level at a time, and below it a
  // file whose name in the archive is 249 bytes.
  const std::string level(240, 'd');
  std::string source = "data";
  dir.make_dir("data");
  int fd = open((dir / "data").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 17; ++i) {
    ASSERT_EQ(mkdirat(fd, level.c_str(), 0755), 0) << strerror(errno);
    const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(fd = next, 0);
    if (i < 16) source += "/" + level;
  }
  const int file = openat(fd, "deep.txt", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "deep", 4), 4);
  close(file);
  close(fd);
  ASSERT_LT(source.size(), 4096u);
  ASSERT_GT(source.size() + 1 + level.size() + 1 + 8, 4096u);

  const tool_result r = run_tool({"out.karv", source}, run_in(dir));

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(unpack(dir.read("out.karv")),
            (std::map<std::string, std::string>{{level + "\\deep.txt", "deep"}}));
}

// Enough progress lines to fill the output buffer during the walk and the copy.
void build_many_files(const temp_dir& dir, int count) {
  for (int i = 0; i < count; ++i) {
    dir.write("data/a-file-with-a-longish-name-" + std::to_string(i), std::to_string(i));
  }
}

// Runs the built program with the standard descriptors in `closed` closed, as
// "dovavure out.karv data >&-" does, and the others on /dev/null. Returns the
// exit status.
int run_with_closed(const std::vector<int>& closed, const std::vector<std::string>& args,
                    const std::string& cwd) {
  std::vector<std::string> words = {DOVAVURE_EXE};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    if (null > 2) close(null);
    for (const int fd : closed) close(fd);
    if (chdir(cwd.c_str()) != 0) _exit(121);
    execv(argv[0], argv.data());
    _exit(124);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Progress lines that cannot be shown must neither end the run half-way nor
// land anywhere else, such as in the archive when a closed descriptor 1 is
// handed out again.
TEST(ClosedOutputPosixOnly, StillCompletesTheSameArchive) {
  temp_dir dir;
  build_many_files(dir, 300);
  const tool_result reference = run_tool({"reference.karv", "data"}, run_in(dir));
  ASSERT_EQ(reference.status, 0);
  const std::string expected = dir.read("reference.karv");
  ASSERT_EQ(unpack(expected).size(), 300u);

  {
    SCOPED_TRACE("standard output a pipe without a reader");
    tool_options options = run_in(dir);
    options.close_stdout = true;
    const tool_result r = run_tool({"out.karv", "data"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(dir.exists("out.karv") && dir.read("out.karv") == expected);
  }
  const std::vector<std::vector<int>> closed_sets = {{1}, {2}, {1, 2}, {0, 1, 2}};
  for (const std::vector<int>& closed : closed_sets) {
    std::string what = "closed descriptors";
    for (const int fd : closed) what += " " + std::to_string(fd);
    SCOPED_TRACE(what);
    const std::string archive =
        "out-" + std::to_string(closed.size()) + "-" + std::to_string(closed.back()) + ".karv";
    EXPECT_EQ(run_with_closed(closed, {archive, "data"}, dir.path()), 0);
    EXPECT_TRUE(dir.exists(archive) && dir.read(archive) == expected);
  }
  EXPECT_EQ(leftovers(dir, "."), std::vector<std::string>());
}

// Names reach the console escaped as karv escapes them: a name cannot set
// the terminal's title, clear its screen or forge a line, in the progress
// lines, the warnings or the errors. The archive keeps the bytes themselves,
// and a name without control characters prints as it is.
TEST(HostileNamesPosixOnly, ReachTheConsoleEscapedAndTheArchiveRaw) {
  const std::string title = "a\x1B]0;x\x07\x1B[2J";  // sets the title, clears the screen
  const std::string forged = "b\nadding file c into KARV";
  const std::string c1 =
      "c\xC2\x9B"
      "2J";  // CSI as UTF-8 encodes it
  const std::string plain = "plain \xC3\xA9.txt";
  temp_dir dir;
  dir.write("data/" + title, "title");
  dir.write("data/" + forged, "forged");
  dir.write("data/" + c1, "c1");
  dir.write("data/" + plain, "plain");
  ASSERT_EQ(mkfifo((dir / "data/f\x1B[2J").c_str(), 0644), 0);

  const tool_result r = run_tool({"o\tut.karv", "data"}, run_in(dir));

  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> added, saved;
  for (const std::string& line : lines(r.out)) {
    if (line.compare(0, 7, "adding ") == 0) added.push_back(line);
    if (line.compare(0, 7, "Saving ") == 0) saved.push_back(line);
  }
  EXPECT_EQ(lines(r.out)[1], "Creating o\\x09ut.karv with contents data\\*.* (recursive)");
  EXPECT_EQ(added, (std::vector<std::string>{
                       "adding file a\\x1B]0;x\\x07\\x1B[2J into KARV",
                       "adding file b\\x0Aadding file c into KARV into KARV",
                       "adding file c\\xC2\\x9B2J into KARV",
                       "adding file plain \xC3\xA9.txt into KARV",
                   }));
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, (std::vector<std::string>{
                       "Saving a\\x1B]0;x\\x07\\x1B[2J",
                       "Saving b\\x0Aadding file c into KARV",
                       "Saving c\\xC2\\x9B2J",
                       "Saving plain \xC3\xA9.txt",
                   }));
  EXPECT_EQ(lines(r.err), (std::vector<std::string>{"dovavure: warning: skipping data/f\\x1B[2J: "
                                                    "not a regular file or directory"}));
  EXPECT_EQ(unpack(dir.read("o\tut.karv")),
            (std::map<std::string, std::string>{
                {title, "title"}, {forged, "forged"}, {c1, "c1"}, {plain, "plain"}}));

  // The errors of a failing run, and the case warning, alike.
  make_symlink(dir, "nowhere", "data/d\nx");
  dir.write("data/A\x1B", "twin");
  dir.write("data/a\x1B", "twin");
  const tool_result failed = run_tool({"o\tut.karv", "data"}, run_in(dir));
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(lines(failed.err),
            (std::vector<std::string>{
                "dovavure: cannot read data/d\\x0Ax: No such file or directory",
                "dovavure: warning: skipping data/f\\x1B[2J: not a regular file or directory",
                "dovavure: o\\x09ut.karv not written: 1 problem in data"}));
  unlink((dir / "data/d\nx").c_str());
  const tool_result twins = run_tool({"o\tut.karv", "data"}, run_in(dir));
  EXPECT_EQ(twins.status, 0);
  EXPECT_NE(twins.err.find("dovavure: warning: A\\x1B and a\\x1B differ only in case"),
            std::string::npos)
      << twins.err;
}

// A standard output that cannot be written (a full device) fails the run:
// the lines are lost, and a run that looked successful must not say so. The
// archive path keeps what it held, and the failure is told once, after the
// run's own problems, if any.
TEST(FailedOutputPosixOnly, FailsTheRunAndLeavesTheArchivePathAlone) {
  const std::string full = "dovavure: cannot write to standard output: No space left on device";
  const std::vector<std::string> broken = {
      "dovavure: cannot read data/dangle: No such file or directory",
      "dovavure: out.karv not written: 1 problem in data", full};
  const struct {
    const char* what;
    bool previous;
    bool broken_tree;
    std::vector<std::string> err;
    // Few lines fill no buffer: they fail only when flushed, before a
    // message or at the end.
    int files = 300;
  } cases[] = {
      {"no archive before", false, false, {full}},
      {"over a previous archive", true, false, {full}},
      {"a run that fails for its tree too", true, true, broken},
      {"a short run", true, false, {full}, 1},
      {"a short run that fails for its tree too", true, true, broken, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    build_many_files(dir, c.files);
    if (c.broken_tree) make_symlink(dir, "nowhere", "data/dangle");
    if (c.previous) dir.write("out.karv", kPrevious);
    tool_options options = run_in(dir);
    options.stdout_path = "/dev/full";

    const tool_result r = run_tool({"out.karv", "data"}, options);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.err), c.err);
    if (c.previous) {
      EXPECT_EQ(dir.read("out.karv"), kPrevious);
    } else {
      EXPECT_FALSE(dir.exists("out.karv"));
    }
    EXPECT_EQ(leftovers(dir, "."), std::vector<std::string>());
  }
}

// ---------------------------------------------------------------------------
// Faults injected into the copy and the writing, through the file system
// interface, with the run in this process.

enum class fault {
  none,
  vanish,         // the file is deleted just before it is opened
  become_fifo,    // a FIFO takes its place just before it is opened
  fifo_writing,   // the same, and a writer holds the FIFO open without writing
  version_error,  // its version cannot be learned after the copy
  shrink,         // it is cut short after each read of it
  grow,           // it grows after each read of it
  rewrite,        // it is rewritten in place, at the same length, after each read of it
  chmod,          // its permissions change after each read of it
  read_error,     // its first read fails
  write_error,    // the n-th write of the archive fails
  commit_error,   // closing and moving the archive into place fails
};

// The system's file system with one fault in it. `target` is the path of
// the source file that the file faults hit.
class faulty_file_system : public file_system {
 public:
  faulty_file_system(fault f, std::string target, int failing_write = 0,
                     file_system& real = dovavure::system_file_system())
      : real_(real), fault_(f), target_(std::move(target)), failing_write_(failing_write) {}
  ~faulty_file_system() override {
    if (writer_ >= 0) close(writer_);
  }

  // Called after the first read of the target, once the fault is in place.
  std::function<void()> on_first_read;
  // Called as the archive is to be moved into place, before any fault.
  std::function<void()> on_commit;
  // Makes the batch opens learn each file's length and version as they
  // open it, as the Windows layer's do, where the system's leave files
  // unmeasured.
  bool measured_opens = false;
  // Called once the archive's place is known, before the walk.
  std::function<void()> after_locate;
  // The writes to the archive so far, and their lengths.
  int writes() const { return writes_; }
  const std::vector<std::size_t>& write_sizes() const { return write_sizes_; }
  // The bytes that the reads of source files brought so far, every way.
  std::int64_t bytes_read() const { return bytes_read_; }

  bool locate_archive(const std::string& path, dovavure::archive_target* target,
                      dovavure::system_error* error) override {
    const bool ok = real_.locate_archive(path, target, error);
    if (after_locate) after_locate();
    return ok;
  }
  bool open_directory(const dovavure::directory* parent, const std::string& name,
                      dovavure::directory_ptr* dir, dovavure::node_id* id,
                      dovavure::system_error* error) override {
    return real_.open_directory(parent, name, dir, id, error);
  }
  bool list_directory(const dovavure::directory& dir, std::vector<dovavure::dir_item>* items,
                      dovavure::system_error* error) override {
    return real_.list_directory(dir, items, error);
  }
  bool link_end(const dovavure::directory& dir, const std::string& name, dovavure::node_id* holder,
                std::string* end_name, dovavure::system_error* error) override {
    return real_.link_end(dir, name, holder, end_name, error);
  }
  bool open_file(const dovavure::directory& dir, const char* name, dovavure::source_file* file,
                 dovavure::system_error* error) override {
    const bool target = is_target_name(name);
    if (target) before_open();
    if (!real_.open_file(dir, name, file, error)) return false;
    if (target) {
      target_open_ = true;
      target_file_ = file->handle;
    }
    return true;
  }
  bool read_at(file_handle file, std::int64_t offset, void* buffer, std::size_t count,
               std::size_t* got, dovavure::system_error* error) override {
    if (is_target(file) && !target_read_ && fault_ == fault::read_error) {
      after_read();
      return fail(EIO, error);
    }
    const bool ok = real_.read_at(file, offset, buffer, count, got, error);
    if (ok) bytes_read_ += static_cast<std::int64_t>(*got);
    if (is_target(file)) after_read();
    return ok;
  }
  bool version_of(file_handle file, dovavure::file_version* version,
                  dovavure::system_error* error) override {
    if (is_target(file) && fault_ == fault::version_error) return fail(EIO, error);
    return real_.version_of(file, version, error);
  }
  void close_file(file_handle file) override {
    if (is_target(file)) target_open_ = false;
    real_.close_file(file);
  }
  bool read_clock(dovavure::clock_reading* now) override { return real_.read_clock(now); }
  bool unchanged_since(const dovavure::directory& dir, const dovavure::file_version& now,
                       const dovavure::clock_reading& opened,
                       const dovavure::clock_reading& checked) override {
    return real_.unchanged_since(dir, now, opened, checked);
  }

  // The copy's batch calls: the opens are `real`'s own (unless
  // measured_opens), and so are the reads and closes where `real` batches
  // them, with the faults put in place around them (read_error, which needs
  // a call of this wrapper, cannot reach their reads; the version after the
  // read comes through version_of above on every way); otherwise the
  // default ones, through the calls above.
  bool batched = false;
  bool batches_calls() const override { return batched; }
  std::size_t open_files(dovavure::batch_file* batch, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) {
      if (is_target_name(batch[i].name)) before_open();
    }
    if (measured_opens) return file_system::open_files(batch, count);
    const std::size_t opened = real_.open_files(batch, count);
    for (std::size_t i = 0; i < opened; ++i) {
      if (is_target_name(batch[i].name)) {
        target_open_ = true;
        target_file_ = batch[i].file.handle;
      }
    }
    return opened;
  }
  void read_files(dovavure::batch_file* batch, std::size_t count) override {
    if (!batched || !real_.batches_calls()) return file_system::read_files(batch, count);
    real_.read_files(batch, count);
    for (std::size_t i = 0; i < count; ++i) {
      bytes_read_ += static_cast<std::int64_t>(batch[i].got);
      if (is_target(batch[i].file.handle)) after_read();
    }
  }
  void close_files(const dovavure::batch_file* batch, std::size_t count) override {
    if (!real_.batches_calls()) return file_system::close_files(batch, count);
    for (std::size_t i = 0; i < count; ++i) {
      if (is_target(batch[i].file.handle)) target_open_ = false;
    }
    real_.close_files(batch, count);
  }

  void before_open() {
    if (fault_ == fault::vanish) unlink(target_.c_str());
    if (fault_ == fault::become_fifo || fault_ == fault::fifo_writing) {
      EXPECT_EQ(unlink(target_.c_str()), 0);
      EXPECT_EQ(mkfifo(target_.c_str(), 0644), 0);
    }
    if (fault_ == fault::fifo_writing && writer_ < 0) {
      writer_ = open(target_.c_str(), O_RDWR | O_CLOEXEC);
      EXPECT_GE(writer_, 0);
    }
  }
  // The file faults strike after every read of the target, so that the
  // file keeps changing while it is read, as it would under a writer that
  // is not done with it: no way of reading it may end with a whole version.
  void after_read() {
    const bool first = !target_read_;
    target_read_ = true;
    if (fault_ == fault::shrink) {
      struct stat st;
      EXPECT_EQ(stat(target_.c_str(), &st), 0);
      EXPECT_EQ(truncate(target_.c_str(), st.st_size / 2), 0);
    }
    if (fault_ == fault::grow) {
      std::FILE* f = std::fopen(target_.c_str(), "ab");
      EXPECT_NE(f, nullptr);
      if (f != nullptr) {
        std::fputs("more", f);
        std::fclose(f);
      }
    }
    if (fault_ == fault::rewrite || fault_ == fault::chmod) {
      // Past the coarse tick of the file system's clock, so that the
      // times show the change.
      usleep(30000);
    }
    if (fault_ == fault::rewrite) {
      std::FILE* f = std::fopen(target_.c_str(), "r+b");
      EXPECT_NE(f, nullptr);
      if (f != nullptr) {
        std::fputs("new", f);
        std::fclose(f);
      }
    }
    if (fault_ == fault::chmod) {
      EXPECT_EQ(::chmod(target_.c_str(), 0600), 0);
    }
    if (first && on_first_read) on_first_read();
  }

  bool create_temporary(const dovavure::archive_target& target, dovavure::output_file* file,
                        dovavure::system_error* error) override {
    return real_.create_temporary(target, file, error);
  }
  bool write_at(const dovavure::output_file& file, std::int64_t offset, const void* data,
                std::size_t count, dovavure::system_error* error) override {
    if (++writes_ == failing_write_ && fault_ == fault::write_error) {
      return fail(ENOSPC, error);
    }
    write_sizes_.push_back(count);
    return real_.write_at(file, offset, data, count, error);
  }
  // One write, of all the spans' bytes.
  bool write_gathered_at(const dovavure::output_file& file, std::int64_t offset,
                         const dovavure::byte_span* spans, std::size_t count,
                         dovavure::system_error* error) override {
    if (++writes_ == failing_write_ && fault_ == fault::write_error) {
      return fail(ENOSPC, error);
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += spans[i].count;
    write_sizes_.push_back(total);
    return real_.write_gathered_at(file, offset, spans, count, error);
  }
  bool commit(const dovavure::output_file& file, const dovavure::archive_target& target,
              dovavure::system_error* error) override {
    if (on_commit) on_commit();
    if (fault_ == fault::commit_error) {
      // As a failed close does: the temporary file goes, the archive stays.
      real_.discard(file);
      return fail(EIO, error);
    }
    return real_.commit(file, target, error);
  }
  void discard(const dovavure::output_file& file) override { real_.discard(file); }

 private:
  bool is_target_name(const char* name) const {
    const std::size_t slash = target_.find_last_of('/');
    return !target_.empty() && target_.compare(slash + 1, std::string::npos, name) == 0;
  }
  bool is_target(file_handle file) const { return target_open_ && file == target_file_; }
  static bool fail(int number, dovavure::system_error* error) {
    *error = dovavure::system_error{number, std::strerror(number)};
    return false;
  }

  file_system& real_;
  fault fault_;
  std::string target_;
  int failing_write_;
  int writes_ = 0;
  std::vector<std::size_t> write_sizes_;
  std::int64_t bytes_read_ = 0;
  bool target_open_ = false;
  bool target_read_ = false;
  file_handle target_file_ = -1;
  int writer_ = -1;  // of the FIFO that took the target's place
};

// A tree of three files; "b.bin" spans two chunks of the copy buffer. Its
// archive takes 5 writes: the header, a.txt and c.txt together (they come
// first in hash order and share the buffer), one per chunk of b.bin, then
// the table in its place after the header.
constexpr int kWritesOfTheTree = 5;
void build_copy_tree(const temp_dir& dir, std::size_t b_size = 300000) {
  dir.write("data/a.txt", "first");
  dir.write("data/b.bin", std::string(b_size, 'b'));
  dir.write("data/c.txt", "last");
}

TEST(InjectedFaultPosixOnly, FailsTheRunAndKeepsThePreviousArchive) {
  const struct {
    const char* what;
    fault f;
    int failing_write;
    const char* err;  // "%s" stands for the path of b.bin, "%a" for the archive's
    // b.bin's size: at 400,000 bytes its last chunk fills the copy buffer and
    // leaves no room for the read that catches growth, so its version is
    // checked after the copy.
    std::size_t b_size = 300000;
  } cases[] = {
      {"vanished", fault::vanish, 0, "dovavure: cannot open %s: No such file or directory"},
      {"became a FIFO", fault::become_fifo, 0, "dovavure: cannot open %s: not a regular file"},
      {"unmeasurable after the copy", fault::version_error, 0,
       "dovavure: cannot read %s: its length cannot be learned (Input/output error)", 400000},
      {"shrank", fault::shrink, 0, "dovavure: %s changed as we read it"},
      {"grew", fault::grow, 0, "dovavure: %s changed as we read it"},
      {"rewritten in place", fault::rewrite, 0, "dovavure: %s changed as we read it"},
      {"permissions changed", fault::chmod, 0, "dovavure: %s changed as we read it"},
      {"read error", fault::read_error, 0, "dovavure: cannot read %s: Input/output error"},
      {"header write", fault::write_error, 1, "dovavure: cannot write %a: No space left on device"},
      {"data write", fault::write_error, 2, "dovavure: cannot write %a: No space left on device"},
      {"last data write", fault::write_error, 4,
       "dovavure: cannot write %a: No space left on device"},
      {"final table write", fault::write_error, kWritesOfTheTree,
       "dovavure: cannot write %a: No space left on device"},
      {"close", fault::commit_error, 0, "dovavure: cannot write %a: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    build_copy_tree(dir, c.b_size);
    dir.write("out.karv", kPrevious);
    const std::string target = dir / "data/b.bin";
    faulty_file_system fs(c.f, target, c.failing_write);

    const captured_run r = run_in_process(fs, dir / "out.karv", dir / "data");

    std::string expected = c.err;
    const std::size_t at = expected.find('%');
    expected.replace(at, 2, expected[at + 1] == 's' ? target : dir / "out.karv");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, expected + "\n");
    EXPECT_EQ(dir.read("out.karv"), kPrevious);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"data", "out.karv"}));
  }
}

// Growth is caught by the last read asking for one byte more, or, when the
// last chunk fills the copy buffer and leaves no room for it, by measuring
// the file again.
TEST(InjectedFaultPosixOnly, GrowthIsCaughtWhereverTheLastChunkEnds) {
  for (const std::size_t size : {std::size_t{300000}, std::size_t{400000}}) {
    SCOPED_TRACE(size);
    temp_dir dir;
    build_copy_tree(dir);
    dir.write("data/b.bin", std::string(size, 'b'));
    dir.write("out.karv", kPrevious);
    const std::string target = dir / "data/b.bin";
    faulty_file_system fs(fault::grow, target);

    const captured_run r = run_in_process(fs, dir / "out.karv", dir / "data");

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dovavure: " + target + " changed as we read it\n");
    EXPECT_EQ(dir.read("out.karv"), kPrevious);
  }
}

// The wrapper itself must not be the fault: without one, the run succeeds.
TEST(InjectedFaultPosixOnly, NoFaultNoFailure) {
  temp_dir dir;
  build_copy_tree(dir);
  faulty_file_system fs(fault::none, dir / "data/b.bin");
  const captured_run r = run_in_process(fs, dir / "out.karv", dir / "data");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs.writes(), kWritesOfTheTree);
  EXPECT_EQ(unpack(dir.read("out.karv")),
            (std::map<std::string, std::string>{
                {"a.txt", "first"}, {"b.bin", std::string(300000, 'b')}, {"c.txt", "last"}}));
}

// Another run that writes the same archive path, inside the tree, puts its
// archive there while this run walks: it is the entry this run replaces, and
// never goes into the archive as a file.
TEST(InjectedFaultPosixOnly, AnArchiveThatAppearsDuringTheWalkIsLeftOut) {
  temp_dir dir;
  build_copy_tree(dir);
  faulty_file_system fs(fault::none, "");
  fs.after_locate = [&] { dir.write("data/out.karv", kPrevious); };

  const captured_run r = run_in_process(fs, dir / "data/out.karv", dir / "data");

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "dovavure: warning: skipping " + dir / "data/out.karv" +
                       ": it is the archive being written\n");
  EXPECT_EQ(unpack(dir.read("data/out.karv")),
            (std::map<std::string, std::string>{
                {"a.txt", "first"}, {"b.bin", std::string(300000, 'b')}, {"c.txt", "last"}}));
}

// The ways the copy goes: one file at a time; in batches, through the
// default batch calls (where the system cannot batch); and in batches
// through io_uring, where the system allows it.
struct copy_way {
  const char* what;
  bool batched;
  dovavure::file_system* real;
  bool measured = false;  // each file measured as it is opened, as on Windows
};

std::vector<copy_way> copy_ways() {
  static const auto portable = dovavure::make_system_file_system(true, false);
  static const auto ring = dovavure::make_system_file_system(true, true);
  std::vector<copy_way> ways = {{"one file at a time", false, portable.get()},
                                {"batched, one call at a time", true, portable.get()},
                                {"batched, measured at open", true, portable.get(), true}};
  if (ring->batches_calls()) ways.push_back({"batched through io_uring", true, ring.get()});
  return ways;
}

// Where the kernel lets a process make an io_uring, the copy batches its
// calls through it, unless the factory's choice turns that off.
TEST(BatchedIoPosixOnly, IsUsedWhereTheSystemAllowsIt) {
  EXPECT_FALSE(dovavure::make_system_file_system(true, false)->batches_calls());
#ifdef DOVAVURE_HAVE_LIBURING
  std::string why;
  if (!system_allows_io_uring(&why)) GTEST_SKIP() << "the system refuses io_uring: " << why;
  EXPECT_TRUE(dovavure::make_system_file_system(true, true)->batches_calls());
  EXPECT_TRUE(dovavure::system_file_system().batches_calls());
#else
  EXPECT_FALSE(dovavure::make_system_file_system(true, true)->batches_calls());
#endif
}

// A process whose seccomp profile refuses io_uring, as some containers'
// do: the file system finds that out by itself and takes the portable way,
// and the program writes the same archive.
TEST(BatchedIoPosixOnly, FallsBackByItselfWhereTheSystemRefusesIt) {
  if (testing_windows_build()) GTEST_SKIP() << "Linux only";
  temp_dir dir;
  build_copy_tree(dir);
  // Batches of files, each opened and read one call at a time beside the
  // copy of the one before.
  for (int i = 0; i < 600; ++i) dir.write("data/many/f" + std::to_string(i), std::to_string(i));
  const tool_result reference = run_tool({"reference.karv", "data"}, run_in(dir));
  ASSERT_EQ(reference.status, 0) << reference.err;
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!refuse_io_uring()) _exit(100);
    if (dovavure::make_system_file_system(true, true)->batches_calls()) _exit(101);
    if (chdir(dir.path().c_str()) != 0) _exit(102);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(DOVAVURE_EXE, DOVAVURE_EXE, "out.karv", "data", static_cast<char*>(nullptr));
    _exit(103);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(dir.read("out.karv"), dir.read("reference.karv"));
}

// io_uring_enter may fail for a while (EINTR, EAGAIN, EBUSY: the call is
// made again) or for good (ENOMEM and the like: the calls go one at a time
// from there on). Either way the run writes the same archive and says
// nothing. strace puts the error in place of the call it names (`when`:
// the n-th call, or every call from the n-th on).
TEST(BatchedIoPosixOnly, ErrorsOfTheRingFallBackAndTheRunSucceeds) {
  if (testing_windows_build()) GTEST_SKIP() << "Linux only";
  if (std::system("strace -o /dev/null true 2>/dev/null") != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  temp_dir dir;
  for (int i = 0; i < 40; ++i)
    dir.write("data/f" + std::to_string(i), std::string(i * 97, 'a' + i % 26));
  dir.write("data/sub/big", std::string(500000, 'b'));
  const tool_result reference = run_tool({"out.karv", "data"}, run_in(dir));
  ASSERT_EQ(reference.status, 0) << reference.err;
  ASSERT_EQ(std::rename((dir / "out.karv").c_str(), (dir / "reference.karv").c_str()), 0);
  // The program's ring is refused in the portable pass: nothing to inject.
  const char* io = std::getenv("DOVAVURE_TEST_IO");
  const bool ring = io == nullptr || std::string(io) != "portable";
  const struct {
    const char* error;
    const char* when;
  } cases[] = {{"EAGAIN", "1"}, {"EAGAIN", "2+"}, {"EBUSY", "2"},  {"EBUSY", "1+"},
               {"EINTR", "3"},  {"EINTR", "1+"},  {"ENOMEM", "1"}, {"ENOMEM", "2"},
               {"ENOMEM", "3"}, {"EINVAL", "2+"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.error) + " at call " + c.when);
    std::remove((dir / "out.karv").c_str());
    std::remove((dir / "trace").c_str());
    tool_options options = run_in(dir);
    options.time_limit = 60;
    // LeakSanitizer cannot run under ptrace: the sanitized build's leak
    // check is left out of these runs.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env = {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                   ":detect_leaks=0"};
    options.tool = "strace -f -o " + dir / "trace" +
                   " -e trace=io_uring_enter -e inject=io_uring_enter:error=" + c.error +
                   ":when=" + c.when + " " + DOVAVURE_EXE;

    const tool_result r = run_tool({"out.karv", "data"}, options);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, reference.out);
    EXPECT_TRUE(dir.exists("out.karv") && dir.read("out.karv") == dir.read("reference.karv"));
    EXPECT_EQ(leftovers(dir, "."), std::vector<std::string>());
    if (ring && dovavure::make_system_file_system(true, true)->batches_calls()) {
      // After one transient error the ring goes on; after any other it is
      // entered no more.
      std::vector<std::string> calls;
      for (const std::string& line : lines(dir.read("trace"))) {
        if (line.find("io_uring_enter(") != std::string::npos) calls.push_back(line);
      }
      const auto failed = std::find_if(calls.begin(), calls.end(), [](const std::string& line) {
        return line.find("(INJECTED)") != std::string::npos;
      });
      ASSERT_NE(failed, calls.end()) << "no call was failed";
      const std::string error = c.error;
      if (std::string(c.when).back() != '+') {
        const bool transient = error == "EAGAIN" || error == "EBUSY" || error == "EINTR";
        EXPECT_EQ(failed + 1 != calls.end(), transient) << dir.read("trace");
      }
    }
  }
}

// Files last changed long enough before the run that their change times
// show they held still are archived from their first read, every way: a
// file alone from the archive writer's buffer, a batch in one gathered
// write, a file larger than its first read from where that read ended:
// each byte read once. The tree is written once, then left alone for longer
// than the file system's clock may lag.
TEST(BatchedIoPosixOnly, FilesThatHeldStillAreArchivedFromTheirFirstRead) {
  temp_dir dir;
  std::map<std::string, std::string> expected;
  std::int64_t total = 0;
  const std::size_t sizes[] = {0,     1,     100,    16383,  16384,  16385,
                               65535, 65536, 199999, 200000, 200001, 450000};
  for (std::size_t i = 0; i < 300; ++i) {
    const std::size_t size = i < std::size(sizes) ? sizes[i] : i * 37;
    std::string content(size, '\0');
    for (std::size_t j = 0; j < size; ++j) content[j] = static_cast<char>(i * 31 + j * 7);
    const std::string name = "f" + std::to_string(i);
    dir.write("data/" + name, content);
    expected[name] = content;
    total += static_cast<std::int64_t>(size);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (const copy_way& way : copy_ways()) {
    SCOPED_TRACE(way.what);
    faulty_file_system fs(fault::none, "", 0, *way.real);
    fs.batched = way.batched;
    fs.measured_opens = way.measured;

    const captured_run r = run_in_process(fs, dir / "out.karv", dir / "data");

    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(unpack(dir.read("out.karv")), expected);
    EXPECT_EQ(fs.bytes_read(), total);
  }
}

// Files out of the page cache: the ring's first reads, made without
// waiting, come back unread, and the files are read again, waiting. The
// archive is the same.
TEST(BatchedIoPosixOnly, FilesOutOfThePageCacheAreReadWhole) {
  const auto ring = dovavure::make_system_file_system(true, true);
  if (!ring->batches_calls()) GTEST_SKIP() << "no io_uring here";
  temp_dir dir;
  for (int i = 0; i < 40; ++i) {
    dir.write("data/f" + std::to_string(i), std::string(i * 997, static_cast<char>('a' + i % 26)));
  }
  dir.write("data/big", std::string(300000, 'b'));
  build_with_dovavure(dir, "reference.karv", "data");
  bool evicted = true;
  for (const std::string& name : dir.list("data")) {
    const int fd = open((dir / ("data/" + name)).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fsync(fd), 0);
    EXPECT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    if (st.st_size > 0) {
      void* map = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
      ASSERT_NE(map, MAP_FAILED);
      unsigned char resident = 0;
      EXPECT_EQ(mincore(map, 1, &resident), 0);
      evicted = evicted && (resident & 1) == 0;
      munmap(map, static_cast<std::size_t>(st.st_size));
    }
    close(fd);
  }
  if (!evicted) GTEST_SKIP() << "this file system keeps the files in memory";

  const captured_run r = run_in_process(*ring, dir / "out.karv", dir / "data");

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("out.karv"), dir.read("reference.karv"));
}

// Batches of small files meet the same faults as files copied one at a
// time, wherever the faulty file falls in its batch, and end the run the
// same way, leaving no file open.
TEST(InjectedFaultPosixOnly, BatchedCopiesCatchTheSameFaults) {
  const struct {
    const char* what;
    fault f;
    const char* err;  // "%s" stands for the path of the faulty file
  } cases[] = {
      {"vanished", fault::vanish, "dovavure: cannot open %s: No such file or directory"},
      {"became a FIFO", fault::become_fifo, "dovavure: cannot open %s: not a regular file"},
      {"became a FIFO with a writer", fault::fifo_writing,
       "dovavure: cannot open %s: not a regular file"},
      {"shrank", fault::shrink, "dovavure: %s changed as we read it"},
      {"grew", fault::grow, "dovavure: %s changed as we read it"},
      {"rewritten in place", fault::rewrite, "dovavure: %s changed as we read it"},
      {"permissions changed", fault::chmod, "dovavure: %s changed as we read it"},
      {"read error", fault::read_error, "dovavure: cannot read %s: Input/output error"},
      {"unmeasurable after the copy", fault::version_error,
       "dovavure: cannot read %s: its length cannot be learned (Input/output error)"},
  };
  for (const copy_way& way : copy_ways()) {
    for (const auto& c : cases) {
      const bool reaches = !way.real->batches_calls() || c.f != fault::read_error;
      if (!reaches) continue;
      // The faulty file first, in the middle and last of the table's files.
      for (const char* faulty : {"f3", "f17", "f29"}) {
        SCOPED_TRACE(std::string(way.what) + ", " + c.what + ", " + faulty);
        temp_dir dir;
        for (int i = 0; i < 30; ++i) {
          dir.write("data/f" + std::to_string(i), std::string(100 + i * 37, 'a' + i % 26));
        }
        dir.write("out.karv", kPrevious);
        const std::string target = dir / (std::string("data/") + faulty);
        faulty_file_system fs(c.f, target, 0, *way.real);
        fs.batched = way.batched;
        fs.measured_opens = way.measured;
        const int descriptors = static_cast<int>(
            std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));

        const captured_run r = run_in_process(fs, dir / "out.karv", dir / "data");

        std::string expected = c.err;
        expected.replace(expected.find("%s"), 2, target);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, expected + "\n");
        EXPECT_EQ(last_line(r.out), std::string("Saving ") + faulty);
        EXPECT_EQ(dir.read("out.karv"), kPrevious);
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"data", "out.karv"}));
        // The FIFO's writer stays open until the wrapper goes.
        const int writers = c.f == fault::fifo_writing ? 1 : 0;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}),
                  descriptors + writers)
            << "descriptors left open";
      }
    }
  }
}

// Once a file fails the copy, the later files are still opened, not read,
// so that every file that cannot be opened is reported in the one run; the
// files between them open and say nothing. A failed write of the archive
// ends the copy at once: the trouble is not in the tree.
TEST(InjectedFaultPosixOnly, EveryFileThatCannotBeOpenedIsReported) {
  const struct {
    const char* what;
    fault f;
    int failing_write;
    std::size_t size;  // of each of the 30 files
  } scenarios[] = {
      // The table's 6th file shrinks as it is read.
      {"a file changed", fault::shrink, 0, 100},
      // 20 files fill the copy buffer: the write fails at the 21st.
      {"the archive cannot be written", fault::write_error, 2, 10000},
  };
  for (const copy_way& way : copy_ways()) {
    for (const auto& c : scenarios) {
      SCOPED_TRACE(std::string(way.what) + ", " + c.what);
      temp_dir dir;
      for (int i = 0; i < 30; ++i) {
        dir.write("data/f" + std::to_string(i), std::string(c.size + i, 'x'));
      }
      ASSERT_EQ(run_tool({"reference.karv", "data"}, run_in(dir)).status, 0);
      std::vector<karv_entry> order;
      ASSERT_EQ(read_karv(dir.read("reference.karv"), &order), "");
      ASSERT_EQ(order.size(), 30u);
      dir.write("out.karv", kPrevious);
      const std::string target = dir / ("data/" + order[5].name);
      faulty_file_system fs(c.f, target, c.failing_write, *way.real);
      fs.batched = way.batched;
      fs.measured_opens = way.measured;
      std::vector<std::string> expected;
      if (c.f == fault::shrink) {
        expected.push_back("dovavure: " + target + " changed as we read it");
      } else {
        expected.push_back("dovavure: cannot write " + dir / "out.karv" +
                           ": No space left on device");
      }
      // Files later in the table become FIFOs once the 6th is read: they
      // are never opened. Where a file fails, the 7th is among them: the
      // first file after that one.
      std::vector<std::size_t> later = {25, 28};
      if (c.f == fault::shrink) later.insert(later.begin(), 6);
      std::vector<std::string> fifos;
      for (const std::size_t k : later) {
        fifos.push_back(dir / ("data/" + order[k].name));
        if (c.f == fault::shrink) {
          expected.push_back("dovavure: cannot open " + fifos.back() + ": not a regular file");
        }
      }
      fs.on_first_read = [&] {
        for (const std::string& fifo : fifos) {
          EXPECT_EQ(unlink(fifo.c_str()), 0);
          EXPECT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        }
      };
      const int descriptors =
          static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));

      const captured_run r = run_in_process(fs, dir / "out.karv", dir / "data");

      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(lines(r.err), expected);
      if (c.f == fault::shrink) {
        EXPECT_EQ(last_line(r.out), "Saving " + order[5].name);
      }
      EXPECT_EQ(dir.read("out.karv"), kPrevious);
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}),
                descriptors)
          << "descriptors left open";
    }
  }
}

// The data of small files gathers in the copy buffer and reaches the archive
// in one write per full buffer; a chunk that would not fit behind the bytes
// held sends them first.
TEST(CopyBufferPosixOnly, FillsToTheLastByteAndNoFurther) {
  const struct {
    const char* what;
    std::vector<std::size_t> sizes;        // of the files, in table order
    std::vector<std::size_t> data_writes;  // the writes between the header and the table
  } cases[] = {
      {"filled exactly", {120000, 80000, 1}, {200000, 1}},
      {"one byte over", {120000, 80001}, {120000, 80001}},
      {"empty files beside a full chunk", {0, 200000, 0, 5}, {200000, 5}},
      {"a file of two chunks, then a small one", {200001, 7}, {200000, 1 + 7}},
      {"a file of exactly two chunks", {400000, 3}, {200000, 200000, 3}},
  };
  for (const copy_way& way : copy_ways()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way.what) + ", " + c.what);
      // Names in table order: sorted by their hash.
      std::vector<std::string> names;
      for (std::size_t i = 0; i < c.sizes.size(); ++i) names.push_back("f" + std::to_string(i));
      std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return karv_hash(a) < karv_hash(b);
      });
      temp_dir dir;
      std::map<std::string, std::string> expected;
      for (std::size_t i = 0; i < names.size(); ++i) {
        std::string content(c.sizes[i], '\0');
        for (std::size_t j = 0; j < content.size(); ++j) content[j] = static_cast<char>(i * 31 + j);
        dir.write("data/" + names[i], content);
        expected[names[i]] = content;
      }
      faulty_file_system fs(fault::none, "", 0, *way.real);
      fs.batched = way.batched;
      fs.measured_opens = way.measured;

      const captured_run r = run_in_process(fs, dir / "out.karv", dir / "data");

      ASSERT_EQ(r.status, 0) << r.err;
      // The header, the data, then the table in its place: an entry is 272 bytes.
      std::vector<std::size_t> writes = {16};
      writes.insert(writes.end(), c.data_writes.begin(), c.data_writes.end());
      writes.push_back(names.size() * 272);
      EXPECT_EQ(fs.write_sizes(), writes);
      EXPECT_EQ(unpack(dir.read("out.karv")), expected);
    }
  }
}

// Files are opened relative to a descriptor of their directory. When those
// descriptors take the last ones the process may have, they are given back
// and the run goes on.
TEST(OpeningFilesPosixOnly, DirectoryDescriptorsMakeWayForFiles) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks need descriptors (UBSan tests whether memory
  // is readable through a pipe) and misreport when none are left; the test
  // runs under valgrind instead, where it is clean.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  temp_dir dir;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "d" + std::to_string(i) + "/f.txt";
    dir.write("data/" + name, "file " + std::to_string(i));
    expected["d" + std::to_string(i) + "\\f.txt"] = "file " + std::to_string(i);
  }
  // New descriptors take the lowest free numbers below the limit: leave room
  // for the two captured streams, the listing of one directory, the
  // temporary archive, one source file and a few directories, fewer than 40.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  int free_numbers = 0, fd = 0;
  for (; free_numbers < 8 && static_cast<rlim_t>(fd) < old_limit.rlim_cur; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) ++free_numbers;
  }
  ASSERT_EQ(free_numbers, 8);
  struct rlimit limit = old_limit;
  limit.rlim_cur = static_cast<rlim_t>(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  faulty_file_system fs(fault::none, "");
  const captured_run r = run_in_process(fs, dir / "out.karv", dir / "data");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);

  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(unpack(dir.read("out.karv")), expected);
}

// The walk takes an entry's kind from the listing where the listing tells
// it, and describes links, and entries of a file system that does not tell
// (DT_UNKNOWN), by a call of their own: such a file system must not make
// every file "not a regular file".
TEST(ListingPosixOnly, TellsKindsOnlyWhereItKnowsThem) {
  const struct {
    unsigned char type;
    bool told;
    dovavure::node_kind kind;
  } cases[] = {
      {DT_REG, true, dovavure::node_kind::regular},
      {DT_DIR, true, dovavure::node_kind::directory},
      {DT_FIFO, true, dovavure::node_kind::other},
      {DT_SOCK, true, dovavure::node_kind::other},
      {DT_CHR, true, dovavure::node_kind::other},
      {DT_BLK, true, dovavure::node_kind::other},
      {DT_LNK, false, dovavure::node_kind::unreadable},
      {DT_UNKNOWN, false, dovavure::node_kind::unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    dovavure::node_kind kind = dovavure::node_kind::unreadable;
    EXPECT_EQ(dovavure::kind_from_listing(c.type, &kind), c.told);
    EXPECT_EQ(kind, c.kind);
  }
}

// The copy keeps a handle on each directory it may need, so that a batch of
// files from many directories opens in one go: the program raises its soft
// limit of descriptors to the hard one, and keeps as many handles as that
// leaves beside a batch of files and what the run always holds.
TEST(DescriptorLimitPosixOnly, IsRaisedForTheDirectoryHandles) {
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1024) {
    GTEST_SKIP() << "a hard limit of " << limit.rlim_max << " descriptors";
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit low = limit;
    low.rlim_cur = 512;
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(100);
    // The handles, a whole batch of files and the few that the run holds
    // besides fit below the limit.
    const std::size_t held = dovavure::make_system_file_system(true)->directory_handles();
    if (held < 64 || held + 256 + 8 > 512) _exit(101);
    dovavure::prepare_process();
    struct rlimit raised;
    if (getrlimit(RLIMIT_NOFILE, &raised) != 0 || raised.rlim_cur != limit.rlim_max) _exit(102);
    const std::size_t more = dovavure::make_system_file_system(true)->directory_handles();
    if (raised.rlim_cur == RLIM_INFINITY || raised.rlim_cur >= 4 * 65536) {
      if (more != 65536) _exit(103);
    } else if (more <= held || more + 256 + 8 > raised.rlim_cur) {
      _exit(104);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A signal in the middle of the copy ends the run as the signal would, and
// takes the temporary file with it. The run goes on in a child process that
// is set up as the program's main sets itself up.
TEST(InterruptedPosixOnly, LeavesThePreviousArchiveAndNoTemporaryFile) {
  const struct {
    int sig;
    bool unnamed;  // the archive is written to a file without a name
  } cases[] = {
      // Nothing can leave a file without a name behind, not even SIGKILL.
      {SIGINT, true},
      {SIGKILL, true},
      // A named temporary file goes with every signal that can be caught.
      {SIGINT, false},
      {SIGQUIT, false},
      {SIGTERM, false},
      {SIGHUP, false},
      {SIGUSR1, false},
      {SIGALRM, false},
  };
  for (const auto& c : cases) {
    for (const bool previous : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.unnamed ? ", unnamed" : ", named") +
                   (previous ? ", over a previous archive" : ""));
      temp_dir dir;
      build_copy_tree(dir);
      if (previous) dir.write("out.karv", kPrevious);
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      std::fflush(nullptr);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(ready[0]);
        // SIGQUIT would leave a core file.
        const struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        dovavure::prepare_process();
        const auto real = dovavure::make_system_file_system(c.unnamed);
        faulty_file_system fs(fault::none, dir / "data/b.bin", 0, *real);
        fs.on_first_read = [&] {
          if (::write(ready[1], "r", 1) != 1) _exit(101);
          for (;;) pause();
        };
        std::FILE* null = std::fopen("/dev/null", "w");
        const std::string archive = dir / "out.karv", source = dir / "data";
        const char* argv[] = {"dovavure", archive.c_str(), source.c_str()};
        _exit(dovavure::run(3, argv, fs, null, null) == 0 ? 102 : 103);
      }
      close(ready[1]);
      char byte = 0;
      const bool copying = ::read(ready[0], &byte, 1) == 1;
      close(ready[0]);
      // The run is in the middle of the copy, with its temporary file.
      EXPECT_TRUE(copying);
      EXPECT_EQ(leftovers(dir, ".").size(), c.unnamed ? 0u : 1u);
      kill(pid, c.sig);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);

      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "status " << status;
      if (previous) {
        EXPECT_EQ(dir.read("out.karv"), kPrevious);
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"data", "out.karv"}));
      } else {
        EXPECT_EQ(dir.list(), std::vector<std::string>{"data"});
      }
    }
  }
}

// A signal that comes while the archive is moved into place waits for the
// outcome, and the exit status agrees with the archive's path: once the
// archive is in place, the run has succeeded (status 0, and a line that
// says so, in the program's own name); when the move fails, the previous
// archive stays and the signal ends the run. A signal that reports a fault
// of the program is never taken for success. dovavure and karv pack alike.
TEST(InterruptedPosixOnly, ASignalDuringTheMoveIntoPlaceAgreesWithTheArchive) {
  const struct {
    int sig;
    fault f;
  } cases[] = {
      {SIGTERM, fault::none},         {SIGHUP, fault::none},         {SIGINT, fault::none},
      {SIGTERM, fault::commit_error}, {SIGINT, fault::commit_error}, {SIGABRT, fault::none},
  };
  // Each program's run over `fs`, its status; its progress on `out`.
  using run_over = int (*)(dovavure::file_system & fs, const std::string& archive,
                           const std::string& source, std::FILE* out);
  const struct {
    const char* name;
    run_over run;
  } programs[] = {
      {"dovavure",
       [](dovavure::file_system& fs, const std::string& archive, const std::string& source,
          std::FILE* out) {
         const char* argv[] = {"dovavure", archive.c_str(), source.c_str()};
         return dovavure::run(3, argv, fs, out, stderr);
       }},
      {"karv",
       [](dovavure::file_system& fs, const std::string& archive, const std::string& source,
          std::FILE* out) {
         karv::console io(out, stderr);
         karv::pack_options options;
         options.files = &fs;
         return karv::pack(io, archive, source, options);
       }},
  };
  for (const auto& program : programs) {
    for (const auto& c : cases) {
      for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(std::string(program.name) + ", " + strsignal(c.sig) +
                     (c.f == fault::none ? "" : ", move fails") +
                     (unnamed ? ", unnamed" : ", named"));
        temp_dir dir;
        build_copy_tree(dir);
        dir.write("out.karv", kPrevious);
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          const struct rlimit no_core = {0, 0};
          setrlimit(RLIMIT_CORE, &no_core);
          const int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          if (err < 0 || dup2(err, 2) != 2) _exit(100);
          dovavure::prepare_process();
          const auto real = dovavure::make_system_file_system(unnamed);
          faulty_file_system fs(c.f, dir / "data/b.bin", 0, *real);
          fs.on_commit = [&] { kill(getpid(), c.sig); };
          std::FILE* null = std::fopen("/dev/null", "w");
          _exit(program.run(fs, dir / "out.karv", dir / "data", null) == 0 ? 102 : 103);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const std::string err = dir.read("err");
        if (c.f == fault::none && c.sig != SIGABRT) {
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
          EXPECT_EQ(err, std::string(program.name) + ": signal " + std::to_string(c.sig) +
                             " came after " + (dir / "out.karv") +
                             " was written: the archive is in place\n");
        } else {
          EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "status " << status;
          EXPECT_EQ(err.find("came after"), std::string::npos) << err;
        }
        if (c.f == fault::none) {
          EXPECT_NE(dir.read("out.karv"), kPrevious);
          EXPECT_EQ(unpack(dir.read("out.karv")).size(), 3u);
        } else {
          EXPECT_EQ(dir.read("out.karv"), kPrevious);
        }
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"data", "err", "out.karv"}));
      }
    }
  }
}

// A signal that the caller set to be ignored (nohup, say) stays ignored: it
// arrives in the middle of the copy, and the run goes on to a complete
// archive.
TEST(InterruptedPosixOnly, IgnoredSignalsStayIgnored) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    temp_dir dir;
    build_copy_tree(dir);
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      close(go[1]);
      signal(sig, SIG_IGN);
      dovavure::prepare_process();
      faulty_file_system fs(fault::none, dir / "data/b.bin");
      fs.on_first_read = [&] {
        char byte = 0;
        if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &byte, 1) != 1) _exit(101);
      };
      std::FILE* null = std::fopen("/dev/null", "w");
      const std::string archive = dir / "out.karv", source = dir / "data";
      const char* argv[] = {"dovavure", archive.c_str(), source.c_str()};
      _exit(dovavure::run(3, argv, fs, null, null) == 0 ? 0 : 103);
    }
    close(ready[1]);
    close(go[0]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    close(ready[0]);
    kill(pid, sig);
    // The signal is gone (ignored) before the run goes on: a pending one
    // would show only later.
    usleep(20000);
    // A child that the signal ended has no reader left for the pipe.
    const auto old_pipe_action = signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::write(go[1], "g", 1), 1) << "the run ended";
    signal(SIGPIPE, old_pipe_action);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(unpack(dir.read("out.karv")).size(), 3u);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"data", "out.karv"}));
  }
}

// The metadata of a file after its batched read may fail to come, as the
// portable copy's may: the run fails on that file and names the reason.
// strace fails the one fstat that follows the ring's read (newfstatat, as
// glibc makes fstat), found by a first traced run.
TEST(BatchedIoPosixOnly, AFailedStatAfterTheReadFailsTheRun) {
  if (testing_windows_build()) GTEST_SKIP() << "Linux only";
  if (std::system("strace -o /dev/null true 2>/dev/null") != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  temp_dir dir;
  dir.write("data/a", "alpha");
  tool_options options = run_in(dir);
  options.time_limit = 60;
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env = {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0"};
  const std::string trace =
      "strace -f -o " + dir / "trace" + " -e trace=newfstatat,io_uring_enter ";
  options.tool = trace + DOVAVURE_EXE;
  ASSERT_EQ(run_tool({"out.karv", "data"}, options).status, 0);
  // The ring's calls: the open, the read, the close. Where the file system
  // cannot read without waiting (tmpfs), a first read is refused and the
  // file's kind checked before a second one: the stat that measures the
  // file read is the first one after the last read, which is the last
  // entry into the ring but one.
  std::vector<int> enters_before_stat;
  int enters = 0;
  for (const std::string& line : lines(dir.read("trace"))) {
    if (line.find("io_uring_enter(") != std::string::npos) ++enters;
    if (line.find("newfstatat(") != std::string::npos) enters_before_stat.push_back(enters);
  }
  int target = 0;
  for (std::size_t i = 0; i < enters_before_stat.size() && target == 0; ++i) {
    if (enters >= 3 && enters_before_stat[i] == enters - 1) target = static_cast<int>(i) + 1;
  }
  if (target == 0) GTEST_SKIP() << "the ring is not used here";
  std::remove((dir / "out.karv").c_str());
  options.tool =
      trace + "-e inject=newfstatat:error=EIO:when=" + std::to_string(target) + " " + DOVAVURE_EXE;

  const tool_result r = run_tool({"out.karv", "data"}, options);

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "dovavure: cannot read data/a: its length cannot be learned (Input/output error)\n")
      << dir.read("trace");
  EXPECT_FALSE(dir.exists("out.karv"));
  EXPECT_EQ(leftovers(dir, "."), std::vector<std::string>());
}

// ---------------------------------------------------------------------------
// Files that a process holds mapped shared and rewrites through the mapping,
// which stamps neither their modification nor their change time.

// A file of `size` bytes in `dir`, mapped shared and writable by this
// process, the mapping dirtied; unmapped when it goes.
class mapped_file {
 public:
  mapped_file(const std::string& path, std::size_t size) : size_(size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return;
    const std::string zeros(size, '\0');
    std::fwrite(zeros.data(), 1, size, f);
    std::fclose(f);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    EXPECT_NE(map, MAP_FAILED);
    if (map != MAP_FAILED) bytes_ = static_cast<unsigned char*>(map);
  }
  ~mapped_file() {
    if (bytes_ != nullptr) munmap(bytes_, size_);
  }
  unsigned char* bytes() const { return bytes_; }

 private:
  std::size_t size_;
  unsigned char* bytes_ = nullptr;
};

// The system's file system, where the bytes of a mapped file from `from` on
// are written over in the middle of every read that the copy makes through
// read_at, each time with a value of their own: no two reads of the file
// that span them agree. The reads that the ring makes are left whole.
class mapping_writer : public faulty_file_system {
 public:
  mapping_writer(file_system& real, unsigned char* map, std::size_t size, std::size_t from)
      : faulty_file_system(fault::none, "", 0, real),
        real_(real),
        map_(map),
        size_(size),
        from_(from) {}
  void find_shared_mappings(dovavure::shared_mappings* found) override {
    real_.find_shared_mappings(found);
  }
  bool read_at(file_handle file, std::int64_t offset, void* buffer, std::size_t count,
               std::size_t* got, dovavure::system_error* error) override {
    const std::size_t half = count / 2;
    if (half == 0) return faulty_file_system::read_at(file, offset, buffer, count, got, error);
    if (!faulty_file_system::read_at(file, offset, buffer, half, got, error)) return false;
    std::memset(map_ + from_, 'a' + ++round_ % 26, size_ - from_);
    if (*got < half) return true;
    std::size_t more = 0;
    if (!faulty_file_system::read_at(file, offset + static_cast<std::int64_t>(half),
                                     static_cast<unsigned char*>(buffer) + half, count - half,
                                     &more, error)) {
      return false;
    }
    *got += more;
    return true;
  }

 private:
  file_system& real_;
  unsigned char* map_;
  std::size_t size_;
  std::size_t from_;
  int round_ = 0;
};

// A file rewritten through a shared mapping while it is read, its change
// time long past: every way of copying reads it twice whole, and the run
// fails naming it, where a read trusted for its change time would archive
// a mix of versions that the file never held. A large file rewritten only
// past the first part of the copy buffer is caught too.
TEST(MappedFilesPosixOnly, RewrittenAsTheyAreReadFailTheRun) {
  const struct {
    const char* what;
    std::size_t size;
    std::size_t from;  // the first byte rewritten
  } cases[] = {
      {"rewritten whole", 100000, 0},
      {"rewritten past the first part", 450000, 400000},
  };
  temp_dir dir;
  std::vector<std::unique_ptr<mapped_file>> maps;
  for (const auto& c : cases) {
    dir.write(std::string("out-") + c.what + ".karv", kPrevious);
    maps.emplace_back(new mapped_file(dir / c.what, c.size));
    ASSERT_NE(maps.back()->bytes(), nullptr);
    std::memset(maps.back()->bytes(), 'o', c.size);
  }
  // Long enough for the change times to show that the files held still.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The tree: the file alone, so that a first read takes it whole.
    const std::string tree = dir / ("tree" + std::to_string(i));
    dir.make_dir("tree" + std::to_string(i));
    ASSERT_EQ(rename((dir / c.what).c_str(), (tree + "/f").c_str()), 0);
    for (const copy_way& way : copy_ways()) {
      SCOPED_TRACE(std::string(c.what) + ", " + way.what);
      mapping_writer fs(*way.real, maps[i]->bytes(), c.size, c.from);
      fs.batched = way.batched;
      fs.measured_opens = way.measured;
      const std::string archive = dir / (std::string("out-") + c.what + ".karv");

      const captured_run r = run_in_process(fs, archive, tree);

      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "dovavure: " + tree + "/f changed as we read it\n");
      EXPECT_TRUE(read_file(archive) == kPrevious) << "the previous archive replaced";
    }
  }
}

// A child process maps a file shared and rewrites it without a pause, round
// after round, each round writing its number over every word from the first
// on: the file holds, at any moment, the words of one round followed by
// those of the round before. Each run of dovavure fails naming the file, or
// archives such a state (two whole reads that agree show one: the words
// only grow), never a read that met several rounds.
TEST(MappedFilesPosixOnly, ARunArchivesAStateThatTheFileHeldOrFails) {
  constexpr std::size_t kWords = 1 << 18;  // 1 MiB
  temp_dir dir;
  dir.write("data/g", "still");
  mapped_file file(dir / "data/f", kWords * 4);
  ASSERT_NE(file.bytes(), nullptr);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    alarm(120);  // however the test ends
    close(ready[0]);
    volatile std::uint32_t* words = reinterpret_cast<volatile std::uint32_t*>(file.bytes());
    for (std::uint32_t round = 1;; ++round) {
      for (std::size_t i = 0; i < kWords; ++i) words[i] = round;
      if (round == 1) {
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        close(ready[1]);
      }
    }
  }
  struct reaper {
    pid_t pid;
    ~reaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{writer};
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  tool_options options = run_in(dir);
  options.time_limit = 60;
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::remove((dir / "out.karv").c_str());

    const tool_result r = run_tool({"out.karv", "data"}, options);

    if (r.status != 0) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "dovavure: data/f changed as we read it\n");
      EXPECT_FALSE(dir.exists("out.karv"));
      continue;
    }
    const std::map<std::string, std::string> files = unpack(dir.read("out.karv"));
    ASSERT_EQ(files.count("f"), 1u);
    const std::string& bytes = files.at("f");
    ASSERT_EQ(bytes.size(), kWords * 4);
    std::uint32_t first, last, previous;
    std::memcpy(&first, bytes.data(), 4);
    std::memcpy(&last, bytes.data() + bytes.size() - 4, 4);
    previous = first;
    std::size_t rises = 0;
    for (std::size_t i = 0; i < kWords; ++i) {
      std::uint32_t word;
      std::memcpy(&word, bytes.data() + i * 4, 4);
      if (word > previous) ++rises;
      previous = word;
    }
    EXPECT_EQ(rises, 0u) << "words of a later round after those of an earlier one";
    EXPECT_LE(first - last, 1u) << "rounds " << first << " and " << last;
  }
}

}  // namespace
}  // namespace dovavure_test
