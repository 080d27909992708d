// The system's file system on real files, on every platform the tests run
// on (Windows under wine too): an open source file's length and version,
// and a version learned again after a change, which is how the copy tells
// that a file changed while it was read; and how a gathered write goes on
// where the system cut it short.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"

#ifdef __linux__
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/directory.h"
#include "platform/posix/shared_mappings.h"
#include "platform/posix/process.h"
#include "platform/posix/uring.h"
#endif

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
    do {
      // Never one that exists, which the destructor would remove.
      path_ = fs::temp_directory_path() / ("dovavure-sfs-" + std::to_string(random()));
    } while (!fs::create_directory(path_));
  }
  ~scratch_directory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  // The directory held open through the system's layer; null (and the test
  // failed) where it cannot be.
  dovavure::directory_ptr open() const {
    dovavure::directory_ptr held;
    dovavure::node_id id;
    dovavure::system_error error;
    EXPECT_TRUE(
        dovavure::system_file_system().open_directory(nullptr, path_.string(), &held, &id, &error))
        << error.text;
    return held;
  }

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
    const dovavure::directory_ptr held = dir.open();
    ASSERT_TRUE(held) << c.what;
    dovavure::system_error error;
    dovavure::source_file file;
    ASSERT_TRUE(system.open_file(*held, "file.bin", &file, &error)) << c.what << ": " << error.text;
    EXPECT_EQ(file.version.size, static_cast<std::int64_t>(original.size())) << c.what;

    c.change(dir.path() / "file.bin");
    dovavure::file_version after;
    ASSERT_TRUE(system.version_of(file.handle, &after, &error)) << c.what << ": " << error.text;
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
  const dovavure::directory_ptr held = dir.open();
  ASSERT_TRUE(held);
  dovavure::system_error error;
  dovavure::source_file file;
  ASSERT_TRUE(system.open_file(*held, "file.bin", &file, &error)) << error.text;
  for (const auto& r : reads) {
    char buffer[32] = {};
    std::size_t got = 99;
    ASSERT_TRUE(system.read_at(file.handle, r.offset, buffer, r.count, &got, &error)) << error.text;
    EXPECT_EQ(std::string(buffer, got), r.expected) << "at " << r.offset;
  }
  system.close_file(file.handle);
}

TEST(SourceFileVersions, ADirectoryIsNoSourceFile) {
  scratch_directory dir;
  fs::create_directory(dir.path() / "sub");
  dovavure::file_system& system = dovavure::system_file_system();
  const dovavure::directory_ptr held = dir.open();
  ASSERT_TRUE(held);
  dovavure::system_error error;
  dovavure::source_file file;
  EXPECT_FALSE(system.open_file(*held, "sub", &file, &error));
  EXPECT_FALSE(error.text.empty());
}

