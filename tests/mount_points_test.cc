// Mounts placed under mount points, competing with root mounts by the
// first-mount-wins rule; listings that show mount points and the
// directories on their way; archives read through the program's own calls
// (karv_io), with their close called once on every path.
#include <gtest/gtest.h>
#include <karv.h>
#include <karv_search_path.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive_bytes.h"

namespace dovavure_test {

namespace {

// A name looked up, as "file BYTES MOUNT", "directory NAME MOUNT" or
// "none".
std::string served(karv_search_path* path, const char* name) {
  // A miss must report KARV_ERR_NOT_FOUND, or the test fails here. The first entry of the result
  // gives the mount and the spelling as stored.
  karv_listing* found = karv_stat(path, name);
  if (found == nullptr) {
    EXPECT_EQ(karv_last_error_code(), KARV_ERR_NOT_FOUND) << name;
    return "none";
  }
  // Copied before karv_listing_free, which comes before any other use.
  const std::string mount = karv_listing_mount(found, 0);
  const std::string spelled = karv_listing_name(found, 0);
  const bool directory = karv_listing_is_directory(found, 0) != 0;
  karv_listing_free(found);
  if (directory) return "directory " + spelled + " " + mount;
  karv_file* f = karv_file_open(path, name);
  if (f == nullptr) return std::string("cannot open: ") + karv_last_error();
  // The buffer is sized by karv_file_size, so a short read shows as "cannot read" instead of
  // passing.
  std::string bytes(static_cast<std::size_t>(karv_file_size(f)), '\0');
  std::size_t got = 0;
  const int read = karv_file_read(f, 0, &bytes[0], bytes.size(), &got);
  karv_file_close(f);
  if (read != 0 || got != bytes.size()) return std::string("cannot read: ") + karv_last_error();
  return "file " + bytes + " " + mount;
}

// A directory's listing as "name/ mount" and "name mount", in order.
std::vector<std::string> listed(karv_search_path* path, const char* directory) {
  std::vector<std::string> out;
  karv_listing* l = karv_list(path, directory);
  // A failure gives one "error: ..." entry, so the message shows in the test's diff.
  if (l == nullptr) return {std::string("error: ") + karv_last_error()};
  for (std::size_t i = 0; i < karv_listing_count(l); ++i) {
    out.push_back(std::string(karv_listing_name(l, i)) +
                  (karv_listing_is_directory(l, i) ? "/ " : " ") + karv_listing_mount(l, i));
  }
  karv_listing_free(l);
  return out;
}

class mount_points : public ::testing::Test {
 protected:
  // Each test starts from an empty search path, freed in TearDown.
  void SetUp() override {
    path_ = karv_search_path_new();
    ASSERT_NE(path_, nullptr);
  }
  void TearDown() override { karv_search_path_free(path_); }

  // A null or empty point mounts at the root. The ASSERT leaves only this helper, not the calling
  // test.
  void mount(const std::string& bytes, const char* name, const char* point, int where) {
    ASSERT_EQ(karv_mount_memory_at(path_, bytes.data(), bytes.size(), name, point, where), 0)
        << name << ": " << karv_last_error();
  }

