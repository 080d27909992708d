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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive/archive_format.h"
#include "driver/build_run.h"
#include "karv_reader.h"
#include "platform/file_system.h"
#include "test_support.h"

namespace dovavure_test {
namespace {

using dovavure::file_handle;
using dovavure::file_system;

const char kPrevious[] = "the previous archive, which a failed run must leave alone";
const char kTempPrefix[] = ".dovavure-";

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  return dovavure::load_u32(reinterpret_cast<const unsigned char*>(bytes.data()) + at);
}

// The files an archive holds, by name. Records a failure when the layout does
// not hold together: every region must lie inside the archive, the regions
// must follow each other in table order and end where the archive ends.
std::map<std::string, std::string> unpack(const std::string& archive) {
  std::map<std::string, std::string> files;
  if (archive.size() < dovavure::kHeaderSize) {
    ADD_FAILURE() << "an archive of " << archive.size() << " bytes";
    return files;
  }
  const std::size_t count = le32(archive, 0);
  std::size_t next = dovavure::kHeaderSize + count * dovavure::kEntrySize;
  if (le32(archive, 4) != 1 || archive.size() < next) {
    ADD_FAILURE() << "a bad header or a cut table";
    return files;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = dovavure::kHeaderSize + i * dovavure::kEntrySize;
    const std::size_t size = le32(archive, entry + dovavure::kEntrySizeOffset);
    const std::size_t offset = le32(archive, entry + dovavure::kEntryOffsetOffset);
    const std::string name = archive.c_str() + entry + dovavure::kEntryNameOffset;
    if (offset != next || offset + size > archive.size()) {
      ADD_FAILURE() << "entry " << i << " (" << name << ") at " << offset << ", expected " << next;
      return files;
    }
    files[name] = archive.substr(offset, size);
    next = offset + size;
  }
  EXPECT_EQ(next, archive.size()) << "bytes after the last file";
  return files;
}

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
      {"a file of 2^31 bytes",
       [](const temp_dir& d) { make_sparse(d, "data/big", 1LL << 31); },
       {"out.karv", "data"},
       {"dovavure: cannot archive data/big: it is larger than " + kTooBig,
        "dovavure: out.karv not written: 1 problem in data"},
       "Creating out.karv with contents data\\*.* (recursive)"},
      {"two files that add up to more than 2^31 bytes",
       [](const temp_dir& d) {
         make_sparse(d, "data/b1", 1100LL << 20);
         make_sparse(d, "data/b2", 1100LL << 20);
       },
       {"out.karv", "data"},
       {"dovavure: the files of data add up to more than " + kTooBig,
        "dovavure: out.karv not written: 1 problem in data"},
       "adding file b2 into KARV"},
      {"one file whose archive would end at byte 2^31",
       // 16 + 272 + size = 2^31: one byte more than an archive can hold.
       [](const temp_dir& d) { make_sparse(d, "data/big", (1LL << 31) - 16 - 272); },
       {"out.karv", "data"},
       {"dovavure: the files of data add up to more than " + kTooBig,
        "dovavure: out.karv not written: 1 problem in data"},
       "adding file big into KARV"},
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
  };
  return cases;
}

