// karv mount: archives that dovavure built, mounted through FUSE and read
// with the tools that read any directory. Where FUSE is missing or refused,
// the cases that need a mount are skipped with the reason; whatever they
// mounted is unmounted, also when they fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive_bytes.h"
#include "test_support.h"

namespace dovavure_test {

namespace {

tool_result run_karv(const temp_dir& dir, const std::vector<std::string>& args,
                     bool unprivileged = false) {
  tool_options options;
  options.cwd = dir.path();
  options.tool = KARV_EXE;
  options.unprivileged = unprivileged;
  options.time_limit = 60;
  return run_tool(args, options);
}

// Whether a file system is mounted at `path` (absolute, without links).
bool is_mounted(const std::string& path) {
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == path) return true;
  }
  return false;
}

std::string shell_quoted(const std::string& path) { return "'" + path + "'"; }

// Why FUSE cannot be used here, or "" when it can be tried.
std::string fuse_missing() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    return std::string("/dev/fuse: ") + std::strerror(errno);
  }
  if (std::system("command -v fusermount3 >/dev/null") != 0) return "no fusermount3";
  return "";
}

// A temporary directory with a mount point in it, "mnt"; whatever is
// mounted there is unmounted when the test ends, however it ends.
class mounted : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.make_dir("mnt");
    point_ = std::filesystem::canonical(dir_ / "mnt").string();
  }
  void TearDown() override {
    if (!is_mounted(point_)) return;
    if (std::system(("fusermount3 -u " + shell_quoted(point_)).c_str()) != 0) {
      std::system(("fusermount3 -u -z " + shell_quoted(point_)).c_str());
    }
    EXPECT_FALSE(is_mounted(point_)) << point_ << " is still mounted";
  }

  // Runs karv mount; false, with the test skipped, where FUSE is missing or
  // refused, or karv was built without it.
  bool mount(const std::vector<std::string>& archives) {
    std::vector<std::string> args = {"mount", point_};
    args.insert(args.end(), archives.begin(), archives.end());
    const tool_result r = run_karv(dir_, args);
    if (r.status == 1 && (r.err.find("FUSE is not available") != std::string::npos ||
                          r.err.find("built without FUSE") != std::string::npos)) {
      skipped_ = r.err;
      return false;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(is_mounted(point_));
    return r.status == 0;
  }

  void unmount() {
    ASSERT_EQ(std::system(("fusermount3 -u " + shell_quoted(point_)).c_str()), 0);
    EXPECT_FALSE(is_mounted(point_));
  }

  temp_dir dir_;
  std::string point_;
  std::string skipped_;
};

#define MOUNT_OR_SKIP(...)                                                           \
  do {                                                                               \
    const std::string missing = fuse_missing();                                      \
    if (!missing.empty()) GTEST_SKIP() << "FUSE cannot be used here: " << missing;   \
    if (!mount(__VA_ARGS__)) {                                                       \
      if (!skipped_.empty()) GTEST_SKIP() << "karv cannot mount here: " << skipped_; \
      return;                                                                        \
    }                                                                                \
  } while (false)