  // base_ holds names under dlc\maps itself, so a pack mounted at "dlc" competes with it for
  // dlc/maps/a.dat, while c.dat exists only in dlc_.
  const std::string base_ = build_archive(
      {{"readme.txt", "base-readme"}, {"dlc\\maps\\a.dat", "base-a"}, {"maps\\b.dat", "base-b"}});
  const std::string dlc_ = build_archive({{"maps\\a.dat", "dlc-a"}, {"maps\\c.dat", "dlc-c"}});
  const std::string extra_ = build_archive({{"x.txt", "extra-x"}});
  karv_search_path* path_ = nullptr;
};

TEST_F(mount_points, NamesAreServedAcrossRootAndMountPointMountsInOrder) {
  struct row {
    const char* name;
    const char* base_first;  // base mounted before the pack under dlc
    const char* pack_first;  // the pack under dlc mounted before base
  };
  // a.dat lies in both, so the first mounted serves it; c.dat lies only in the pack. Names match
  // regardless of case, separator and a leading '/', and come back spelled with backslashes.
  // "mods" exists only on the way to the point "mods/Extra", so it is credited to extra. The empty
  // name is the root, with an empty spelling and mount.
  const row rows[] = {
      {"dlc/maps/a.dat", "file base-a base", "file dlc-a dlc.karv"},
      {"dlc/maps/c.dat", "file dlc-c dlc.karv", "file dlc-c dlc.karv"},
      {"DLC\\Maps\\C.DAT", "file dlc-c dlc.karv", "file dlc-c dlc.karv"},
      {"/dlc/maps/c.dat", "file dlc-c dlc.karv", "file dlc-c dlc.karv"},
      {"dlc", "directory dlc base", "directory dlc dlc.karv"},
      {"dlc/maps", "directory dlc\\maps base", "directory dlc\\maps dlc.karv"},
      {"maps/b.dat", "file base-b base", "file base-b base"},
      {"maps/a.dat", "none", "none"},       // the pack's names sit under dlc only
      {"dlc2/maps/c.dat", "none", "none"},  // names that only begin as the point does
      {"dlc2maps/c.dat", "none", "none"},
      {"mods", "directory mods extra", "directory mods extra"},
      {"MODS", "directory mods extra", "directory mods extra"},  // spelled as the point is
      {"MODS/extra", "directory mods\\Extra extra", "directory mods\\Extra extra"},
      {"mods/extra/x.txt", "file extra-x extra", "file extra-x extra"},
      {"mods/other", "none", "none"},
      {"dlc/nothing", "none", "none"},
      {"", "directory  ", "directory  "},
  };
  for (const bool pack_first : {false, true}) {
    // Made anew for each order, since mounts would otherwise pile up.
    karv_search_path_free(path_);
    path_ = karv_search_path_new();
    mount(base_, "base", nullptr, KARV_MOUNT_LAST);
    // "/dlc/" names the same point as "dlc", as the rows show.
    mount(dlc_, "dlc.karv", "/dlc/", pack_first ? KARV_MOUNT_FIRST : KARV_MOUNT_LAST);
    mount(extra_, "extra", "mods/Extra", KARV_MOUNT_LAST);
    for (const row& r : rows) {
      EXPECT_EQ(served(path_, r.name), pack_first ? r.pack_first : r.base_first)
          << r.name << (pack_first ? ", pack first" : ", base first");
    }
  }
}

TEST_F(mount_points, ListingsShowMountPointsAndTheDirectoriesOnTheirWay) {
  mount(base_, "base", "", KARV_MOUNT_LAST);
  mount(dlc_, "dlc.karv", "dlc", KARV_MOUNT_LAST);
  mount(extra_, "extra", "Mods/extra/deep", KARV_MOUNT_LAST);
  mount(extra_, "extra again", "mods/other", KARV_MOUNT_LAST);
  EXPECT_EQ(listed(path_, ""), (std::vector<std::string>{"Mods/ extra", "dlc/ base", "maps/ base",
                                                         "readme.txt base"}));
  // Spelled as the first mount that leads there spells it.
  EXPECT_EQ(listed(path_, "mods"),
            (std::vector<std::string>{"extra/ extra", "other/ extra again"}));
  EXPECT_EQ(listed(path_, "mods/extra"), (std::vector<std::string>{"deep/ extra"}));
  EXPECT_EQ(listed(path_, "mods/extra/deep"), (std::vector<std::string>{"x.txt extra"}));
  EXPECT_EQ(listed(path_, "dlc"), (std::vector<std::string>{"maps/ base"}));
  // a.dat comes from base, mounted first; c.dat exists only in the pack.
  EXPECT_EQ(listed(path_, "dlc/maps"), (std::vector<std::string>{"a.dat base", "c.dat dlc.karv"}));
  // A directory made only by mount points is a directory to lookup, and opening it as a file is an
  // argument error.
  EXPECT_EQ(karv_lookup(path_, "mods/extra", nullptr), KARV_IS_DIRECTORY);
  EXPECT_EQ(karv_file_open(path_, "mods/extra"), nullptr);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT) << karv_last_error();
}

// A file of an earlier mount named as a mount point's component is what
// that name looks up to; the names below it are still the mount's.
TEST_F(mount_points, AnEarlierFileHidesAMountPointsNameButNotWhatIsBelow) {
  // An archive whose one entry is a file named "dlc".
  const std::string files = build_archive({{"dlc", "a file named dlc"}});
  mount(files, "files", nullptr, KARV_MOUNT_LAST);
  mount(dlc_, "dlc.karv", "dlc", KARV_MOUNT_LAST);
  EXPECT_EQ(served(path_, "dlc"), "file a file named dlc files");
  EXPECT_EQ(served(path_, "dlc/maps/c.dat"), "file dlc-c dlc.karv");
  EXPECT_EQ(listed(path_, ""), (std::vector<std::string>{"dlc files"}));
  // The file at "dlc" does not stop the names below the mount point from resolving into the pack.
  EXPECT_EQ(listed(path_, "dlc/maps"),
            (std::vector<std::string>{"a.dat dlc.karv", "c.dat dlc.karv"}));
  // Unmounting the file shows the mount point again.
  ASSERT_EQ(karv_unmount(path_, "files"), 0);
  EXPECT_EQ(served(path_, "dlc"), "directory dlc dlc.karv");
}

TEST_F(mount_points, UnmountingAMountPointRestoresWhatItHid) {
  mount(base_, "base", nullptr, KARV_MOUNT_LAST);
  // KARV_MOUNT_FIRST puts the pack ahead of base, which was mounted earlier.
  mount(dlc_, "dlc.karv", "dlc", KARV_MOUNT_FIRST);
  EXPECT_EQ(served(path_, "dlc/maps/a.dat"), "file dlc-a dlc.karv");
  ASSERT_EQ(karv_unmount(path_, "dlc.karv"), 0) << karv_last_error();
  EXPECT_EQ(served(path_, "dlc/maps/a.dat"), "file base-a base");
  // c.dat existed only in the unmounted pack.
  EXPECT_EQ(served(path_, "dlc/maps/c.dat"), "none");
}

TEST_F(mount_points, AMountPointWithAnEmptyDotOrDotDotComponentIsRefused) {
  // As C strings, "a\\\\b" is a\\b, whose two separators enclose an empty component. Each refusal
  // must leave the search path without mounts.
  for (const char* point : {"a//b", "./x", "x/..", "a/./b", "a\\\\b", "..", "."}) {
    EXPECT_EQ(
        karv_mount_memory_at(path_, dlc_.data(), dlc_.size(), "dlc.karv", point, KARV_MOUNT_LAST),
        -1)
        << point;
    EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT) << point << ": " << karv_last_error();
    EXPECT_NE(std::string(karv_last_error()).find("mount point"), std::string::npos)
        << karv_last_error();
    EXPECT_EQ(karv_mount_count(path_), 0u) << point;
  }
  // The root, given every way.
  for (const char* point : {"", "/", "\\\\", static_cast<const char*>(nullptr)}) {
    ASSERT_EQ(
        karv_mount_memory_at(path_, dlc_.data(), dlc_.size(), "dlc.karv", point, KARV_MOUNT_LAST),
        0)
        << karv_last_error();
    EXPECT_EQ(served(path_, "maps/c.dat"), "file dlc-c dlc.karv");
    ASSERT_EQ(karv_unmount(path_, "dlc.karv"), 0);
  }
}

