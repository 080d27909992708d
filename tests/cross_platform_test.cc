// The Linux build and the Windows build must write the same archive, byte
// for byte, from the same tree. This test runs both on one generated tree
// when $DOVAVURE_WINDOWS_TOOL names the Windows one (tools/test-windows sets
// it to "wine /path/to/dovavure.exe"); the Linux one is the built program.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace dovavure_test {
namespace {

// A tree of random files and directories, the same from every seed on every
// run: names of mixed case, digits and dots (some leading dots, left out of
// archives), sizes from 0 to past the copy buffer's 200,000 bytes, three
// levels deep. Names stay within what both platforms store alike: ASCII,
// none of Windows' reserved characters, and no two in one directory that
// differ only in case.
class tree_generator {
 public:
  explicit tree_generator(const temp_dir& dir) : dir_(dir) {}

  void fill(const std::string& relative, int depth) {
    std::set<std::string> taken;  // case-folded
    const int files = 3 + pick(6);
    for (int i = 0; i < files; ++i) dir_.write(relative + "/" + fresh_name(&taken), content());
    if (depth == 0) return;
    const int dirs = 1 + pick(3);
    for (int i = 0; i < dirs; ++i) {
      const std::string sub = relative + "/" + fresh_name(&taken);
      dir_.make_dir(sub);
      fill(sub, depth - 1);
    }
  }

 private:
  // The raw generator's output only: the distributions of the standard
  // library may differ between implementations.
  int pick(int n) { return static_cast<int>(random_() % static_cast<std::uint32_t>(n)); }

  std::string fresh_name(std::set<std::string>* taken) {
    static const char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
    for (;;) {
      std::string name;
      if (pick(10) == 0) name += '.';
      const int length = 1 + pick(12);
      for (int i = 0; i < length; ++i) name += kLetters[pick(sizeof kLetters - 1)];
      if (pick(2) == 0) name += pick(2) == 0 ? ".dat" : ".Txt";
      std::string folded = name;
      for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (taken->insert(folded).second) return name;
    }
  }

  std::string content() {
    static const std::size_t kSizes[] = {0, 1, 199999, 200000, 200001, 450017};
    const std::size_t size = pick(4) == 0 ? kSizes[pick(6)] : static_cast<std::size_t>(pick(5000));
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random_() & 0xFF);
    return bytes;
  }

  const temp_dir& dir_;
  std::mt19937 random_{20240607};
};

TEST(CrossPlatform, LinuxAndWindowsBuildsWriteTheSameArchive) {
  const char* windows_tool = std::getenv("DOVAVURE_WINDOWS_TOOL");
  if (windows_tool == nullptr || *windows_tool == 0) {
    GTEST_SKIP() << "DOVAVURE_WINDOWS_TOOL is not set; tools/test-windows sets it";
  }
  temp_dir dir;
  tree_generator(dir).fill("data", 3);

  tool_options options;
  options.cwd = dir.path();
  // The built Linux program, whatever the rest of this run tests.
  options.tool = DOVAVURE_EXE;
  const tool_result linux_run = run_tool({"linux.karv", "data"}, options);
  options.tool = windows_tool;
  const tool_result windows_run = run_tool({"windows.karv", "data"}, options);

  ASSERT_EQ(linux_run.status, 0) << linux_run.err;
  ASSERT_EQ(windows_run.status, 0) << windows_run.err;
  EXPECT_EQ(linux_run.err, "");
  EXPECT_EQ(windows_run.err, "");
  // Both list directories in byte order, so even the order of the lines
  // agrees.
  const std::vector<std::string> linux_lines = lines(linux_run.out);
  EXPECT_GT(linux_lines.size(), 50u);
  EXPECT_EQ(linux_lines, lines(windows_run.out));

  const std::string linux_archive = dir.read("linux.karv");
  const std::string windows_archive = dir.read("windows.karv");
  ASSERT_EQ(linux_archive.size(), windows_archive.size());
  if (linux_archive != windows_archive) {
    std::size_t at = 0;
    while (linux_archive[at] == windows_archive[at]) ++at;
    FAIL() << "the archives differ first at byte " << at;
  }
}

}  // namespace
}  // namespace dovavure_test
