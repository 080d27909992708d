// The C interface's failures, as a program tells them apart: each failing
// call's return value, error code, errno and message, in one table; calls
// that succeed leave the last failure as it was; the failure is the calling
// thread's own; the versions agree.
#include <gtest/gtest.h>
#include <karv.h>
#include <karv_search_path.h>
#include <karv_writer.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "archive_bytes.h"
#include "capi/c_api_error.h"
#include "scratch.h"

namespace dovavure_test {

namespace {

namespace fs = std::filesystem;

// A small world for the calls: an archive on disk and in memory, a search
// path over it and over a directory.
class c_failures : public ::testing::Test {
 protected:
  // Builds an archive of two entries (indexes 0 and 1), writes it to disk with a text file that is
  // no archive and a small tree, opens it by path, then mounts the archive and the "tree"
  // directory at the end. The rows below depend on this: index 2 or 7 is past the archive's end,
  // mount index 2 is past the path's two mounts, and the root listing holds the 3 names that the
  // last row counts.
  void SetUp() override {
    bytes_ = build_archive({{"maps\\level1.dat", "level one"}, {"readme.txt", "hello"}});
    disk_.write("game.karv", bytes_);
    disk_.write("not-an-archive.txt", "plain text, not an archive at all");
    disk_.write("tree/sub/a.txt", "first");
    archive_ = karv_open_file((disk_ / "game.karv").c_str());
    // An ASSERT here ends the test before any row runs, and the streamed karv_last_error() tells
    // why the open failed.
    ASSERT_NE(archive_, nullptr) << karv_last_error();
    path_ = karv_search_path_new();
    ASSERT_NE(path_, nullptr);
    ASSERT_EQ(karv_mount_file(path_, (disk_ / "game.karv").c_str(), KARV_MOUNT_LAST), 0)
        << karv_last_error();
    ASSERT_EQ(karv_mount_directory(path_, (disk_ / "tree").c_str(), KARV_MOUNT_LAST), 0)
        << karv_last_error();
  }
  // karv_close accepts NULL, as the C test's karv_close(NULL) shows, so a SetUp that stopped
  // before the open still tears down.
  void TearDown() override {
    karv_close(archive_);
    karv_search_path_free(path_);
  }