// An archive read through callbacks: from memory, counting the reads, failing
// from a chosen offset on, and counting the calls of close.
struct stream_state {
  // The archive served; it must outlive the stream.
  const std::string* bytes = nullptr;
  // Reads whose requested range ends past this offset fail.
  std::uint64_t fail_from = UINT64_MAX;
  int reads = 0;
  int closes = 0;
};

// Every call counts, even a failing one. With fail_from 100, a read of 16 bytes at offset 90
// fails. A read past the end succeeds with 0 bytes.
int read_stream(void* user, uint64_t offset, void* buffer, size_t count, size_t* got) {
  auto* s = static_cast<stream_state*>(user);
  ++s->reads;
  if (offset + count > s->fail_from) return -1;
  *got = 0;
  if (offset >= s->bytes->size()) return 0;
  *got = std::min<std::size_t>(count, s->bytes->size() - static_cast<std::size_t>(offset));
  std::memcpy(buffer, s->bytes->data() + offset, *got);
  return 0;
}

void close_stream(void* user) { ++static_cast<stream_state*>(user)->closes; }

// The karv_io carries a pointer to `s`, so `s` must outlive every use, including the close.
karv_io io_of(stream_state* s) {
  return karv_io{s, read_stream, static_cast<uint64_t>(s->bytes->size()), close_stream};
}