// Each case runs twice: where no archive was (none may appear) and over a
// previous archive (it must stay byte for byte).
TEST(FailingRunPosixOnly, ReportsTheProblemAndLeavesTheArchivePathAlone) {
  for (const failure_case& c : failure_cases()) {
    for (const bool previous : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (previous ? ", over a previous archive" : ""));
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
      {"the archive inside the tree, under another spelling and a second name",
       [](const temp_dir& d) {
         d.write("data/a.txt", "a");
         d.write("data/self.karv", kPrevious);
         ASSERT_EQ(link((d / "data/self.karv").c_str(), (d / "data/z.karv").c_str()), 0);
       },
       {"./data/../data/self.karv", "data"},
       {"dovavure: warning: skipping data/self.karv: it is the archive being written",
        "dovavure: warning: skipping data/z.karv: it is the archive being written"},
       {{"a.txt", "a"}}},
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
  EXPECT_EQ(le32(archive, 0), 50000u);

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
  // Enough progress lines to fill the output buffer during the walk and the copy.
  for (int i = 0; i < 300; ++i) {
    dir.write("data/a-file-with-a-longish-name-" + std::to_string(i), std::to_string(i));
  }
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

// ---------------------------------------------------------------------------
// Faults injected into the copy and the writing, through the file system
// interface, with the run in this process.

enum class fault {
  none,
  vanish,         // the file is deleted just before it is opened
  become_fifo,    // a FIFO takes its place just before it is opened
  measure_error,  // its length cannot be learned
  shrink,         // it is cut short after the copy began
  grow,           // it grows after the copy began
  read_error,     // its first read fails
  write_error,    // the n-th write of the archive fails
  seek_error,     // the seek back to the table fails
  close_error,    // closing the archive fails
};

// The system's file system with one fault in it. `target` is the path of
// the source file that the file faults hit.
class faulty_file_system : public file_system {
 public:
  faulty_file_system(fault f, std::string target, int failing_write = 0)
      : fault_(f), target_(std::move(target)), failing_write_(failing_write) {}

  // Called at the first read of the target, after the fault is in place.
  std::function<void()> on_first_read;
  // The writes to the archive so far, and their lengths.
  int writes() const { return writes_; }
  const std::vector<std::size_t>& write_sizes() const { return write_sizes_; }

  bool describe(const std::string& path, dovavure::node_info* info, std::string* error) override {
    return real_.describe(path, info, error);
  }
  bool list_directory(const std::string& path, std::vector<dovavure::dir_item>* items,
                      dovavure::node_id* self, std::string* error) override {
    return real_.list_directory(path, items, self, error);
  }
  bool open_for_reading(const std::string& path, file_handle* file, std::string* error) override {
    const bool target = path == target_;
    if (target && fault_ == fault::vanish) unlink(path.c_str());
    if (target && fault_ == fault::become_fifo) {
      EXPECT_EQ(unlink(path.c_str()), 0);
      EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
    }
    if (!real_.open_for_reading(path, file, error)) return false;
    if (target) {
      target_open_ = true;
      target_file_ = *file;
    }
    return true;
  }
  bool measure(file_handle file, std::int64_t* length, std::string* error) override {
    if (is_target(file) && fault_ == fault::measure_error) return fail("Input/output error", error);
    return real_.measure(file, length, error);
  }
  bool read(file_handle file, void* buffer, std::size_t count, std::size_t* got,
            std::string* error) override {
    if (is_target(file) && !target_read_) {
      target_read_ = true;
      if (fault_ == fault::shrink) {
        EXPECT_EQ(truncate(target_.c_str(), 250000), 0);
      }
      if (fault_ == fault::grow) {
        std::FILE* f = std::fopen(target_.c_str(), "ab");
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
          std::fputs("more", f);
          std::fclose(f);
        }
      }
      if (on_first_read) on_first_read();
      if (fault_ == fault::read_error) return fail("Input/output error", error);
    }
    return real_.read(file, buffer, count, got, error);
  }
  void close_input(file_handle file) override {
    if (is_target(file)) target_open_ = false;
    real_.close_input(file);
  }
  bool create_temporary(const std::string& final_path, file_handle* file, std::string* temp_path,
                        std::string* error) override {
    return real_.create_temporary(final_path, file, temp_path, error);
  }
  bool write(file_handle file, const void* data, std::size_t count, std::string* error) override {
    if (++writes_ == failing_write_ && fault_ == fault::write_error) {
      return fail("No space left on device", error);
    }
    write_sizes_.push_back(count);
    return real_.write(file, data, count, error);
  }
  bool seek(file_handle file, std::int64_t position, std::string* error) override {
    if (fault_ == fault::seek_error) return fail("Illegal seek", error);
    return real_.seek(file, position, error);
  }
  bool commit(file_handle file, const std::string& temp_path, const std::string& final_path,
              std::string* error) override {
    if (fault_ == fault::close_error) {
      // As a failed close does: the temporary file goes, the archive stays.
      real_.discard(file, temp_path);
      return fail("Input/output error", error);
    }
    return real_.commit(file, temp_path, final_path, error);
  }
  void discard(file_handle file, const std::string& temp_path) override {
    real_.discard(file, temp_path);
  }

 private:
  bool is_target(file_handle file) const { return target_open_ && file == target_file_; }
  static bool fail(const char* reason, std::string* error) {
    *error = reason;
    return false;
  }

  file_system& real_ = dovavure::system_file_system();
  fault fault_;
  std::string target_;
  int failing_write_;
  int writes_ = 0;
  std::vector<std::size_t> write_sizes_;
  bool target_open_ = false;
  bool target_read_ = false;
  file_handle target_file_ = -1;
};

struct captured_run {
  int status = -1;
  std::string out, err;
};

std::string contents(std::FILE* f) {
  std::string text;
  std::rewind(f);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

captured_run run_in_process(file_system& fs, const std::string& archive,
                            const std::string& source) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_TRUE(out != nullptr && err != nullptr);
  const char* argv[] = {"dovavure", archive.c_str(), source.c_str()};
  captured_run r;
  r.status = dovavure::run(3, argv, fs, out, err);
  r.out = contents(out);
  r.err = contents(err);
  return r;
}

// A tree of three files; "b.bin" spans two chunks of the copy buffer. Its
// archive takes 6 writes: header, table, a.txt and c.txt together (they come
// first in hash order and share the buffer), one per chunk of b.bin, the
// table again.
constexpr int kWritesOfTheTree = 6;
void build_copy_tree(const temp_dir& dir) {
  dir.write("data/a.txt", "first");
  dir.write("data/b.bin", std::string(300000, 'b'));
  dir.write("data/c.txt", "last");
}

TEST(InjectedFaultPosixOnly, FailsTheRunAndKeepsThePreviousArchive) {
  const struct {
    const char* what;
    fault f;
    int failing_write;
    const char* err;  // "%s" stands for the path of b.bin, "%a" for the archive's
  } cases[] = {
      {"vanished", fault::vanish, 0, "dovavure: cannot open %s: No such file or directory"},
      {"became a FIFO", fault::become_fifo, 0, "dovavure: cannot open %s: not a regular file"},
      {"unmeasurable", fault::measure_error, 0, "dovavure: cannot read %s: Input/output error"},
      {"shrank", fault::shrink, 0, "dovavure: %s changed as we read it"},
      {"grew", fault::grow, 0, "dovavure: %s changed as we read it"},
      {"read error", fault::read_error, 0, "dovavure: cannot read %s: Input/output error"},
      {"header write", fault::write_error, 1, "dovavure: cannot write %a: No space left on device"},
      {"table write", fault::write_error, 2, "dovavure: cannot write %a: No space left on device"},
      {"data write", fault::write_error, 3, "dovavure: cannot write %a: No space left on device"},
      {"final table write", fault::write_error, kWritesOfTheTree,
       "dovavure: cannot write %a: No space left on device"},
      {"seek", fault::seek_error, 0, "dovavure: cannot write %a: Illegal seek"},
      {"close", fault::close_error, 0, "dovavure: cannot write %a: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    build_copy_tree(dir);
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

// The data of small files gathers in the copy buffer and reaches the archive
// in one write per full buffer; a chunk that would not fit behind the bytes
// held sends them first.
TEST(CopyBufferPosixOnly, FillsToTheLastByteAndNoFurther) {
  const struct {
    const char* what;
    std::vector<std::size_t> sizes;        // of the files, in table order
    std::vector<std::size_t> data_writes;  // the writes between the two tables
  } cases[] = {
      {"filled exactly", {120000, 80000, 1}, {200000, 1}},
      {"one byte over", {120000, 80001}, {120000, 80001}},
      {"empty files beside a full chunk", {0, 200000, 0, 5}, {200000, 5}},
      {"a file of two chunks, then a small one", {200001, 7}, {200000, 1 + 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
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
    faulty_file_system fs(fault::none, "");

    const captured_run r = run_in_process(fs, dir / "out.karv", dir / "data");

    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t table = names.size() * dovavure::kEntrySize;
    std::vector<std::size_t> writes = {dovavure::kHeaderSize, table};
    writes.insert(writes.end(), c.data_writes.begin(), c.data_writes.end());
    writes.push_back(table);
    EXPECT_EQ(fs.write_sizes(), writes);
    EXPECT_EQ(unpack(dir.read("out.karv")), expected);
  }
}

// Files are opened relative to a descriptor of their directory. When those
// descriptors take the last ones the process may have, they are given back
// and the run goes on.
TEST(OpeningFilesPosixOnly, DirectoryDescriptorsMakeWayForFiles) {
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

// A signal in the middle of the copy ends the run as the signal would, and
// takes the temporary file with it. The run goes on in a child process that
// is set up as the program's main sets itself up.
TEST(InterruptedPosixOnly, LeavesThePreviousArchiveAndNoTemporaryFile) {
  for (const int sig : {SIGINT, SIGTERM}) {
    for (const bool previous : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (previous ? ", over a previous archive" : ""));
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
        dovavure::prepare_process();
        faulty_file_system fs(fault::none, dir / "data/b.bin");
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
      EXPECT_EQ(leftovers(dir, ".").size(), 1u);
      kill(pid, sig);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);

      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
      if (previous) {
        EXPECT_EQ(dir.read("out.karv"), kPrevious);
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"data", "out.karv"}));
      } else {
        EXPECT_EQ(dir.list(), std::vector<std::string>{"data"});
      }
    }
  }
}

}  // namespace
}  // namespace dovavure_test
