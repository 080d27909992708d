// karv_read_many: each request read as karv_read reads it, whichever way
// the reads are made (a batch through io_uring, one read at a time, an
// archive in memory or behind a program's callbacks), and an archive cut
// under its reader failing its requests without a signal.
#include <gtest/gtest.h>
#include <karv.h>
#include <karv_reader.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive_bytes.h"
#include "platform/archive_input.h"
#include "read/archive_reader.h"
#include "scratch.h"
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"
#endif

namespace dovavure_test {

namespace {

namespace fs = std::filesystem;

// A stream over the archive file, read afresh at every call: it sees the
// file cut as a reader of the file does.
struct file_stream {
  std::string path;
};

int stream_read(void* user, std::uint64_t offset, void* buffer, std::size_t count,
                std::size_t* got) {
  std::ifstream in(static_cast<file_stream*>(user)->path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(count));
  *got = static_cast<std::size_t>(in.gcount());
  return 0;
}

// The ways a program can hold an archive, each opened over the same bytes.
enum class source { file, memory, stream };

const char* name_of(source s) {
  return s == source::file ? "file" : s == source::memory ? "memory" : "stream";
}

struct opened_archive {
  karv_reader* archive = nullptr;
  std::unique_ptr<file_stream> stream;
  ~opened_archive() { karv_close(archive); }
};

void open_as(source s, const std::string& path, const std::string& bytes, opened_archive* out) {
  switch (s) {
    case source::file:
      out->archive = karv_open_file(path.c_str());
      break;
    case source::memory:
      out->archive = karv_open_memory(bytes.data(), bytes.size());
      break;
    case source::stream: {
      out->stream.reset(new file_stream{path});
      const karv_io io = {out->stream.get(), stream_read, bytes.size(), nullptr};
      out->archive = karv_open_io(&io);
      break;
    }
  }
  ASSERT_NE(out->archive, nullptr) << name_of(s) << ": " << karv_last_error();
}

// What a request should give, and the bytes it should land.
struct expected {
  std::size_t got;
  int error;
};

// A request with a buffer of its own, filled with a mark so that a byte
// written past `got` shows.
struct slot {
  std::vector<char> bytes;
  explicit slot(std::size_t size) : bytes(size + 8, '#') {}
};

karv_request request(std::size_t index, std::uint64_t position, void* buffer, std::size_t count) {
  karv_request r;
  r.index = index;
  r.position = position;
  r.buffer = buffer;
  r.count = count;
  r.got = 12345;  // not what any row expects: the call must set it
  r.error = -7;
  return r;
}

class ReadMany : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string big(5000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    files_ = {{"ten.txt", "0123456789"}, {"empty.txt", ""}, {"maps\\big.dat", big}};
    bytes_ = build_archive(files_);
    path_ = disk_ / "a.karv";
    disk_.write("a.karv", bytes_);
  }
  // The bytes of the file `name` as the test built it.
  const std::string& data(const std::string& name) const {
    for (const stored_file& f : files_) {
      if (f.name == name) return f.data;
    }
    throw std::logic_error("no file " + name);
  }