TEST_F(mount_points, AnArchiveIsReadThroughTheProgramsOwnCalls) {
  stream_state s;
  s.bytes = &dlc_;
  const karv_io io = io_of(&s);
  karv_reader* archive = karv_open_io(&io);
  ASSERT_NE(archive, nullptr) << karv_last_error();
  const std::size_t i = karv_find(archive, "MAPS/C.DAT");
  ASSERT_NE(i, KARV_NOT_FOUND);
  char buffer[16] = {};
  ASSERT_EQ(karv_read_all(archive, i, buffer, sizeof buffer), 0) << karv_last_error();
  EXPECT_STREQ(buffer, "dlc-c");
  EXPECT_GE(s.reads, 2);
  // Nothing closes the stream until karv_close.
  EXPECT_EQ(s.closes, 0);
  karv_close(archive);
  EXPECT_EQ(s.closes, 1);

  // The C++ classes over the same calls, under a mount point.
  stream_state t;
  t.bytes = &extra_;
  {
    // The search path closes its streams when it is destroyed at the end of this block; the last
    // argument mounts the archive under "mods".
    karv::search_path path;
    std::string error;
    ASSERT_TRUE(path.mount_io(io_of(&t), "extra", karv::mount_at::last, &error, nullptr, "mods"))
        << error;
    karv::file f;
    std::string bytes;
    ASSERT_TRUE(path.open("mods/x.txt", &f, &error)) << error;
    ASSERT_TRUE(f.read_all(&bytes, &error)) << error;
    EXPECT_EQ(bytes, "extra-x");
    EXPECT_EQ(f.mount(), "extra");
  }
  EXPECT_EQ(t.closes, 1);
}

TEST_F(mount_points, AFailedReadOfTheStreamIsAnIoErrorNamingTheOffset) {
  // In the table: the open fails.
  stream_state s;
  s.bytes = &dlc_;
  // The failed read began at offset 16, as the message must say; a failed open still closes the
  // stream once.
  s.fail_from = 100;
  const karv_io io = io_of(&s);
  EXPECT_EQ(karv_open_io(&io), nullptr);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_IO) << karv_last_error();
  EXPECT_EQ(karv_last_errno(), EIO);
  EXPECT_NE(std::string(karv_last_error()).find("stream"), std::string::npos) << karv_last_error();
  EXPECT_NE(std::string(karv_last_error()).find("offset 16"), std::string::npos)
      << karv_last_error();
  EXPECT_EQ(s.closes, 1);

  // In a file's data: its read fails, through a mount as well.
  stream_state t;
  t.bytes = &dlc_;
  // Only a read that reaches the archive's last byte fails. The mount itself succeeds, and the
  // test requires only that one of the two files' reads fail, not which.
  t.fail_from = dlc_.size() - 1;
  const karv_io tail = io_of(&t);
  ASSERT_EQ(karv_mount_io_at(path_, &tail, "tail", "dlc", KARV_MOUNT_LAST), 0) << karv_last_error();
  char buffer[16];
  std::size_t got = 0;
  bool one_failed = false;
  for (const char* name : {"dlc/maps/a.dat", "dlc/maps/c.dat"}) {
    karv_file* f = karv_file_open(path_, name);
    ASSERT_NE(f, nullptr) << karv_last_error();
    if (karv_file_read(f, 0, buffer, sizeof buffer, &got) != 0) {
      one_failed = true;
      EXPECT_EQ(karv_last_error_code(), KARV_ERR_IO) << karv_last_error();
      EXPECT_NE(std::string(karv_last_error()).find("tail"), std::string::npos)
          << karv_last_error();
      EXPECT_NE(std::string(karv_last_error()).find("offset "), std::string::npos)
          << karv_last_error();
    }
    karv_file_close(f);
  }
  EXPECT_TRUE(one_failed);
  // The stream's state lives in this test: done with it before it goes.
  ASSERT_EQ(karv_unmount(path_, "tail"), 0);
  EXPECT_EQ(t.closes, 1);
}

