// A directory mount's files that a process holds mapped shared and
// writable: their bytes change without their times, so that the mount
// cannot tell their new state from the one it mounted.
#include <gtest/gtest.h>
#include <karv_search_path.h>

#ifdef __linux__
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <string>

#include "scratch.h"

namespace dovavure_test {
namespace {

#ifdef __linux__
// A file held mapped shared and writable as the directory is mounted is
// refused when it is opened, even once unmapped; one mapped read-only, or
// privately, is served, and so is a file mapped after the mount (which the
// mount cannot see).
TEST(MappedDirectoryFiles, AreRefusedWhereTheyWereMappedForWritingAtTheMount) {
  scratch disk("dovavure-spm-");
  const char* names[] = {"writable", "read-only", "private", "later"};
  void* maps[4] = {};
  for (int i = 0; i < 4; ++i) disk.write(std::string("tree/") + names[i], std::string(4096, 'x'));
  const auto map = [&](int i, int prot, int flags) {
    const int fd = open((disk / (std::string("tree/") + names[i])).c_str(),
                        (prot & PROT_WRITE) != 0 ? O_RDWR : O_RDONLY);
    ASSERT_GE(fd, 0);
    maps[i] = mmap(nullptr, 4096, prot, flags, fd, 0);
    close(fd);
    ASSERT_NE(maps[i], MAP_FAILED);
  };
  map(0, PROT_READ | PROT_WRITE, MAP_SHARED);
  map(1, PROT_READ, MAP_SHARED);
  map(2, PROT_READ | PROT_WRITE, MAP_PRIVATE);
  karv::search_path path;
  std::string error;
  ASSERT_TRUE(path.mount_directory(disk / "tree", karv::mount_at::first, &error)) << error;
  map(3, PROT_READ | PROT_WRITE, MAP_SHARED);
  munmap(maps[0], 4096);

  karv::file file;
  std::string bytes;
  EXPECT_FALSE(path.open("writable", &file, &error));
  EXPECT_EQ(error, disk / "tree/writable" +
                       ": a process holds it mapped for writing, and may change it unseen");
  for (int i = 1; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(path.open(names[i], &file, &error)) << error;
    ASSERT_TRUE(file.read_all(&bytes, &error)) << error;
    EXPECT_EQ(bytes, std::string(4096, 'x'));
  }
  for (int i = 1; i < 4; ++i) munmap(maps[i], 4096);
}
#endif

}  // namespace
}  // namespace dovavure_test