// A file's change time, learned after it was read, shows that it held
// still since it was opened only when it is older than the clock before
// the open by more than the file system's clock may lag, the clock was not
// set in between, and the file system takes its times from this machine.
TEST(ChangeTimes, ShowThatAFileHeldStillOnlyWhereTheyCan) {
  scratch_directory dir;
  write_file(dir.path() / "file.bin", "bytes", std::ios::out);
  dovavure::file_system& system = dovavure::system_file_system();
  const dovavure::directory_ptr held = dir.open();
  ASSERT_TRUE(held);
  dovavure::system_error error;
  dovavure::source_file file;
  ASSERT_TRUE(system.open_file(*held, "file.bin", &file, &error)) << error.text;
  const dovavure::file_version version = file.version;
  system.close_file(file.handle);
  dovavure::clock_reading now;
  if (!system.read_clock(&now)) {
    // Where the platform cannot tell, nothing counts as having held still.
    EXPECT_FALSE(system.unchanged_since(*held, version, now, now));
    return;
  }
  constexpr std::int64_t kSecond = 1000000000;
  const auto at = [&](std::int64_t wall, std::int64_t steady) {
    return dovavure::clock_reading{now.wall + wall * kSecond, now.steady + steady * kSecond};
  };
  // Only a file system that stamps its files' times itself tells anything.
  bool own_times = true;
#ifdef __linux__
  struct statfs fs;
  ASSERT_EQ(statfs(dir.path().c_str(), &fs), 0);
  own_times = dovavure::stamps_own_times(static_cast<std::uint64_t>(fs.f_type));
#endif
  const struct {
    const char* what;
    dovavure::clock_reading opened, checked;
    bool unchanged;
  } cases[] = {
      {"opened as it was written", now, now, false},
      {"opened a second after", at(1, 1), at(1, 1), false},
      {"opened a minute after", at(60, 60), at(61, 61), true},
      {"the clock set forward as it was read", at(60, 60), at(3600, 61), false},
      {"the clock set back as it was read", at(60, 60), at(30, 61), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(system.unchanged_since(*held, version, c.opened, c.checked), c.unchanged && own_times)
        << c.what;
  }
#ifdef __linux__
  // /proc's times are made up as they are asked for.
  dovavure::directory_ptr proc;
  dovavure::node_id id;
  ASSERT_TRUE(system.open_directory(nullptr, "/proc", &proc, &id, &error)) << error.text;
  EXPECT_FALSE(system.unchanged_since(*proc, version, at(60, 60), at(61, 61)));
#endif
}

#ifdef __linux__
// The file systems whose change times are trusted are those that stamp
// them themselves: not an overlay, whose times are its layers', nor a
// network or FUSE file system.
TEST(ChangeTimes, AreTrustedOnlyOnFileSystemsThatStampThemThemselves) {
  const struct {
    const char* what;
    std::uint64_t type;
    bool trusted;
  } cases[] = {
      {"ext4", 0xEF53, true},         {"XFS", 0x58465342, true},
      {"Btrfs", 0x9123683E, true},    {"tmpfs", 0x01021994, true},
      {"ramfs", 0x858458F6, true},    {"F2FS", 0xF2F52010, true},
      {"overlay", 0x794C7630, false}, {"NFS", 0x6969, false},
      {"FUSE", 0x65735546, false},    {"SMB2", 0xFE534D42, false},
      {"CIFS", 0xFF534D42, false},    {"9p", 0x01021997, false},
      {"proc", 0x9FA0, false},        {"sysfs", 0x62656572, false},
      {"ecryptfs", 0xF15F, false},    {"ext4 in the high bits", 0xEF53ull << 32, false},
  };
  for (const auto& c : cases) EXPECT_EQ(dovavure::stamps_own_times(c.type), c.trusted) << c.what;
}

// A line of /proc/PID/maps names a file mapped shared and writable where
// its permissions are "?w?s"; the device is major:minor in hexadecimal, the
// inode in decimal, and whatever follows is the path.
TEST(SharedMappings, AreReadFromLinesOfMaps) {
  const struct {
    const char* line;
    bool shared;
    unsigned major, minor;
    std::uint64_t inode;
  } cases[] = {
      {"7f1c2e5a0000-7f1c2e5a1000 rw-s 00000000 fd:01 1234567                    /srv/data/f", true,
       0xfd, 1, 1234567},
      {"7f1c2e5a0000-7f1c2e5a1000 -w-s 00001000 08:02 42 /a", true, 8, 2, 42},
      {"7f1c2e5a0000-7f1c2e5a1000 rwxs 00000000 fe:00 7 /a", true, 0xfe, 0, 7},
      {"08048000-08049000 rw-s 00000000 103:1f3 18446744073709551615 /a b (deleted)", true, 0x103,
       0x1f3, 18446744073709551615ull},
      {"7f1c2e5a0000-7f1c2e5a1000 rw-s 00000000 00:2d 5", true, 0, 0x2d, 5},
      // Read-only, private, anonymous or malformed: no file.
      {"7f1c2e5a0000-7f1c2e5a1000 r--s 00000000 fe:00 332280 /usr/lib/x.cache", false, 0, 0, 0},
      {"7f1c2e5a0000-7f1c2e5a1000 ---s 00000000 fe:00 7 /a", false, 0, 0, 0},
      {"7f1c2e5a0000-7f1c2e5a1000 r-xs 00000000 fe:00 7 /a", false, 0, 0, 0},
      {"7f1c2e5a0000-7f1c2e5a1000 rw-p 00000000 fd:01 1234567 /srv/data/f", false, 0, 0, 0},
      {"7f1c2e5a0000-7f1c2e5a1000 r-xp 00000000 fd:01 1234567 /usr/bin/x", false, 0, 0, 0},
      {"7f1c2e5a0000-7f1c2e5a1000 rw-s 00000000 00:01 0 ", false, 0, 0, 0},
      {"7ffd1000-7ffd2000 rw-p 00000000 00:00 0 [stack]", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"7f1c2e5a0000-7f1c2e5a1000 rw-s", false, 0, 0, 0},
      {"7f1c2e5a0000-7f1c2e5a1000 rw-s 00000000 fd01 12 /a", false, 0, 0, 0},
      {"7f1c2e5a0000-7f1c2e5a1000 rw-s 00000000 fd:01 12x /a", false, 0, 0, 0},
      {"7f1c2e5a0000-7f1c2e5a1000 rw-s 00000000 fd: 12 /a", false, 0, 0, 0},
      {"7f1c2e5a0000-7f1c2e5a1000 rw-s 00000000 fg:01 12 /a", false, 0, 0, 0},
      {"7f1c2e5a0000-7f1c2e5a1000 rw-s 0000zz00 fd:01 12 /a", false, 0, 0, 0},
      {"7f1c2e5a0000-7f1c2e5a1000 rw-ss 00000000 fd:01 12 /a", false, 0, 0, 0},
      {"7f1c2e5a0000 rw-s 00000000 fd:01 12 /a", false, 0, 0, 0},
      {"7f1c2e5a0000-7f1c2e5a1000 rw-s 00000000 fd:01 18446744073709551616 /a", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    dovavure::node_id id;
    ASSERT_EQ(dovavure::shared_mapping_in(c.line, &id), c.shared) << c.line;
    if (!c.shared) continue;
    EXPECT_EQ(id.device, static_cast<std::uint64_t>(makedev(c.major, c.minor))) << c.line;
    EXPECT_EQ(id.index, c.inode) << c.line;
  }
}

// The system's look at every process's mappings finds a file that this one
// maps shared and writable, by the identity that a file's version gives it,
// and not one that it maps shared read-only, or privately.
TEST(SharedMappings, AreFoundAsTheyAreHeld) {
  scratch_directory dir;
  const std::string names[] = {"writable", "read-only", "private"};
  const int prot[] = {PROT_READ | PROT_WRITE, PROT_READ, PROT_READ | PROT_WRITE};
  const int flags[] = {MAP_SHARED, MAP_SHARED, MAP_PRIVATE};
  dovavure::file_system& system = dovavure::system_file_system();
  const dovavure::directory_ptr held = dir.open();
  ASSERT_TRUE(held);
  dovavure::node_id ids[3];
  void* maps[3];
  for (int i = 0; i < 3; ++i) {
    write_file(dir.path() / names[i], std::string(8192, 'x'), std::ios::out);
    dovavure::source_file file;
    dovavure::system_error error;
    ASSERT_TRUE(system.open_file(*held, names[i].c_str(), &file, &error)) << error.text;
    ids[i] = file.version.id;
    system.close_file(file.handle);
    const int fd = open((dir.path() / names[i]).c_str(), i == 1 ? O_RDONLY : O_RDWR);
    ASSERT_GE(fd, 0);
    maps[i] = mmap(nullptr, 8192, prot[i], flags[i], fd, 0);
    close(fd);
    ASSERT_NE(maps[i], MAP_FAILED);
  }
  dovavure::shared_mappings found;
  system.find_shared_mappings(&found);
  EXPECT_TRUE(found.holds(ids[0]));
  EXPECT_FALSE(found.holds(ids[1]));
  EXPECT_FALSE(found.holds(ids[2]));
  EXPECT_TRUE(std::is_sorted(found.files.begin(), found.files.end()));
  // The same from the text of the maps, as on a kernel that cannot be
  // asked for those mappings alone.
  dovavure::shared_mappings from_text;
  dovavure::find_shared_mappings_in_proc(&from_text, false);
  EXPECT_TRUE(from_text.holds(ids[0]));
  EXPECT_FALSE(from_text.holds(ids[1]));
  EXPECT_FALSE(from_text.holds(ids[2]));
  for (void* map : maps) munmap(map, 8192);
  system.find_shared_mappings(&found);
  EXPECT_FALSE(found.holds(ids[0]));
}

// Maps longer than one read of them: every line is taken, those that the
// reads cut in two among them; and every mapping that the kernel is asked
// for, one call a mapping.
TEST(SharedMappings, AreFoundInMapsOfAnyLength) {
  scratch_directory dir;
  constexpr int kFiles = 1500;  // some 150 KB of maps
  std::vector<dovavure::node_id> ids;
  std::vector<void*> maps;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = (dir.path() / ("mapped-file-" + std::to_string(i))).string();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    ids.push_back({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(map, MAP_FAILED);
    maps.push_back(map);
  }
  for (const bool query : {true, false}) {
    dovavure::shared_mappings found;
    dovavure::find_shared_mappings_in_proc(&found, query);
    int missing = 0;
    for (const dovavure::node_id& id : ids) missing += found.holds(id) ? 0 : 1;
    EXPECT_EQ(missing, 0) << (query ? "asked" : "from the text");
  }
  for (void* map : maps) munmap(map, 4096);
}

#ifdef DOVAVURE_HAVE_LIBURING
// A child process that inherited a ring shares the memory of its entries
// with its parent: it writes nothing there, and however many steps it
// prepares (more entries than the ring holds), each entry is one of its
// own that gives kNotRun, for the child to make the call itself. The
// parent's ring serves it as before.
TEST(Uring, AChildNeverWritesInItsParentsRing) {
  constexpr unsigned kEntries = 8;
  std::unique_ptr<dovavure::uring> ring = dovavure::uring::make(kEntries, {IORING_OP_READ});
  if (ring == nullptr) GTEST_SKIP() << "the system refuses io_uring";
  scratch_directory dir;
  write_file(dir.path() / "f", "0123456789abcdef", std::ios::out);
  const int fd = open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char bytes[kEntries][2];
  int results[kEntries];
  // One step of reads, two bytes each; the number of them that read their bytes.
  const auto step = [&] {
    for (unsigned i = 0; i < kEntries; ++i) {
      io_uring_prep_read(ring->sqe(i), fd, bytes[i], 2, 2 * i);
    }
    ring->step(kEntries, results, kEntries);
    unsigned good = 0;
    for (unsigned i = 0; i < kEntries; ++i) {
      good += results[i] == 2 && bytes[i][0] == "0123456789abcdef"[2 * i] ? 1 : 0;
    }
    return good;
  };
  ASSERT_EQ(step(), kEntries);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);
    const io_uring* raw = ring->raw();
    const std::size_t size = raw->sq.ring_entries * sizeof(io_uring_sqe);
    const std::string before(reinterpret_cast<const char*>(raw->sq.sqes), size);
    int failed = 0;
    for (int round = 0; round < 3; ++round) {
      if (step() != 0) failed |= 1;
      for (const int result : results) failed |= result == dovavure::kNotRun ? 0 : 2;
    }
    if (std::string(reinterpret_cast<const char*>(raw->sq.sqes), size) != before) failed |= 4;
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: a read served, 2: a result other than kNotRun, 4: the entries' memory written";
  EXPECT_EQ(step(), kEntries);
  close(fd);
}
#endif

// The descriptors that this process holds, as /proc/self/fd lists them.
int open_descriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    static_cast<void>(entry);
    ++count;
  }
  return count;
}