  // Every file of the test lives under this directory, and disk_ / name gives the path of one.
  scratch disk_{"karv-c-errors-"};
  // Kept so that tests can corrupt a copy of the archive or cut the file on disk to a size
  // measured from it.
  std::string bytes_;
  karv_reader* archive_ = nullptr;
  karv_search_path* path_ = nullptr;
};

// Makes the thread's last failure one that no row below gives, so that a
// row whose call forgets to set its own shows.
void plant_a_different_failure() {
  // Two failures, each checked: the first leaves KARV_ERR_ARGUMENT, the second leaves
  // KARV_ERR_FORMAT with errno 0 and its own message. Tests read that last state back as the
  // planted failure. The open's NULL result goes straight to karv_close, which accepts NULL.
  karv_unmount(nullptr, nullptr);
  // An ASSERT inside a void helper returns only from the helper, so the calling test goes on.
  ASSERT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT);
  karv_close(karv_open_memory("not an archive", 14));
  ASSERT_EQ(karv_last_error_code(), KARV_ERR_FORMAT);
}

// Each row pairs a failing call with the code, the errno and a part of the message it must leave.
// The loop then checks all of them, along with the problem list, against the thread's last
// failure.
TEST_F(c_failures, EachFailureHasItsCodeErrnoAndMessage) {
  const std::string missing = disk_ / "no-such.karv";
  const std::string broken = disk_ / "not-an-archive.txt";
  const std::string game = disk_ / "game.karv";
  struct row {
    const char* what;
    std::function<bool()> call;  // true when it returned its failure value
    int code;
    int number;           // karv_last_errno()
    const char* message;  // a part of karv_last_error()
  };
  // "mount one name twice" fails because SetUp already mounted game.karv. "mount broken bytes"
  // names its mount "bytes", and the message begins with that name.
  const row rows[] = {
      {"open a missing file", [&] { return karv_open_file(missing.c_str()) == nullptr; },
       KARV_ERR_IO, ENOENT, "no-such.karv"},
      {"open a file that is no archive", [&] { return karv_open_file(broken.c_str()) == nullptr; },
       KARV_ERR_FORMAT, 0, "not-an-archive.txt: "},
      {"open a directory", [&] { return karv_open_file(disk_.path().c_str()) == nullptr; },
       KARV_ERR_IO, EISDIR, "it is a directory"},
      {"open NULL", [] { return karv_open_file(nullptr) == nullptr; }, KARV_ERR_ARGUMENT, 0,
       "NULL"},
      {"open NULL bytes", [] { return karv_open_memory(nullptr, 16) == nullptr; },
       KARV_ERR_ARGUMENT, 0, "NULL"},
      {"open broken bytes", [] { return karv_open_memory("0123456789abcdef", 16) == nullptr; },
       KARV_ERR_FORMAT, 0, "header"},
      {"find NULL", [&] { return karv_find(archive_, nullptr) == KARV_NOT_FOUND; },
       KARV_ERR_ARGUMENT, 0, "NULL"},
      {"find in NULL", [] { return karv_find(nullptr, "readme.txt") == KARV_NOT_FOUND; },
       KARV_ERR_ARGUMENT, 0, "NULL"},
      {"count of NULL", [] { return karv_entry_count(nullptr) == 0; }, KARV_ERR_ARGUMENT, 0,
       "NULL"},
      {"name of a bad index", [&] { return karv_entry_name(archive_, 2) == nullptr; },
       KARV_ERR_ARGUMENT, 0, "no entry 2"},
      {"size of a bad index", [&] { return karv_entry_size(archive_, 2) == 0; }, KARV_ERR_ARGUMENT,
       0, "no entry 2"},
      {"hash of a bad index", [&] { return karv_entry_hash(archive_, 7) == 0; }, KARV_ERR_ARGUMENT,
       0, "no entry 7"},
      {"offset of a bad index", [&] { return karv_entry_offset(archive_, KARV_NOT_FOUND) == 0; },
       KARV_ERR_ARGUMENT, 0, "no entry"},
      {"read a bad index",
       [&] {
         // The read at index 2 is refused before any byte reaches b.
         char b[4];
         return karv_read(archive_, 2, 0, b, sizeof b, nullptr) == -1;
       },
       KARV_ERR_ARGUMENT, 0, "no entry 2"},
      {"read into a buffer too small",
       [&] {
         // readme.txt holds "hello", 5 bytes, so a 4-byte buffer is one short, and the message
         // names that 4.
         char b[4];
         return karv_read_all(archive_, karv_find(archive_, "readme.txt"), b, sizeof b) == -1;
       },
       KARV_ERR_ARGUMENT, 0, "the buffer holds 4 bytes"},
      {"view an archive opened from a file",
       [&] {
         // data and size stay unset and are never read, since the call must fail.
         const void* data;
         std::size_t size;
         return karv_view(archive_, 0, &data, &size) == -1;
       },
       KARV_ERR_ARGUMENT, 0, "opened from a file"},
      {"hash of NULL", [] { return karv_name_hash(nullptr) == 0; }, KARV_ERR_ARGUMENT, 0, "NULL"},
      {"open a name that no mount holds",
       [&] { return karv_file_open(path_, "maps/level9.dat") == nullptr; }, KARV_ERR_NOT_FOUND, 0,
       "maps/level9.dat"},
      {"open a directory of the search path",
       [&] { return karv_file_open(path_, "maps") == nullptr; }, KARV_ERR_ARGUMENT, 0,
       "it is a directory"},
      {"look up a name that no mount holds",
       [&] { return karv_lookup(path_, "nothing/here", nullptr) == 0; }, KARV_ERR_NOT_FOUND, 0,
       "nothing/here"},
      {"stat a name that no mount holds", [&] { return karv_stat(path_, "nothing") == nullptr; },
       KARV_ERR_NOT_FOUND, 0, "nothing"},
      {"list a directory that no mount holds", [&] { return karv_list(path_, "x/y") == nullptr; },
       KARV_ERR_NOT_FOUND, 0, "x/y"},
      {"list a file", [&] { return karv_list(path_, "readme.txt") == nullptr; }, KARV_ERR_ARGUMENT,
       0, "not a directory"},
      {"mount one name twice",
       [&] { return karv_mount_file(path_, game.c_str(), KARV_MOUNT_FIRST) == -1; },
       KARV_ERR_ARGUMENT, 0, "mounted already"},
      {"mount at a position that is none",
       [&] { return karv_mount_file(path_, game.c_str(), 7) == -1; }, KARV_ERR_ARGUMENT, 0,
       "mount position 7"},
      {"mount a missing archive",
       [&] { return karv_mount_file(path_, missing.c_str(), KARV_MOUNT_LAST) == -1; }, KARV_ERR_IO,
       ENOENT, "no-such.karv"},
      {"mount a broken archive",
       [&] { return karv_mount_file(path_, broken.c_str(), KARV_MOUNT_LAST) == -1; },
       KARV_ERR_FORMAT, 0, "not-an-archive.txt"},
      {"mount broken bytes",
       [&] { return karv_mount_memory(path_, "0123", 4, "bytes", KARV_MOUNT_LAST) == -1; },
       KARV_ERR_FORMAT, 0, "bytes: "},
      {"mount a missing directory",
       [&] { return karv_mount_directory(path_, missing.c_str(), KARV_MOUNT_LAST) == -1; },
       KARV_ERR_IO, EIO, "no-such.karv"},
      {"unmount a name that is not mounted", [&] { return karv_unmount(path_, "other") == -1; },
       KARV_ERR_NOT_FOUND, 0, "other: it is not mounted"},
      {"mount count of NULL", [] { return karv_mount_count(nullptr) == 0; }, KARV_ERR_ARGUMENT, 0,
       "NULL"},
      {"mount name past the end", [&] { return karv_mount_name(path_, 2) == nullptr; },
       KARV_ERR_ARGUMENT, 0, "no mount 2"},
      {"size of a NULL file", [] { return karv_file_size(nullptr) == 0; }, KARV_ERR_ARGUMENT, 0,
       "NULL"},
      // No array holds that many requests: refused, before any is touched,
      // and no exception leaves the call.
      {"read many, more requests than memory holds",
       [&] {
         // Only `one` exists, so the row also shows that the count alone is judged, before the
         // array is read.
         karv_request one{};
         return karv_read_many(archive_, &one, SIZE_MAX / 8) == -1;
       },
       KARV_ERR_ARGUMENT, 0, "requests: more than"},
      {"read many, SIZE_MAX requests",
       [&] {
         // SIZE_MAX itself is the count at which any product of count and request size would
         // overflow size_t, and it gives the same message as SIZE_MAX / 8.
         karv_request one{};
         return karv_read_many(archive_, &one, SIZE_MAX) == -1;
       },
       KARV_ERR_ARGUMENT, 0, "requests: more than"},
      {"a listing's name past the end",
       [&] {
         // An index equal to the listing's count is one past its end. If karv_list itself fails, l
         // is NULL, none stays false and the row reports no failure.
         karv_listing* l = karv_list(path_, "");
         // The failure the row checks is the one karv_listing_name left. It must still stand after
         // karv_listing_free.
         const bool none = l != nullptr && karv_listing_name(l, karv_listing_count(l)) == nullptr;
         karv_listing_free(l);
         return none;
       },
       KARV_ERR_ARGUMENT, 0, "no name 3 (the listing has 3)"},
  };
  // Each row starts from the planted KARV_ERR_FORMAT failure. A call that returns its failure
  // value but sets nothing therefore shows the planted code or message.
  for (const row& r : rows) {
    plant_a_different_failure();
    EXPECT_TRUE(r.call()) << r.what << ": did not fail";
    EXPECT_EQ(karv_last_error_code(), r.code) << r.what << ": " << karv_last_error();
    EXPECT_EQ(karv_last_errno(), r.number) << r.what << ": " << karv_last_error();
    EXPECT_NE(std::string(karv_last_error()).find(r.message), std::string::npos)
        << r.what << ": " << karv_last_error();
    // This stops the loop before karv_last_problem(0) is read from an empty list.
    ASSERT_GE(karv_last_problem_count(), 1u) << r.what;
    EXPECT_STREQ(karv_last_problem(0), karv_last_error()) << r.what;
    // An index equal to the count gives nullptr, so the list has a bounded end.
    EXPECT_EQ(karv_last_problem(karv_last_problem_count()), nullptr) << r.what;
  }
}

// A broken archive's problems are all given, one line each.
TEST_F(c_failures, EveryProblemOfABrokenArchiveIsListed) {
  // The copy gets two nonzero reserved words, one in the header and one in entry 0, so the open
  // breaks two rules at once.
  std::string broken = bytes_;
  put_u32(&broken, 12, 5);                  // the second reserved word of the header
  put_u32(&broken, entry_field(0, 12), 9);  // the first entry's reserved word
  // The count of 2 shows that both broken rules are reported, not only the first. Problem 0 is the
  // message itself, and problem 1 names entry 0.
  EXPECT_EQ(karv_open_memory(broken.data(), broken.size()), nullptr);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_FORMAT);
  ASSERT_EQ(karv_last_problem_count(), 2u) << karv_last_error();
  EXPECT_STREQ(karv_last_problem(0), karv_last_error());
  EXPECT_NE(std::string(karv_last_problem(1)).find("entry 0"), std::string::npos)
      << karv_last_problem(1);
}

