// The Linux build and the Windows build must write the same archive, byte
// for byte, from the same tree. This test runs both on one generated tree
// when $DOVAVURE_WINDOWS_TOOL names the Windows one (tools/test-windows sets
// it to the wine loader and dovavure.exe); the Linux one is the built program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "karv_reader.h"
#include "test_support.h"
#include "tree_generator.h"

namespace dovavure_test {
namespace {

TEST(CrossPlatform, LinuxAndWindowsBuildsWriteTheSameArchive) {
  const char* windows_tool = std::getenv("DOVAVURE_WINDOWS_TOOL");
  if (windows_tool == nullptr || *windows_tool == 0) {
    GTEST_SKIP() << "DOVAVURE_WINDOWS_TOOL is not set; tools/test-windows sets it";
  }
  temp_dir dir;
  // Names beyond ASCII reach the two programs as different bytes (UTF-8
  // here, code page 1252 under wine), so the names stay ASCII.
  tree_shape shape;
  shape.files = 80;
  shape.max_depth = 3;
  shape.names = name_bytes::ascii;
  generate_tree(dir, "data", 20240607, shape);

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
  // agrees, but for the "Creating" line, which names each one's archive.
  std::vector<std::string> linux_lines = lines(linux_run.out);
  std::vector<std::string> windows_lines = lines(windows_run.out);
  ASSERT_GT(linux_lines.size(), 50u);
  ASSERT_GT(windows_lines.size(), 50u);
  EXPECT_EQ(linux_lines[1], "Creating linux.karv with contents data\\*.* (recursive)");
  EXPECT_EQ(windows_lines[1], "Creating windows.karv with contents data\\*.* (recursive)");
  linux_lines.erase(linux_lines.begin() + 1);
  windows_lines.erase(windows_lines.begin() + 1);
  EXPECT_EQ(linux_lines, windows_lines);

  const std::string linux_archive = dir.read("linux.karv");
  const std::string windows_archive = dir.read("windows.karv");
  ASSERT_EQ(linux_archive.size(), windows_archive.size());
  if (linux_archive != windows_archive) {
    std::size_t at = 0;
    while (linux_archive[at] == windows_archive[at]) ++at;
    FAIL() << "the archives differ first at byte " << at;
  }
  // The tree held what the comparison is meant to cover.
  std::vector<karv_entry> entries;
  ASSERT_EQ(read_karv(linux_archive, &entries), "");
  std::set<std::int32_t> sizes;
  bool upper = false, deep = false;
  for (const karv_entry& entry : entries) {
    sizes.insert(entry.size);
    upper = upper || std::any_of(entry.name.begin(), entry.name.end(),
                                 [](char c) { return c >= 'A' && c <= 'Z'; });
    deep = deep || std::count(entry.name.begin(), entry.name.end(), '\\') >= 2;
  }
  for (const std::int32_t size : {0, 199999, 200000, 200001})
    EXPECT_EQ(sizes.count(size), 1u) << size;
  EXPECT_TRUE(upper && deep);
}

}  // namespace
}  // namespace dovavure_test