// A scan opens each process's maps and closes it again: scans over a dozen
// processes, however often repeated, leave no descriptor behind.
TEST(SharedMappings, ScansLeaveNoDescriptorBehind) {
  std::vector<pid_t> children;
  for (int i = 0; i < 12; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      pause();
      _exit(0);
    }
    children.push_back(pid);
  }
  for (const bool query : {true, false}) {
    dovavure::shared_mappings found;
    dovavure::find_shared_mappings_in_proc(&found, query);  // buffers made once
    const int before = open_descriptors();
    for (int round = 0; round < 20; ++round) dovavure::find_shared_mappings_in_proc(&found, query);
    EXPECT_EQ(open_descriptors(), before) << (query ? "asked" : "from the text");
  }
  for (const pid_t pid : children) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}
#endif

// A gathered write that the system cuts short goes on from the byte where
// it stopped, however the cuts fall: inside a span, at its end, across
// several spans, in a call that takes fewer spans than there are.
TEST(GatheredWrites, GoOnFromWhereAShortWriteStopped) {
  std::vector<std::string> pieces = {"", "abcde", "", "f", std::string(300, 'g'), ""};
  for (int i = 0; i < 1500; ++i) pieces.push_back(std::string(1, static_cast<char>('0' + i % 10)));
  pieces.push_back("tail");
  std::vector<dovavure::byte_span> spans;
  std::string whole;
  for (const std::string& p : pieces) {
    spans.push_back(dovavure::byte_span{p.data(), p.size()});
    whole += p;
  }
  struct cut {
    std::size_t most_bytes;  // a call writes at most this many bytes
    std::size_t most_runs;   // and takes at most this many runs
  };
  for (const cut c : {cut{1, 1024}, cut{2, 1024}, cut{3, 4}, cut{7, 1024}, cut{299, 2},
                      cut{1 << 20, 1024}, cut{1 << 20, 3}}) {
    dovavure::span_cursor cursor(spans.data(), spans.size());
    std::vector<dovavure::byte_span> runs(c.most_runs);
    std::string written;
    for (int calls = 0; calls < 100000; ++calls) {
      const std::size_t n = cursor.take(runs.data(), runs.size());
      if (n == 0) break;
      std::size_t budget = c.most_bytes;
      std::size_t took = 0;
      for (std::size_t i = 0; i < n && budget > 0; ++i) {
        EXPECT_GT(runs[i].count, 0u);
        const std::size_t part = std::min(runs[i].count, budget);
        written.append(static_cast<const char*>(runs[i].data), part);
        budget -= part;
        took += part;
      }
      cursor.advance(took);
    }
    EXPECT_EQ(written, whole) << "at most " << c.most_bytes << " bytes and " << c.most_runs
                              << " runs a call";
  }
}