  scratch disk_{"karv-many-"};
  std::vector<stored_file> files_;
  std::string bytes_;
  std::string path_;
};

// Every kind of request in one call, on every kind of reader: each gets
// what karv_read gives, the call fails for the bad ones alone, and the last
// error is that of the first bad one.
TEST_F(ReadMany, EachRequestGetsWhatKarvReadGives) {
  struct row {
    const char* what;
    const char* name;  // null: an index past the end
    std::uint64_t position;
    std::size_t count;
    bool null_buffer;
    expected want;
  };
  const row rows[] = {
      {"a whole file", "ten.txt", 0, 10, false, {10, KARV_OK}},
      {"a part inside a file", "maps/big.dat", 4000, 300, false, {300, KARV_OK}},
      {"more than the file holds from there", "maps/big.dat", 4990, 64, false, {10, KARV_OK}},
      {"a position at the end", "ten.txt", 10, 4, false, {0, KARV_OK}},
      {"a position past the end", "ten.txt", 1u << 31, 4, false, {0, KARV_OK}},
      {"a position past 32 bits",
       "maps/big.dat",
       (std::uint64_t{1} << 32) + 2,
       4,
       false,
       {0, KARV_OK}},
      {"a count of 0", "ten.txt", 3, 0, false, {0, KARV_OK}},
      {"an empty file", "empty.txt", 0, 16, false, {0, KARV_OK}},
      {"no buffer and a count of 0", "ten.txt", 0, 0, true, {0, KARV_OK}},
      {"an index past the end", nullptr, 0, 4, false, {0, KARV_ERR_ARGUMENT}},
      {"no buffer with a count", "ten.txt", 0, 4, true, {0, KARV_ERR_ARGUMENT}},
      {"the same file twice", "ten.txt", 2, 5, false, {5, KARV_OK}},
  };
  constexpr std::size_t kFirstBad = 9;
  for (const source s : {source::file, source::memory, source::stream}) {
    SCOPED_TRACE(name_of(s));
    opened_archive a;
    ASSERT_NO_FATAL_FAILURE(open_as(s, path_, bytes_, &a));
    std::vector<slot> slots;
    std::vector<karv_request> requests;
    for (const row& r : rows) slots.emplace_back(r.count);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      const row& r = rows[i];
      const std::size_t index =
          r.name == nullptr ? karv_entry_count(a.archive) : karv_find(a.archive, r.name);
      ASSERT_NE(index, KARV_NOT_FOUND) << r.what;
      requests.push_back(
          request(index, r.position, r.null_buffer ? nullptr : slots[i].bytes.data(), r.count));
    }
    karv_close(karv_open_memory("not an archive", 14));  // a failure that no row gives
    EXPECT_EQ(karv_read_many(a.archive, requests.data(), requests.size()), -1);
    EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT) << karv_last_error();
    EXPECT_NE(std::string(karv_last_error()).find("request " + std::to_string(kFirstBad)),
              std::string::npos)
        << karv_last_error();

    for (std::size_t i = 0; i < std::size(rows); ++i) {
      const row& r = rows[i];
      const karv_request& q = requests[i];
      EXPECT_EQ(q.got, r.want.got) << r.what;
      EXPECT_EQ(q.error, r.want.error) << r.what;
      // karv_read of the same request agrees.
      slot alone(r.count);
      std::size_t got = 99;
      const int result = karv_read(a.archive, q.index, q.position,
                                   r.null_buffer ? nullptr : alone.bytes.data(), r.count, &got);
      EXPECT_EQ(result == 0, q.error == KARV_OK) << r.what;
      EXPECT_EQ(got, q.got) << r.what;
      if (r.null_buffer) continue;
      EXPECT_EQ(slots[i].bytes, alone.bytes) << r.what;
      if (r.name != nullptr && r.want.got > 0) {
        EXPECT_EQ(std::string(slots[i].bytes.data(), q.got),
                  data(karv_entry_name(a.archive, q.index)).substr(q.position, q.got))
            << r.what;
      }
    }

    // Without the bad rows the call succeeds and leaves the last error.
    std::vector<karv_request> good;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (rows[i].want.error == KARV_OK) good.push_back(requests[i]);
    }
    EXPECT_EQ(karv_read_many(a.archive, good.data(), good.size()), 0) << karv_last_error();
    EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT);
    for (const karv_request& q : good) EXPECT_EQ(q.error, KARV_OK);
  }
}

// A stream whose reads fail over one file: the requests of that file fail
// with KARV_ERR_IO and nothing read, the others get their bytes, and the
// last error names the stream and the offset.
struct failing_stream {
  std::string bytes;
  std::uint64_t bad_from, bad_to;  // a read that touches these fails
};

int failing_read(void* user, std::uint64_t offset, void* buffer, std::size_t count,
                 std::size_t* got) {
  const auto* s = static_cast<failing_stream*>(user);
  if (offset < s->bad_to && offset + count > s->bad_from) return -1;
  const std::size_t n = std::min<std::size_t>(count, s->bytes.size() - offset);
  std::memcpy(buffer, s->bytes.data() + offset, n);
  *got = n;
  return 0;
}