// A file of a mounted directory that changed, or an archive cut under its
// reader: KARV_ERR_CHANGED.
TEST_F(c_failures, AChangeAfterTheOpenOrMountIsChanged) {
  // The file is opened before the change, so what was recorded at the open no longer matches the
  // file.
  karv_file* a = karv_file_open(path_, "sub/a.txt");
  ASSERT_NE(a, nullptr) << karv_last_error();
  // "first" holds 5 bytes, and 2 remain after this.
  fs::resize_file(disk_ / "tree/sub/a.txt", 2);
  char buffer[16];
  std::size_t got = 0;
  plant_a_different_failure();
  // The failure is KARV_ERR_CHANGED with errno 0, not an I/O failure, although the read does go to
  // disk.
  EXPECT_EQ(karv_file_read(a, 0, buffer, sizeof buffer, &got), -1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_CHANGED) << karv_last_error();
  EXPECT_EQ(karv_last_errno(), 0);
  karv_file_close(a);
  plant_a_different_failure();
  // A new open after the change fails the same way, so the directory mount still holds what it saw
  // when it was mounted.
  EXPECT_EQ(karv_file_open(path_, "sub/a.txt"), nullptr);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_CHANGED) << karv_last_error();

  // archive_ was opened in SetUp before this cut, so its table still describes the full 3 bytes
  // more.
  fs::resize_file(disk_ / "game.karv", bytes_.size() - 3);
  plant_a_different_failure();
  // Reading readme.txt through that old table then fails with KARV_ERR_CHANGED.
  EXPECT_EQ(karv_read_all(archive_, karv_find(archive_, "readme.txt"), buffer, sizeof buffer), -1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_CHANGED) << karv_last_error();
}