TEST_F(mounted, ShowsTheTreeTheArchiveWasBuiltFrom) {
  dir_.write("tree/a.txt", "alpha\n");
  dir_.write("tree/empty", "");
  dir_.write("tree/data/maps/level1.dat", std::string("\0\1\2\xFF", 4));
  dir_.write("tree/data/big.bin", std::string(700000, 'b') + "end");
  dir_.write("tree/data/deeper/still/deeper/x.txt", "x");
  dir_.write("tree/.hidden", "left out of the archive");
  build_with_dovavure(dir_, "tree.karv", "tree");
  MOUNT_OR_SKIP({"tree.karv"});
  const int diff = std::system(
      ("diff -r --exclude='.*' " + shell_quoted(point_) + " " + shell_quoted(dir_ / "tree"))
          .c_str());
  EXPECT_EQ(diff, 0) << "diff -r between the mount and its tree";
  struct stat st;
  ASSERT_EQ(stat((point_ + "/data/big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 700003);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(stat((point_ + "/data/maps").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(stat((point_ + "/.hidden").c_str(), &st), 0);
  unmount();
}

TEST_F(mounted, TheFirstListedArchiveServesANameThatBothHold) {
  dir_.write("base.karv", build_archive({{"a.txt", "base a"},
                                         {"base-only.txt", "base only"},
                                         {"README", "base readme"},
                                         {"Maps\\one.dat", "base one"}}));
  dir_.write("patch.karv", build_archive({{"a.txt", "patch a"},
                                          {"patch-only.txt", "patch only"},
                                          {"readme", "patch readme"},
                                          {"maps\\two.dat", "patch two"}}));
  MOUNT_OR_SKIP({"patch.karv", "base.karv"});
  // Names differing only in case show once, as the first archive spells them.
  EXPECT_EQ(dir_.list("mnt"), (std::vector<std::string>{"a.txt", "base-only.txt", "maps",
                                                        "patch-only.txt", "readme"}));
  EXPECT_EQ(dir_.list("mnt/maps"), (std::vector<std::string>{"one.dat", "two.dat"}));
  // A backslash is an ordinary character of a name here: "maps\two.dat" is
  // no name of the file system.
  struct stat st;
  EXPECT_NE(stat((point_ + "/maps\\two.dat").c_str(), &st), 0);
  EXPECT_NE(stat((point_ + "/MAPS\\two.dat").c_str(), &st), 0);
  struct row {
    const char* name;
    const char* bytes;
  };
  for (const row& r : {row{"a.txt", "patch a"}, row{"base-only.txt", "base only"},
                       row{"patch-only.txt", "patch only"}, row{"readme", "patch readme"},
                       row{"maps/one.dat", "base one"}, row{"maps/two.dat", "patch two"}}) {
    EXPECT_EQ(read_file(point_ + "/" + r.name), r.bytes) << r.name;
  }
  unmount();
}

// --under places one archive under a path of the tree, with the directories
// on its way; the others stay at the root.
TEST_F(mounted, AnArchiveUnderAPathShowsThere) {
  dir_.write("base.karv", build_archive({{"a.txt", "base a"}, {"dlc\\old.dat", "base old"}}));
  dir_.write("dlc.karv", build_archive({{"maps\\c.dat", "dlc c"}, {"old.dat", "dlc old"}}));
  dir_.write("mod.karv", build_archive({{"m.txt", "mod m"}}));
  // --under holds for the one archive after it: base.karv is at the root.
  MOUNT_OR_SKIP({"--under", "dlc", "dlc.karv", "base.karv", "--under=mods/extra", "mod.karv"});
  EXPECT_EQ(dir_.list("mnt"), (std::vector<std::string>{"a.txt", "dlc", "mods"}));
  EXPECT_EQ(dir_.list("mnt/dlc"), (std::vector<std::string>{"maps", "old.dat"}));
  EXPECT_EQ(dir_.list("mnt/mods"), (std::vector<std::string>{"extra"}));
  EXPECT_EQ(read_file(point_ + "/dlc/maps/c.dat"), "dlc c");
  EXPECT_EQ(read_file(point_ + "/dlc/old.dat"), "dlc old");  // the first listed wins
  EXPECT_EQ(read_file(point_ + "/a.txt"), "base a");
  EXPECT_EQ(read_file(point_ + "/mods/extra/m.txt"), "mod m");
  unmount();
}

TEST_F(mounted, WritesAreRefusedAsOnAReadOnlyFileSystem) {
  dir_.write("one.karv", build_archive({{"a.txt", "a"}, {"dir\\b.txt", "b"}}));
  MOUNT_OR_SKIP({"one.karv"});
  const std::string a = point_ + "/a.txt";
  const std::string fresh = point_ + "/new.txt";
  struct row {
    const char* what;
    int result;
  };
  std::vector<row> rows;
  errno = 0;
  const auto attempt = [&](const char* what, int result) {
    rows.push_back({what, result == -1 && errno == EROFS ? 0 : (result == -1 ? errno : -2)});
    errno = 0;
  };
  attempt("open for writing", open(a.c_str(), O_WRONLY));
  attempt("open for reading and writing", open(a.c_str(), O_RDWR));
  attempt("create", open(fresh.c_str(), O_WRONLY | O_CREAT, 0644));
  attempt("mkdir", mkdir((point_ + "/d").c_str(), 0755));
  attempt("unlink", unlink(a.c_str()));
  attempt("rmdir", rmdir((point_ + "/dir").c_str()));
  attempt("rename", rename(a.c_str(), fresh.c_str()));
  attempt("truncate", truncate(a.c_str(), 0));
  attempt("chmod", chmod(a.c_str(), 0777));
  for (const row& r : rows) {
    EXPECT_EQ(r.result, 0) << r.what << ": "
                           << (r.result == -2 ? "succeeded" : std::strerror(r.result));
  }
  EXPECT_EQ(read_file(a), "a");
  unmount();
}

// Refusals that come before any mount, and where FUSE cannot be used.
TEST(karv_mount, RefusesWhatItCannotMount) {
  temp_dir dir;
  dir.make_dir("mnt");
  dir.write("good.karv", build_archive({{"a.txt", "a"}}));
  dir.write("bad.karv", "not an archive");
  struct row {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const row rows[] = {
      {{"mount"}, 2, "karv: mount takes a mount point and archives"},
      {{"mount", "mnt"}, 2, "karv: mount takes a mount point and archives"},
      {{"mount", "-x", "mnt", "good.karv"}, 2, "karv: unknown option -x for mount"},
      {{"mount", "mnt", "good.karv", "bad.karv"}, 1, "karv: bad.karv: the archive is 14 bytes"},
      {{"mount", "mnt", "missing.karv"}, 1, "karv: cannot open missing.karv"},
      {{"mount", "good.karv", "good.karv"}, 1, "karv: cannot mount on good.karv: not a directory"},
      {{"mount", "nowhere", "good.karv"}, 1, "karv: cannot mount on nowhere: No such file"},
      {{"mount", "--under", "dlc", "mnt", "good.karv"},
       2,
       "karv: --under goes before an archive, not the mount point"},
      {{"mount", "mnt", "good.karv", "--under", "dlc"},
       2,
       "karv: --under dlc is followed by no archive"},
      {{"mount", "mnt", "good.karv", "--under"}, 2, "karv: --under takes a path"},
      {{"mount", "mnt", "--under", "a/../b", "good.karv"}, 1, "karv: mount point a/../b: "},
      // A stream cannot be served: the file system reads an archive at any
      // position, for as long as it is mounted.
      {{"mount", "mnt", "-"}, 1, "karv: cannot mount standard input: "},
      {{"mount", "mnt", "good.karv", "-"}, 1, "karv: cannot mount standard input: "},
  };
  for (const row& r : rows) {
    const tool_result result = run_karv(dir, r.args);
    EXPECT_EQ(result.status, r.status) << r.args.size() << " " << result.err;
    EXPECT_EQ(result.err.rfind(r.message, 0), 0u) << result.err;
    EXPECT_FALSE(is_mounted(dir / "mnt"));
  }
}

TEST(karv_mount, SaysSoWhereFuseCannotBeUsedPosixOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run karv as an unprivileged user";
  struct stat st;
  if (stat("/dev/fuse", &st) == 0 && (st.st_mode & S_IRWXO) != 0) {
    GTEST_SKIP() << "/dev/fuse is open to every user here";
  }
  temp_dir dir;
  dir.make_dir("mnt");
  dir.write("good.karv", build_archive({{"a.txt", "a"}}));
  dir.open_to_all();
  const tool_result r = run_karv(dir, {"mount", "mnt", "good.karv"}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.rfind("karv: cannot mount on mnt: FUSE is not available here", 0) == 0 ||
              r.err.rfind("karv: mount is not available", 0) == 0)
      << r.err;
  EXPECT_FALSE(is_mounted(dir / "mnt"));
}

}  // namespace

}  // namespace dovavure_test