TEST_F(ReadMany, AFailedReadOfAStreamFailsItsRequestsAlone) {
  opened_archive index_of;
  ASSERT_NO_FATAL_FAILURE(open_as(source::memory, path_, bytes_, &index_of));
  const std::size_t big = karv_find(index_of.archive, "maps/big.dat");
  const std::size_t ten = karv_find(index_of.archive, "ten.txt");
  const std::uint64_t big_at = karv_entry_offset(index_of.archive, big);
  failing_stream stream{bytes_, big_at + 100, big_at + 200};
  const karv_io io = {&stream, failing_read, bytes_.size(), nullptr};
  karv_reader* archive = karv_open_io(&io);
  ASSERT_NE(archive, nullptr) << karv_last_error();
  std::string a(64, '#'), b(64, '#'), c(10, '#');
  std::vector<karv_request> requests = {request(big, 0, &a[0], 64), request(big, 150, &b[0], 64),
                                        request(ten, 0, &c[0], 10)};
  EXPECT_EQ(karv_read_many(archive, requests.data(), requests.size()), -1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_IO);
  EXPECT_EQ(karv_last_errno(), EIO);
  EXPECT_NE(std::string(karv_last_error()).find("stream"), std::string::npos) << karv_last_error();
  EXPECT_NE(std::string(karv_last_error()).find(std::to_string(big_at + 150)), std::string::npos)
      << karv_last_error();
  EXPECT_EQ(requests[0].error, KARV_OK);
  EXPECT_EQ(a, data("maps\\big.dat").substr(0, 64));
  EXPECT_EQ(requests[1].error, KARV_ERR_IO);
  EXPECT_EQ(requests[1].got, 0u);
  EXPECT_EQ(requests[2].error, KARV_OK);
  EXPECT_EQ(c, "0123456789");
  karv_close(archive);
}

// No requests is no failure; no array with a count, or no reader, is one,
// and touches no request.
TEST_F(ReadMany, NoRequestsNoArrayNoReader) {
  opened_archive a;
  ASSERT_NO_FATAL_FAILURE(open_as(source::file, path_, bytes_, &a));
  char buffer[4];
  karv_request r = request(0, 0, buffer, sizeof buffer);
  EXPECT_EQ(karv_read_many(a.archive, nullptr, 0), 0);
  EXPECT_EQ(karv_read_many(a.archive, &r, 0), 0);
  EXPECT_EQ(r.got, 12345u);
  EXPECT_EQ(karv_read_many(a.archive, nullptr, 3), -1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT);
  EXPECT_EQ(karv_read_many(nullptr, &r, 1), -1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT);
  EXPECT_EQ(r.got, 12345u);
  EXPECT_EQ(r.error, -7);
}

// Thousands of requests over hundreds of files, in no order (positions
// past the ends, counts past the ends, files read many times): each gets
// what karv_read gives, byte for byte, on a batch and one read at a time.
TEST(ReadManyAtScale, ThousandsOfRequestsMatchKarvRead) {
  std::mt19937 random(29);
  std::vector<stored_file> files;
  for (int i = 0; i < 500; ++i) {
    std::string data(random() % 9000, '\0');
    for (char& c : data) c = static_cast<char>(random());
    files.push_back({"dir" + std::to_string(i % 7) + "\\file" + std::to_string(i), data});
  }
  const std::string bytes = build_archive(files);
  scratch disk("karv-many-");
  disk.write("a.karv", bytes);
  karv_reader* archive = karv_open_file((disk / "a.karv").c_str());
  ASSERT_NE(archive, nullptr) << karv_last_error();
  karv::core::reader core;
  ASSERT_TRUE(core.open_file(disk / "a.karv", nullptr));

  constexpr std::size_t kRequests = 2000;
  std::vector<karv_request> requests;
  std::vector<std::vector<char>> want(kRequests);
  std::vector<std::size_t> want_got(kRequests);
  std::vector<std::vector<char>> buffers(kRequests);
  for (std::size_t i = 0; i < kRequests; ++i) {
    const std::size_t index = random() % files.size();
    const std::size_t size = karv_entry_size(archive, index);
    const std::uint64_t position = random() % (size + 100);
    const std::size_t count = random() % 10000;
    want[i].assign(count + 8, '#');
    ASSERT_EQ(karv_read(archive, index, position, want[i].data(), count, &want_got[i]), 0);
    buffers[i].assign(count + 8, '#');
    requests.push_back(request(index, position, buffers[i].data(), count));
  }

  const std::function<int(std::vector<karv_request>*)> ways[] = {
      [&](std::vector<karv_request>* r) { return karv_read_many(archive, r->data(), r->size()); },
      [&](std::vector<karv_request>* r) {
        return core.read_many(r->data(), r->size(), nullptr, true) ? 0 : -1;
      },
      [&](std::vector<karv_request>* r) {
        return core.read_many(r->data(), r->size(), nullptr, false) ? 0 : -1;
      },
  };
  int way = 0;
  for (const auto& read : ways) {
    SCOPED_TRACE("way " + std::to_string(way++));
    for (auto& b : buffers) std::fill(b.begin(), b.end(), '#');
    std::vector<karv_request> batch = requests;
    ASSERT_EQ(read(&batch), 0) << karv_last_error();
    for (std::size_t i = 0; i < kRequests; ++i) {
      ASSERT_EQ(batch[i].error, KARV_OK) << i;
      ASSERT_EQ(batch[i].got, want_got[i]) << i;
      ASSERT_EQ(buffers[i], want[i]) << i;
    }
  }
  karv_close(archive);
}