// A directory beyond the format's limits cannot be mounted: a name longer
// than an entry holds.
TEST_F(c_failures, ADirectoryBeyondTheLimitsIsLimit) {
  // The name under the mount is 200 + 1 + 200 + 4 = 405 bytes, as "<part>/<part>.txt".
  const std::string part(200, 'd');
  disk_.write("long/" + part + "/" + part + ".txt", "x");
  plant_a_different_failure();
  // The whole mount is refused with KARV_ERR_LIMIT and errno 0, not only the one file.
  EXPECT_EQ(karv_mount_directory(path_, (disk_ / "long").c_str(), KARV_MOUNT_LAST), -1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_LIMIT) << karv_last_error();
  EXPECT_EQ(karv_last_errno(), 0);
}

#ifndef _WIN32
// A message is one line without terminal controls, whatever bytes the names
// in it hold: a directory mount's file, a mount's name, an archive's path.
TEST_F(c_failures, MessagesHoldNamesEscaped) {
  // The name holds a newline, an escape byte and the byte 0x9B among plain characters.
  const std::string raw = "bad\nname\x1b[2J\x9b.txt";
  disk_.write("odd/" + raw, "first");
  // Mounted first, so that karv_file_open of raw reaches this directory's file.
  ASSERT_EQ(karv_mount_directory(path_, (disk_ / "odd").c_str(), KARV_MOUNT_FIRST), 0)
      << karv_last_error();
  // Shrinking after the mount makes karv_file_open(raw) fail with KARV_ERR_CHANGED, a message that
  // carries raw.
  fs::resize_file(disk_ / ("odd/" + raw), 2);
  // A path under disk_ whose last part is raw, which names no file.
  const std::string missing = disk_ / raw;
  const std::function<bool()> calls[] = {
      [&] { return karv_file_open(path_, raw.c_str()) == nullptr; },
      [&] { return karv_open_file(missing.c_str()) == nullptr; },
      [&] { return karv_mount_file(path_, missing.c_str(), KARV_MOUNT_LAST) == -1; },
      [&] { return karv_unmount(path_, raw.c_str()) == -1; },
      [&] { return karv_list(path_, raw.c_str()) == nullptr; },
  };
  // Every call fails with raw in its message. That message must hold no newline or escape byte,
  // and the newline must appear written as \x0A.
  for (const auto& call : calls) {
    plant_a_different_failure();
    EXPECT_TRUE(call());
    const std::string message = karv_last_error();
    EXPECT_EQ(message.find_first_of("\n\x1b"), std::string::npos) << message;
    EXPECT_NE(message.find("\\x0A"), std::string::npos) << message;
  }
}
#endif

