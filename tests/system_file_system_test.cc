// The system's file system on real files, on every platform the tests run
// on (Windows under wine too): an open source file's length and version,
// and a version learned again after a change, which is how the copy tells
// that a file changed while it was read.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "platform/file_system.h"

namespace dovavure_test {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes, std::ios::openmode mode) {
  std::ofstream file(path, std::ios::binary | mode);
  file << bytes;
}

class scratch_directory {
 public:
  scratch_directory() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("dovavure-sfs-" + std::to_string(random()));
    fs::create_directory(path_);
  }
  ~scratch_directory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(SourceFileVersions, ShowEveryChangeAfterTheOpen) {
  const std::string original = "the original bytes";
  const struct {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::int64_t size_after;  // -1: unchanged
  } cases[] = {
      {"unchanged", [](const fs::path&) {}, -1},
      {"rewritten at the same length",
       [](const fs::path& p) {
         const auto before = fs::last_write_time(p);
         write_file(p, "THE ORIGINAL BYTES", std::ios::out | std::ios::in);
         // Past any coarse clock of the file system.
         fs::last_write_time(p, before + std::chrono::seconds(2));
       },
       18},
      {"made read-only, its bytes as they were",
       [](const fs::path& p) {
         // Past the coarse tick of the clock that stamps the change.
         std::this_thread::sleep_for(std::chrono::milliseconds(30));
         fs::permissions(p,
                         fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                         fs::perm_options::remove);
       },
       18},
      {"grown", [](const fs::path& p) { write_file(p, "!", std::ios::app); }, 19},
      {"cut", [](const fs::path& p) { fs::resize_file(p, 4); }, 4},
  };
  dovavure::file_system& system = dovavure::system_file_system();
  for (const auto& c : cases) {
    scratch_directory dir;
    write_file(dir.path() / "file.bin", original, std::ios::out);
    dovavure::directory_ptr held;
    dovavure::node_id id;
    std::string error;
    ASSERT_TRUE(system.open_directory(nullptr, dir.path().string(), &held, &id, &error))
        << c.what << ": " << error;
    dovavure::source_file file;
    ASSERT_TRUE(system.open_file(*held, "file.bin", &file, &error)) << c.what << ": " << error;
    EXPECT_EQ(file.version.size, static_cast<std::int64_t>(original.size())) << c.what;

    c.change(dir.path() / "file.bin");
    dovavure::file_version after;
    ASSERT_TRUE(system.version_of(file.handle, &after, &error)) << c.what << ": " << error;
    if (c.size_after < 0) {
      EXPECT_EQ(after, file.version) << c.what;
    } else {
      EXPECT_NE(after, file.version) << c.what;
      EXPECT_EQ(after.size, c.size_after) << c.what;
    }
    system.close_file(file.handle);
    // Deletable again, where a read-only file is not.
    fs::permissions(dir.path() / "file.bin", fs::perms::owner_write, fs::perm_options::add);
  }
}

// Reads in an order that no sequential reader would take: each must start
// at its own offset, whatever the read before it left behind.
TEST(SourceFileReads, TakeTheBytesAtTheirOffset) {
  const std::string bytes = "0123456789abcdef";
  const struct {
    std::int64_t offset;
    std::size_t count;
    std::string expected;  // empty: the end of the file
  } reads[] = {
      {4, 4, "4567"}, {0, 3, "012"},   {15, 1, "f"}, {16, 1, ""},
      {8, 1, "8"},    {12, 9, "cdef"}, {40, 2, ""},  {0, 16, bytes},
  };
  scratch_directory dir;
  write_file(dir.path() / "file.bin", bytes, std::ios::out);
  dovavure::file_system& system = dovavure::system_file_system();
  dovavure::directory_ptr held;
  dovavure::node_id id;
  std::string error;
  ASSERT_TRUE(system.open_directory(nullptr, dir.path().string(), &held, &id, &error)) << error;
  dovavure::source_file file;
  ASSERT_TRUE(system.open_file(*held, "file.bin", &file, &error)) << error;
  for (const auto& r : reads) {
    char buffer[32] = {};
    std::size_t got = 99;
    ASSERT_TRUE(system.read_at(file.handle, r.offset, buffer, r.count, &got, &error)) << error;
    EXPECT_EQ(std::string(buffer, got), r.expected) << "at " << r.offset;
  }
  system.close_file(file.handle);
}

TEST(SourceFileVersions, ADirectoryIsNoSourceFile) {
  scratch_directory dir;
  fs::create_directory(dir.path() / "sub");
  dovavure::file_system& system = dovavure::system_file_system();
  dovavure::directory_ptr held;
  dovavure::node_id id;
  std::string error;
  ASSERT_TRUE(system.open_directory(nullptr, dir.path().string(), &held, &id, &error)) << error;
  dovavure::source_file file;
  EXPECT_FALSE(system.open_file(*held, "sub", &file, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace dovavure_test