// Whether read_archive_batch goes through the platform's batches here: on
// Windows always (overlapped reads), on Linux where liburing was built in
// and the system allows io_uring.
bool platform_batches(std::string* why) {
#if defined(_WIN32)
  *why = "Windows";
  return true;
#elif defined(DOVAVURE_HAVE_LIBURING)
  return system_allows_io_uring(why);
#else
  *why = "built without liburing";
  return false;
#endif
}

// Memory that no read may write to, so that the system fails a read into it.
struct no_access_page {
  static constexpr std::size_t kSize = 4096;
#ifdef _WIN32
  void* page = VirtualAlloc(nullptr, kSize, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
  ~no_access_page() { VirtualFree(page, 0, MEM_RELEASE); }
#else
  void* page = mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ~no_access_page() { munmap(page, kSize); }
#endif
  bool made() const {
#ifdef _WIN32
    return page != nullptr;
#else
    return page != MAP_FAILED;
#endif
  }
};

// Where the system allows io_uring (and liburing was built in), a batch
// goes through it; either way its reads give what one read at a time does,
// at the end of the file too, and a read that fails fails alone.
TEST(ReadManyAtScale, ABatchGoesThroughTheRingWhereTheSystemHasOne) {
  scratch disk("karv-many-");
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  disk.write("f", bytes);
  dovavure::archive_file file = -1;
  std::int64_t length = 0;
  std::string reason;
  ASSERT_TRUE(dovavure::open_archive_file(disk / "f", &file, &length, &reason)) << reason;
  constexpr std::size_t kReads = 700;  // more than one step of the ring
  std::vector<std::string> buffers(kReads, std::string(1000, '#'));
  std::vector<dovavure::archive_read> reads(kReads);
  for (std::size_t i = 0; i < kReads; ++i) {
    reads[i].position = static_cast<std::int64_t>(i * 428);
    reads[i].buffer = &buffers[i][0];
    reads[i].count = 1000;
  }
  reads.back().position = static_cast<std::int64_t>(bytes.size()) - 40;  // 40 left
#ifndef _WIN32
  constexpr std::size_t kFailing = 5;
  // A read that the system fails (into memory that cannot be written).
  void* locked = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(locked, MAP_FAILED);
  reads[kFailing].buffer = locked;
#endif
  dovavure::read_queue_ptr queue;
  const bool through_ring = dovavure::read_archive_batch(file, reads.data(), kReads, &queue);
#ifndef _WIN32
  EXPECT_EQ(reads[kFailing].error, EFAULT);
  EXPECT_EQ(reads[kFailing].got, 0u);
  munmap(locked, 4096);
#endif
  std::string why;
  EXPECT_EQ(through_ring, platform_batches(&why)) << why;
  for (std::size_t i = 0; i < kReads; ++i) {
#ifndef _WIN32
    if (i == kFailing) continue;
#endif
    const std::size_t at = static_cast<std::size_t>(reads[i].position);
    const std::size_t want = std::min<std::size_t>(1000, bytes.size() - at);
    ASSERT_EQ(reads[i].error, 0) << i;
    ASSERT_EQ(reads[i].got, want) << i;
    ASSERT_EQ(buffers[i].substr(0, want), bytes.substr(at, want)) << i;
  }
  dovavure::close_archive_file(file);
}

#ifndef _WIN32
// A process that forks after a batched read shares its ring's memory with
// its child. The child never enters that ring: each of its batches, the
// first and those after it, goes through a ring of its own, and reads the
// right bytes, as does the parent's after the child's; and so through
// karv_read_many. The children run under an alarm, so that one that waits
// for a completion its parent took fails instead of hanging.
TEST(ReadManyAtScale, AChildOfAProcessThatBatchedReadsThroughARingOfItsOwn) {
  scratch disk("karv-many-");
  std::string bytes(100000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 97);
  disk.write("f", bytes);
  dovavure::archive_file file = -1;
  std::int64_t length = 0;
  std::string reason;
  ASSERT_TRUE(dovavure::open_archive_file(disk / "f", &file, &length, &reason)) << reason;
  std::string why;
  const bool batches = platform_batches(&why);
  // Reads all over the file, after `shift` bytes; true when every one gives
  // its bytes and (where the system batches) a ring served them.
  dovavure::read_queue_ptr queue;
  const auto batch = [&](std::size_t shift) {
    constexpr std::size_t kReads = 300;  // more than one step of the ring
    std::vector<std::string> buffers(kReads, std::string(200, '#'));
    std::vector<dovavure::archive_read> reads(kReads);
    for (std::size_t i = 0; i < kReads; ++i) {
      reads[i].position = static_cast<std::int64_t>((i * 331 + shift) % 99800);
      reads[i].buffer = &buffers[i][0];
      reads[i].count = 200;
    }
    if (dovavure::read_archive_batch(file, reads.data(), kReads, &queue) != batches) return false;
    for (std::size_t i = 0; i < kReads; ++i) {
      const std::size_t at = static_cast<std::size_t>(reads[i].position);
      if (reads[i].error != 0 || reads[i].got != 200 || buffers[i] != bytes.substr(at, 200)) {
        return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(batch(0)) << why;

  dovavure_test::stored_file big{"big", bytes};
  disk.write("a.karv", build_archive({big, {"small", "0123456789"}}));
  karv_reader* archive = karv_open_file((disk / "a.karv").c_str());
  ASSERT_NE(archive, nullptr) << karv_last_error();
  const auto read_many = [&](std::uint64_t position) {
    std::vector<std::string> buffers(2, std::string(64, '#'));
    karv_request requests[2] = {{0, position, &buffers[0][0], 64, 0, 0},
                                {1, 3, &buffers[1][0], 64, 0, 0}};
    return karv_read_many(archive, requests, 2) == 0 && requests[0].got == 64 &&
           buffers[0] == bytes.substr(position, 64) && requests[1].got == 7 &&
           buffers[1].substr(0, 7) == "3456789";
  };
  ASSERT_TRUE(read_many(0)) << karv_last_error();

  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);
    int failed = 0;
    for (std::size_t round = 1; round <= 3; ++round) {
      if (!batch(round * 17)) failed |= 1;
      if (!read_many(round * 1000)) failed |= 2;
    }
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a batch of the child, 2: its karv_read_many";
  EXPECT_TRUE(batch(5));
  EXPECT_TRUE(read_many(500));
  karv_close(archive);
  dovavure::close_archive_file(file);
}
#endif

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
// Memory that runs out while the reads are ordered (a count that an array
// could hold, in a process allowed little more than it uses) fails the call
// with KARV_ERR_NO_MEMORY: no exception leaves it. In a child process,
// whose address space is limited.
TEST_F(ReadMany, MemoryThatRunsOutIsNoMemory) {
  karv_reader* archive = karv_open_file(path_.c_str());
  ASSERT_NE(archive, nullptr) << karv_last_error();
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);
    long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(10);
    std::fclose(statm);
    const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const struct rlimit limit = {used + (256 << 20), used + (256 << 20)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(11);
    karv_request one = request(0, 0, nullptr, 0);
    if (karv_read_many(archive, &one, std::size_t{1} << 30) != -1) _exit(1);
    if (karv_last_error_code() != KARV_ERR_NO_MEMORY) _exit(2);
    if (std::string(karv_last_error()) != "not enough memory to order the reads") _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no failure, 2: another code, 3: another message";
  karv_close(archive);
}
#endif

// A batch gives each read what read_archive_each gives it, byte for byte,
// down to what it leaves past `got`: hundreds of reads (several rounds of
// those a batch keeps in flight) at random places, with reads at, across and
// past the end of the file, of 0 bytes, of the whole file, and one that the
// system fails; on a queue kept across calls, beside another file's queue,
// and with batches turned off.
TEST(ReadManyAtScale, ABatchReadsWhatOneReadAtATimeReads) {
  scratch disk("karv-many-");
  std::mt19937 random(7);
  std::string first(300000, '\0'), second(5000, '\0');
  for (char& c : first) c = static_cast<char>(random());
  for (char& c : second) c = static_cast<char>(random());
  disk.write("first", first);
  disk.write("second", second);
  no_access_page locked;
  ASSERT_TRUE(locked.made());

  // The reads of a file of `size` bytes, each with the size of its buffer.
  struct planned {
    std::int64_t position;
    std::size_t count;
    bool fails;  // into memory that cannot be written
  };
  const auto plan = [&](std::int64_t size) {
    std::vector<planned> p = {
        {0, 0, false},                      // nothing to read
        {size, 100, false},                 // at the end
        {size + 1000, 100, false},          // past it
        {std::int64_t{1} << 32, 8, false},  // past 32 bits
        {size - 40, 1000, false},           // across it
        {0, static_cast<std::size_t>(size), false},
        {size / 2, 100, false},
        {10, 300, true},
    };
    for (int i = 0; i < 300; ++i) {
      p.push_back({static_cast<std::int64_t>(random() % (size + 2000)), random() % 3000, false});
    }
    std::shuffle(p.begin(), p.end(), random);
    return p;
  };
  // Runs `plan` over `path` one way, each read into a buffer of its own
  // filled with a mark, and gives the reads and the buffers.
  struct outcome {
    std::vector<dovavure::archive_read> reads;
    std::vector<std::string> buffers;
    bool batched;
  };
  const auto run = [&](dovavure::archive_file file, const std::vector<planned>& p,
                       dovavure::read_queue_ptr* queue, int way) {
    outcome o;
    o.reads.resize(p.size());
    o.buffers.resize(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
      o.buffers[i].assign(p[i].count + 8, '#');
      o.reads[i].position = p[i].position;
      o.reads[i].count = p[i].count;
      o.reads[i].buffer = p[i].fails ? locked.page : &o.buffers[i][0];
      o.reads[i].got = 777;
      o.reads[i].error = -1;
    }
    o.batched = false;
    if (way == 0) {
      dovavure::read_archive_each(file, o.reads.data(), o.reads.size());
    } else {
      o.batched =
          dovavure::read_archive_batch(file, o.reads.data(), o.reads.size(), queue, way == 1);
    }
    return o;
  };
  // Both files open at once, each with its queue.
  struct open_file {
    const std::string* bytes;
    dovavure::archive_file file = -1;
    dovavure::read_queue_ptr queue;
  } files[] = {{&first, -1, nullptr}, {&second, -1, nullptr}};
  for (open_file& f : files) {
    std::int64_t length = 0;
    std::string reason;
    ASSERT_TRUE(dovavure::open_archive_file(disk / (f.bytes == &first ? "first" : "second"),
                                            &f.file, &length, &reason))
        << reason;
  }

  std::string why;
  const bool batches = platform_batches(&why);
  struct call {
    const char* what;
    open_file* f;
    int way;  // 1: batched, 2: batches turned off
  };
  const call calls[] = {
      {"a batch", &files[0], 1},
      {"a batch on the same queue", &files[0], 1},
      {"a batch of another file, on its queue", &files[1], 1},
      {"the first file's queue again", &files[0], 1},
      {"batches turned off", &files[0], 2},
  };
  for (const call& c : calls) {
    SCOPED_TRACE(c.what);
    const std::string* bytes = c.f->bytes;
    const std::vector<planned> p = plan(static_cast<std::int64_t>(bytes->size()));
    const outcome want = run(c.f->file, p, nullptr, 0);
    const outcome got = run(c.f->file, p, &c.f->queue, c.way);
    EXPECT_EQ(got.batched, c.way == 1 && batches) << why;
    for (std::size_t i = 0; i < p.size(); ++i) {
      SCOPED_TRACE("read " + std::to_string(i) + " of " + std::to_string(p[i].count) + " at " +
                   std::to_string(p[i].position));
      ASSERT_EQ(got.reads[i].error, want.reads[i].error);
      ASSERT_EQ(got.reads[i].got, want.reads[i].got);
      ASSERT_EQ(got.buffers[i], want.buffers[i]);
      // And what one read at a time gives is what the file holds there.
      if (p[i].fails) {
        ASSERT_NE(want.reads[i].error, 0);
        ASSERT_EQ(want.reads[i].got, 0u);
        continue;
      }
      const auto at = static_cast<std::size_t>(
          std::min<std::int64_t>(p[i].position, static_cast<std::int64_t>(bytes->size())));
      ASSERT_EQ(want.reads[i].error, 0);
      ASSERT_EQ(
          want.buffers[i],
          bytes->substr(at, p[i].count) +
              std::string(p[i].count + 8 - std::min<std::size_t>(p[i].count, bytes->size() - at),
                          '#'));
    }
  }
  for (open_file& f : files) {
    f.queue.reset();
    dovavure::close_archive_file(f.file);
  }
}

// Several threads batch reads of one reader at once: one has its queue,
// the others make their own, and all get their bytes.
TEST_F(ReadMany, ThreadsShareOneReader) {
  opened_archive a;
  ASSERT_NO_FATAL_FAILURE(open_as(source::file, path_, bytes_, &a));
  const std::size_t big = karv_find(a.archive, "maps/big.dat");
  const std::string& want = data("maps\\big.dat");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::string> slots(300, std::string(64, '\0'));
      std::vector<karv_request> requests;
      for (int round = 0; round < 50; ++round) {
        requests.clear();
        for (std::size_t k = 0; k < slots.size(); ++k) {
          requests.push_back(request(big, (k * 13 + t) % 4900, &slots[k][0], 64));
        }
        if (karv_read_many(a.archive, requests.data(), requests.size()) != 0) ++wrong;
        for (std::size_t k = 0; k < slots.size(); ++k) {
          if (slots[k] != want.substr(requests[k].position, 64)) ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// An archive cut under its reader: every way of reading it fails the
// requests whose bytes it no longer holds with KARV_ERR_CHANGED and gives
// those it still holds, and no signal reaches the program (a read through a
// mapping of the file would raise SIGBUS), for which the library installs no
// handler of its own.
TEST_F(ReadMany, AnArchiveCutUnderItsReaderIsChangedWithoutASignal) {
#ifndef _WIN32
  struct sigaction before;
  ASSERT_EQ(sigaction(SIGBUS, nullptr, &before), 0);
#endif
  // Each way reads the requests from a reader opened before the cut, and
  // sets each request's error.
  using read_way = std::function<void(karv_reader*, std::vector<karv_request>*)>;
  struct way {
    const char* what;
    source s;
    read_way read;
  };
  const way ways[] = {
      {"karv_read_many", source::file,
       [](karv_reader* a, std::vector<karv_request>* r) {
         EXPECT_EQ(karv_read_many(a, r->data(), r->size()), -1);
         EXPECT_EQ(karv_last_error_code(), KARV_ERR_CHANGED) << karv_last_error();
         EXPECT_NE(std::string(karv_last_error()).find("a.karv"), std::string::npos)
             << karv_last_error();
       }},
      {"karv_read_many of a stream", source::stream,
       [](karv_reader* a, std::vector<karv_request>* r) {
         EXPECT_EQ(karv_read_many(a, r->data(), r->size()), -1);
         EXPECT_EQ(karv_last_error_code(), KARV_ERR_CHANGED) << karv_last_error();
       }},
      {"karv_read, one request at a time", source::file,
       [](karv_reader* a, std::vector<karv_request>* r) {
         for (karv_request& q : *r) {
           const int result = karv_read(a, q.index, q.position, q.buffer, q.count, &q.got);
           q.error = result == 0 ? KARV_OK : karv_last_error_code();
         }
       }},
  };
  // The reads one at a time inside ReadMany, and the C++ class, which
  // open readers of their own before the cut.
  struct own_way {
    const char* what;
    std::function<void(const std::string&, const std::function<void()>&,
                       std::vector<karv_request>*)>
        run;
  };
  const own_way own_ways[] = {
      {"read_many one read at a time",
       [](const std::string& path, const std::function<void()>& cut, std::vector<karv_request>* r) {
         karv::core::reader core;
         ASSERT_TRUE(core.open_file(path, nullptr));
         cut();
         karv::core::failure why;
         EXPECT_FALSE(core.read_many(r->data(), r->size(), &why, false));
         EXPECT_EQ(why.code, KARV_ERR_CHANGED) << why.message;
       }},
      {"karv::reader::read_many",
       [](const std::string& path, const std::function<void()>& cut, std::vector<karv_request>* r) {
         karv::reader archive;
         std::string error;
         ASSERT_TRUE(archive.open_file(path, &error)) << error;
         cut();
         EXPECT_FALSE(archive.read_many(r, &error));
         EXPECT_NE(error.find("has changed since it was opened"), std::string::npos) << error;
         EXPECT_EQ(karv_last_error_code(), KARV_ERR_CHANGED);
       }},
  };

  opened_archive index_of;
  ASSERT_NO_FATAL_FAILURE(open_as(source::memory, path_, bytes_, &index_of));
  const std::size_t big = karv_find(index_of.archive, "maps/big.dat");
  const std::size_t big_offset = karv_entry_offset(index_of.archive, big);
  for (const std::size_t cut : {big_offset + 1000, std::size_t{0}}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // Every file whole, and two parts of big.dat, one before the cut.
    std::vector<std::string> slots;
    std::vector<karv_request> requests;
    for (std::size_t i = 0; i < karv_entry_count(index_of.archive); ++i) {
      requests.push_back(request(i, 0, nullptr, karv_entry_size(index_of.archive, i)));
    }
    requests.push_back(request(big, 100, nullptr, 800));
    requests.push_back(request(big, 3000, nullptr, 100));
    for (const karv_request& q : requests) slots.emplace_back(q.count, '#');
    for (std::size_t k = 0; k < requests.size(); ++k) requests[k].buffer = &slots[k][0];
    auto check = [&](const char* what, const std::vector<karv_request>& got) {
      for (std::size_t k = 0; k < got.size(); ++k) {
        const karv_request& q = got[k];
        const std::size_t at = karv_entry_offset(index_of.archive, q.index) + q.position;
        const bool held = at + q.count <= cut || q.count == 0;
        EXPECT_EQ(q.error, held ? KARV_OK : KARV_ERR_CHANGED) << what << ", request " << k;
        if (held) {
          EXPECT_EQ(q.got, q.count) << what << ", request " << k;
          EXPECT_EQ(slots[k], bytes_.substr(at, q.count)) << what << ", request " << k;
        }
      }
    };
    const auto cut_it = [&] { fs::resize_file(path_, cut); };
    const auto clear = [&] {
      for (std::string& slot : slots) std::fill(slot.begin(), slot.end(), '#');
    };
    for (const way& w : ways) {
      clear();
      disk_.write("a.karv", bytes_);
      opened_archive a;
      ASSERT_NO_FATAL_FAILURE(open_as(w.s, path_, bytes_, &a));
      cut_it();
      std::vector<karv_request> batch = requests;
      w.read(a.archive, &batch);
      check(w.what, batch);
    }
    for (const own_way& w : own_ways) {
      clear();
      disk_.write("a.karv", bytes_);
      std::vector<karv_request> batch = requests;
      w.run(path_, cut_it, &batch);
      check(w.what, batch);
    }
  }
#ifndef _WIN32
  struct sigaction after;
  ASSERT_EQ(sigaction(SIGBUS, nullptr, &after), 0);
  // (The sanitizers' runtime has a handler of its own from the start.)
  EXPECT_EQ(after.sa_handler, before.sa_handler);
#endif
}

}  // namespace

}  // namespace dovavure_test