// Calls that succeed, a missing name found by karv_find included, leave the
// last failure as it was.
TEST_F(c_failures, SuccessLeavesTheLastFailure) {
  // The code, message and problem count are saved so that later successes can be checked against
  // them.
  plant_a_different_failure();
  const std::string message = karv_last_error();
  const std::size_t problems = karv_last_problem_count();
  karv_reader* again = karv_open_memory(bytes_.data(), bytes_.size());
  ASSERT_NE(again, nullptr);
  // A name that is not there gives KARV_NOT_FOUND, and that is a success, not a failure.
  EXPECT_EQ(karv_find(again, "no/such/name"), KARV_NOT_FOUND);
  // Capitals and '/' still find the entry stored as "maps\\level1.dat".
  EXPECT_NE(karv_find(again, "MAPS/Level1.dat"), KARV_NOT_FOUND);
  char buffer[16];
  // Entry 0 is either 9 or 5 bytes, so 16 bytes hold it.
  EXPECT_EQ(karv_read_all(again, 0, buffer, sizeof buffer), 0);
  // readme.txt holds "hello", 5 bytes.
  EXPECT_EQ(karv_entry_size(again, karv_find(again, "readme.txt")), 5u);
  karv_close(again);
  uint64_t size = 0;
  EXPECT_EQ(karv_lookup(path_, "sub/a.txt", &size), KARV_IS_FILE);
  karv_file* a = karv_file_open(path_, "sub/a.txt");
  ASSERT_NE(a, nullptr);
  karv_file_close(a);
  // After the successful opens, finds, reads, lookup and close, the planted code, message and
  // count are all unchanged.
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_FORMAT);
  EXPECT_EQ(karv_last_error(), message);
  EXPECT_EQ(karv_last_problem_count(), problems);
}

// Each thread has its own last failure.
TEST_F(c_failures, TheLastFailureIsTheThreadsOwn) {
  // The main thread now holds KARV_ERR_FORMAT.
  plant_a_different_failure();
  const std::string missing = disk_ / "no-such.karv";
  int other_code = KARV_OK;
  int other_errno = 0;
  // A new thread starts with KARV_OK and an empty message, whatever the main thread holds.
  std::thread([&] {
    EXPECT_EQ(karv_last_error_code(), KARV_OK);
    EXPECT_STREQ(karv_last_error(), "");
    EXPECT_EQ(karv_open_file(missing.c_str()), nullptr);
    other_code = karv_last_error_code();
    other_errno = karv_last_errno();
  }).join();
  EXPECT_EQ(other_code, KARV_ERR_IO);
  EXPECT_EQ(other_errno, ENOENT);
  // The other thread's KARV_ERR_IO did not reach the main thread's failure.
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_FORMAT);
}