#ifdef __linux__
// Within one file system the system copies a file's bytes from file to
// file, at the offsets asked, and copies nothing past the source's end.
TEST(RangeCopiesPosixOnly, CopyTheBytesAtTheirOffsets) {
  scratch_directory dir;
  std::string bytes(3 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  write_file(dir.path() / "source", bytes, std::ios::trunc);
  const int from = open((dir.path() / "source").c_str(), O_RDONLY);
  const int to = open((dir.path() / "copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(from, 0);
  ASSERT_GE(to, 0);
  dovavure::output_file out;
  out.handle = to;
  dovavure::file_system& system = dovavure::system_file_system();
  constexpr std::size_t kFrom = 1000, kTo = 50;
  std::size_t done = 0;
  while (done < bytes.size() - kFrom) {
    const std::size_t copied =
        system.copy_range(from, kFrom + done, out, kTo + done, bytes.size() - kFrom - done);
    ASSERT_GT(copied, 0u) << "after " << done << " bytes";
    done += copied;
  }
  EXPECT_EQ(system.copy_range(from, static_cast<std::int64_t>(bytes.size()), out, 0, 10), 0u);
  close(from);
  close(to);
  std::ifstream in(dir.path() / "copy", std::ios::binary);
  const std::string copy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(copy.size(), kTo + bytes.size() - kFrom);
  EXPECT_EQ(copy.substr(0, kTo), std::string(kTo, '\0'));
  EXPECT_TRUE(copy.substr(kTo) == bytes.substr(kFrom)) << "the bytes differ";
}

// A file made without a name (the archive, each extracted file) gets its
// name from a process without privilege too: linking the descriptor itself
// takes CAP_DAC_READ_SEARCH (or, on recent kernels, the credentials that
// opened it), linking its path in /proc does not. A name that is taken is
// refused with EEXIST, for the callers that keep or replace what holds it.
// Opened by the process that links it, and by one with other credentials
// (root, before it drops them: then only the path in /proc will do).
TEST(UnnamedFilesPosixOnly, AreNamedWithoutPrivilege) {
  for (const bool opened_by_root : {false, true}) {
    SCOPED_TRACE(opened_by_root ? "opened by root" : "opened without privilege");
    if (opened_by_root && geteuid() != 0) continue;
    scratch_directory dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      umask(0);  // a file that its new owner may read and write, to link it
      int fd = -1;
      if (opened_by_root) fd = open(dir.path().c_str(), O_TMPFILE | O_WRONLY, 0666);
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
      if (!opened_by_root) fd = open(dir.path().c_str(), O_TMPFILE | O_WRONLY, 0666);
      if (fd < 0) _exit(errno == EOPNOTSUPP || errno == EISDIR ? 99 : 101);
      if (::write(fd, "unnamed", 7) != 7) _exit(102);
      const std::string a = (dir.path() / "a").string();
      if (dovavure::link_unnamed(fd, AT_FDCWD, a.c_str()) != 0) _exit(103);
      if (dovavure::link_unnamed(fd, AT_FDCWD, a.c_str()) != -1 || errno != EEXIST) _exit(104);
      const int at = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
      if (at < 0 || dovavure::link_unnamed(fd, at, "b") != 0) _exit(105);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    if (WEXITSTATUS(status) == 99) GTEST_SKIP() << "the file system makes no unnamed files";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    for (const char* name : {"a", "b"}) {
      std::ifstream in(dir.path() / name, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "unnamed") << name;
    }
  }
}
#endif

}  // namespace
}  // namespace dovavure_test
