// karv diff and karv patch on trees in memory, where a read can be made to
// fail part way through a file (a real file reads whole for root).
#include "karv/karv_diff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "in_process.h"
#include "memory_file_system.h"
#include "scratch.h"

namespace dovavure_test {
namespace {

// A file that cannot be read, wherever the comparison or the copy meets
// it, is trouble: diff exits 2 and prints no line for it, patch exits 1
// and writes no patch; the message names the file. Each file is larger
// than the piece that the comparison reads at a time, and equal in both
// trees, so that a read failing part way follows reads that agreed.
TEST(KarvDiffTest, AFileThatCannotBeReadIsTroubleNotADifference) {
  constexpr std::int64_t kSize = 3 << 20;
  const struct {
    const char* command;      // "diff" or "patch"
    const char* failing;      // the file whose reads fail, or "" for none
    std::int64_t failing_at;  // from this byte on
    int status;
  } cases[] = {
      {"diff", "", 0, 0},
      {"diff", "old/big", kSize / 2, 2},
      {"diff", "new/big", kSize / 2, 2},
      {"diff", "new/big", 0, 2},
      {"diff", "old/big", kSize - 1, 2},
      {"patch", "", 0, 0},
      {"patch", "old/big", kSize / 2, 1},
      {"patch", "new/big", kSize / 2, 1},
      {"patch", "new/added", kSize / 2, 1},  // only in new: copied, not compared
  };
  scratch dir("kd");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.failing);
    memory_file_system files;
    files.add_sized_file("old/big", kSize);
    files.add_sized_file("new/big", kSize);
    files.add_file("old/small", "same");
    files.add_file("new/small", "same");
    if (std::string(c.command) == "patch") files.add_sized_file("new/added", kSize);
    if (*c.failing != '\0') files.fail_reads_from(c.failing, c.failing_at);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    if (out == nullptr || err == nullptr) throw std::runtime_error("tmpfile");
    int status = 0;
    {
      karv::console io(out, err);
      status = std::string(c.command) == "diff"
                   ? karv::diff(io, files, "old", "new")
                   : karv::patch(io, files, "old", "new", dir / "p.karv");
    }
    const std::string printed = contents(out);
    const std::string complaints = contents(err);
    EXPECT_EQ(status, c.status) << complaints;
    EXPECT_EQ(printed, "");
    if (*c.failing != '\0') {
      EXPECT_NE(complaints.find(disk(c.failing)), std::string::npos) << complaints;
      EXPECT_NE(complaints.find("Input/output error"), std::string::npos) << complaints;
    }
    if (std::string(c.command) == "patch") {
      EXPECT_EQ(files.has_output(dir / "p.karv"), c.status == 0);
      EXPECT_FALSE(files.temporary_exists());
      EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // the writer's spool is gone
    }
    EXPECT_EQ(files.open_file_count(), 0);
  }
}

}  // namespace
}  // namespace dovavure_test