// The C++ classes' own refusals, made before any C call would fail, set the
// thread's failure too: after an open that failed with KARV_ERR_IO, each
// gives KARV_ERR_ARGUMENT with no errno, the class's message in `error`,
// and changes nothing (a name cut at its NUL is never the one acted on).
TEST_F(c_failures, TheClassesOwnRefusalsSetArgument) {
  using namespace std::string_literals;
  const std::string missing = disk_ / "no-such.karv";
  const std::string game = disk_ / "game.karv";
  karv::search_path path;
  std::string error;
  // One mount named "x". After the loop, mounts() must still be exactly {"x"}, so no refused row
  // changed the path.
  ASSERT_TRUE(path.mount_memory(bytes_.data(), bytes_.size(), "x", karv::mount_at::last, &error))
      << error;
  // A writer never created and a file never opened: each refuses its calls.
  karv::writer unstarted;
  karv::file closed;
  int closes = 0;
  // A stream whose every read fails, and whose close counts its calls in `closes`. Only the
  // mount_io row uses it.
  karv_io io{};
  io.user = &closes;
  io.read_at = [](void*, uint64_t, void*, size_t, size_t*) { return -1; };
  io.size = bytes_.size();
  io.close = [](void* user) { ++*static_cast<int*>(user); };
  struct row {
    const char* what;
    std::function<bool(std::string*)> call;
    const char* error;
  };
  // The s suffix keeps the bytes after each NUL. A name cut at its NUL would become "readme.txt",
  // "maps" or a mounted "x", which the calls could act on.
  const row rows[] = {
      {"add before create", [&](std::string* e) { return unstarted.add("a", "b", e); },
       "no archive is being written: create one first"},
      {"add_file before create", [&](std::string* e) { return unstarted.add_file("a", game, e); },
       "no archive is being written: create one first"},
      {"add_directory before create",
       [&](std::string* e) { return unstarted.add_directory("", disk_.path(), e); },
       "no archive is being written: create one first"},
      {"commit before create", [&](std::string* e) { return unstarted.commit(e); },
       "no archive is being written: create one first"},
      {"read a closed file",
       [&](std::string* e) {
         char b[4];
         return closed.read(0, b, sizeof b, nullptr, e);
       },
       "no file is open"},
      {"read all of a closed file",
       [&](std::string* e) {
         std::string bytes;
         return closed.read_all(&bytes, e);
       },
       "no file is open"},
      {"open a name with a NUL",
       [&](std::string* e) {
         karv::file f;
         return path.open("readme.txt\0x"s, &f, e);
       },
       "a name holds no NUL: no such file"},
      {"list a name with a NUL",
       [&](std::string* e) {
         std::vector<karv::listed_name> names;
         return path.list("maps\0"s, &names, e);
       },
       "a name holds no NUL: no such directory"},
      {"mount at a point with a NUL",
       [&](std::string* e) {
         return path.mount_file(game, karv::mount_at::last, e, nullptr, "dlc\0x"s);
       },
       "mount point: it holds a NUL"},
      {"mount memory under a name with a NUL",
       [&](std::string* e) {
         return path.mount_memory(bytes_.data(), bytes_.size(), "y\0z"s, karv::mount_at::last, e);
       },
       "a name cannot hold a NUL byte"},
      {"mount a stream under a name with a NUL",
       [&](std::string* e) { return path.mount_io(io, "s\0t"s, karv::mount_at::last, e); },
       "a name cannot hold a NUL byte"},
      {"unmount a name with a NUL whose first part is mounted",
       [&](std::string* e) { return path.unmount("x\0y"s, e); }, "a name cannot hold a NUL byte"},
  };
  for (const row& r : rows) {
    // Each row starts from a fresh KARV_ERR_IO failure, so a refusal that set nothing would leave
    // that code and the stale message.
    EXPECT_EQ(karv_open_file(missing.c_str()), nullptr);
    ASSERT_EQ(karv_last_error_code(), KARV_ERR_IO);
    const std::string stale = karv_last_error();
    // Cleared so that the comparison below sees only this call's message.
    error.clear();
    EXPECT_FALSE(r.call(&error)) << r.what;
    EXPECT_EQ(error, r.error) << r.what;
    EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT) << r.what << ": " << karv_last_error();
    EXPECT_EQ(karv_last_errno(), 0) << r.what;
    // The message must be new, not the stale one from the failed open.
    EXPECT_NE(karv_last_error(), stale) << r.what;
    EXPECT_STRNE(karv_last_error(), "") << r.what;
  }
  // The refused mount_io still closed its stream exactly once, and the unstarted writer is still
  // not open.
  EXPECT_EQ(path.mounts(), std::vector<std::string>{"x"});
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(unstarted.is_open());
}