TEST_F(mount_points, CloseIsCalledOnceOnEveryPath) {
  const std::string broken = "not an archive at all";
  struct row {
    const char* what;
    const std::string* bytes;
    // Does what the row says; returns after the stream should be closed.
    void (*run)(karv_search_path* path, const karv_io& io);
  };
  const row rows[] = {
      {"a failed open", &broken,
       [](karv_search_path*, const karv_io& io) { EXPECT_EQ(karv_open_io(&io), nullptr); }},
      {"a failed mount: not an archive", &broken,
       [](karv_search_path* path, const karv_io& io) {
         EXPECT_EQ(karv_mount_io_at(path, &io, "s", nullptr, KARV_MOUNT_LAST), -1);
       }},
      {"a failed mount: the name is mounted", &dlc_,
       [](karv_search_path* path, const karv_io& io) {
         // "taken" was mounted before the rows ran, so this mount fails on the name.
         EXPECT_EQ(karv_mount_io_at(path, &io, "taken", nullptr, KARV_MOUNT_LAST), -1);
       }},
      {"a failed mount: a bad mount point", &dlc_,
       [](karv_search_path* path, const karv_io& io) {
         EXPECT_EQ(karv_mount_io_at(path, &io, "s", "a/../b", KARV_MOUNT_LAST), -1);
       }},
      {"a failed mount: a bad position", &dlc_,
       [](karv_search_path* path, const karv_io& io) {
         // 9 is refused as a position.
         EXPECT_EQ(karv_mount_io_at(path, &io, "s", nullptr, 9), -1);
       }},
      {"a failed mount: no name", &dlc_,
       [](karv_search_path* path, const karv_io& io) {
         EXPECT_EQ(karv_mount_io_at(path, &io, nullptr, nullptr, KARV_MOUNT_LAST), -1);
       }},
      {"an unmount without open files", &dlc_,
       [](karv_search_path* path, const karv_io& io) {
         ASSERT_EQ(karv_mount_io_at(path, &io, "s", "dlc", KARV_MOUNT_LAST), 0);
         ASSERT_EQ(karv_unmount(path, "s"), 0);
       }},
      {"the search path freed", &dlc_,
       [](karv_search_path*, const karv_io& io) {
         karv_search_path* own = karv_search_path_new();
         ASSERT_EQ(karv_mount_io_at(own, &io, "s", nullptr, KARV_MOUNT_LAST), 0);
         karv_search_path_free(own);
       }},
  };
  // Mounts a copy under "taken" for the row that reuses the name.
  const std::string taken = dlc_;
  ASSERT_EQ(karv_mount_memory(path_, taken.data(), taken.size(), "taken", KARV_MOUNT_LAST), 0);
  for (const row& r : rows) {
    // A fresh state for each row, so each row's close count starts at 0.
    stream_state s;
    s.bytes = r.bytes;
    const karv_io io = io_of(&s);
    r.run(path_, io);
    EXPECT_EQ(s.closes, 1) << r.what;
  }

  // An unmount with a file still open: closed when the file is.
  stream_state s;
  s.bytes = &dlc_;
  const karv_io io = io_of(&s);
  ASSERT_EQ(karv_mount_io_at(path_, &io, "s", "dlc", KARV_MOUNT_FIRST), 0);
  karv_file* f = karv_file_open(path_, "dlc/maps/a.dat");
  ASSERT_NE(f, nullptr) << karv_last_error();
  // The open file keeps the stream: the unmount succeeds, but its close waits for the file's.
  ASSERT_EQ(karv_unmount(path_, "s"), 0);
  EXPECT_EQ(s.closes, 0);
  char buffer[8];
  std::size_t got = 0;
  // The read still works after the unmount, through the same stream.
  EXPECT_EQ(karv_file_read(f, 0, buffer, sizeof buffer, &got), 0) << karv_last_error();
  EXPECT_EQ(std::string(buffer, got), "dlc-a");
  karv_file_close(f);
  EXPECT_EQ(s.closes, 1);

  // A stream without read_at is refused, and closed at once.
  stream_state n;
  n.bytes = &dlc_;
  karv_io none = io_of(&n);
  // A stream with no read_at is refused as an argument error, but its close is still called.
  none.read_at = nullptr;
  EXPECT_EQ(karv_open_io(&none), nullptr);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT);
  EXPECT_EQ(n.closes, 1);
  // A null io is refused as well, with nothing there to close.
  EXPECT_EQ(karv_open_io(nullptr), nullptr);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT);
}

}  // namespace

}  // namespace dovavure_test