// The guard that every entry point runs its work in: each kind of exception
// becomes its code, errno and message, the entry point's failure value is
// returned, and nothing leaves it; work that throws nothing returns its own
// value and leaves the last failure alone.
TEST(c_guard, EachExceptionBecomesItsFailure) {
  // karv::detail::guarded takes a verb, a name, the failure value and the body. The rows show that
  // its messages read "cannot " + verb + name + ": " + reason.
  struct row {
    const char* what;
    std::function<int()> body;
    int code;
    int number;
    // nullptr means the whole message is "cannot read a.dat: " followed by strerror of the
    // expected errno.
    const char* message;  // the whole of karv_last_error()
  };
  const row rows[] = {
      {"out of memory", []() -> int { throw std::bad_alloc(); }, KARV_ERR_NO_MEMORY, 0,
       "not enough memory to read a.dat"},
      {"a size beyond memory", []() -> int { throw std::length_error("vector"); },
       KARV_ERR_ARGUMENT, 0, "cannot read a.dat: a size beyond what memory can hold"},
      {"a system error",
       []() -> int { throw std::system_error(ENOSPC, std::generic_category(), "write"); },
       KARV_ERR_IO, ENOSPC, nullptr},
      {"a system error without a number",
       []() -> int { throw std::system_error(0, std::generic_category()); }, KARV_ERR_IO, EIO,
       nullptr},
      {"an error of another category",
       []() -> int { throw std::system_error(std::make_error_code(std::future_errc::no_state)); },
       KARV_ERR_IO, EIO, nullptr},
      {"anything else", []() -> int { throw 42; }, KARV_ERR_IO, EIO,
       "cannot read a.dat: an unexpected failure"},
  };
  for (const row& r : rows) {
    plant_a_different_failure();
    // Every throwing body yields the failure value -7 instead of an exception.
    EXPECT_EQ(karv::detail::guarded("read ", "a.dat", -7, r.body), -7) << r.what;
    EXPECT_EQ(karv_last_error_code(), r.code) << r.what;
    EXPECT_EQ(karv_last_errno(), r.number) << r.what;
    // For example, the ENOSPC row expects "cannot read a.dat: " + strerror(ENOSPC). The rows whose
    // system_error carries errno 0, or belongs to another category, expect EIO and strerror(EIO).
    const std::string expected = r.message != nullptr
                                     ? r.message
                                     : "cannot read a.dat: " + std::string(std::strerror(r.number));
    EXPECT_EQ(karv_last_error(), expected) << r.what;
    ASSERT_EQ(karv_last_problem_count(), 1u) << r.what;
    EXPECT_STREQ(karv_last_problem(0), karv_last_error()) << r.what;
  }
  plant_a_different_failure();
  int calls = 0;
  // A body that throws nothing runs exactly once, its value 5 is returned, and the planted
  // KARV_ERR_FORMAT stays.
  EXPECT_EQ(karv::detail::guarded("read ", "a.dat", -7, [&] { return ++calls * 5; }), 5);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_FORMAT);
  // With a pointer return type, the failure value nullptr is what a throwing body yields.
  karv_reader* none = karv::detail::guarded("open ", "it", nullptr,
                                            []() -> karv_reader* { throw std::bad_alloc(); });
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_NO_MEMORY);
}

// The version macros, the string the library reports at run time, the build's DOVAVURE_VERSION and
// the C++ constants all name one version.
TEST(c_version, TheHeadersAndTheLibraryAgree) {
  // 64 bytes hold three ints with two dots and the NUL, which needs at most 36.
  char expected[64];
  std::snprintf(expected, sizeof expected, "%d.%d.%d", KARV_VERSION_MAJOR, KARV_VERSION_MINOR,
                KARV_VERSION_PATCH);
  // KARV_VERSION must read exactly major.minor.patch as the three macros give them.
  EXPECT_STREQ(KARV_VERSION, expected);
  EXPECT_STREQ(karv_version(), KARV_VERSION);
  EXPECT_STREQ(karv_version(), DOVAVURE_VERSION);
  EXPECT_STREQ(karv::version, KARV_VERSION);
  EXPECT_EQ(karv::version_major, KARV_VERSION_MAJOR);
}

}  // namespace

}  // namespace dovavure_test
