// The archive reader library against archives built byte by byte: well
// formed ones, one broken rule at a time, every truncation and a bounded
// run of random mutants. Archives are handed over in buffers of their exact
// size, so that a read past the end shows under AddressSanitizer.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <karv_reader.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive_bytes.h"
#include "format/archive_format.h"
#include "karv_reader.h"
#include "known_hashes.h"
#include "platform/archive_input.h"
#include "platform/output_tree.h"
#include "read/archive_reader.h"
#include "scratch.h"

namespace dovavure_test {

namespace {

namespace fs = std::filesystem;

// An archive in a heap block of exactly its size.
class exact_copy {
 public:
  explicit exact_copy(const std::string& bytes)
      : size_(bytes.size()), data_(new char[size_ == 0 ? 1 : size_]) {
    std::copy(bytes.begin(), bytes.end(), data_.get());
  }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

// A file that holds `bytes`, deleted when the object goes.
class temp_file {
 public:
  // The name is random: CTest runs test processes side by side, whose
  // objects may lie at the same addresses.
  explicit temp_file(const std::string& bytes) {
    std::random_device random;
    path_ = (fs::temp_directory_path() / ("karv-reader-test-" + std::to_string(random()) + "-" +
                                          std::to_string(random()) + ".karv"))
                .string();
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ~temp_file() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<stored_file> sample_files() {
  return {{"a.txt", "alpha"},
          {"README", "upper"},
          {"readme", "lower"},
          {"data\\maps\\b.dat", std::string("\0\1\2\xFF", 4)},
          {"empty", ""},
          {"\xC4.txt", "code page"},
          {"z.txt", std::string(3000, 'z')}};
}

bool contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(ReaderTest, ReadsTheSmallestArchives) {
  // No entries: exactly the header.
  const exact_copy empty(std::string("\0\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0", 16));
  karv::reader archive;
  std::string error;
  ASSERT_TRUE(archive.open_memory(empty.data(), empty.size(), &error)) << error;
  EXPECT_EQ(archive.entry_count(), 0u);
  EXPECT_EQ(archive.find("abc"), karv::reader::npos);

  // One file named abc, 5 bytes long: 293 bytes, its data at 288.
  const std::string one = build_archive({{"abc", "hello"}});
  ASSERT_EQ(one.size(), 293u);
  const exact_copy copy(one);
  ASSERT_TRUE(archive.open_memory(copy.data(), copy.size(), &error)) << error;
  ASSERT_EQ(archive.entry_count(), 1u);
  const karv::entry e = archive.entry_at(0);
  EXPECT_EQ(e.hash, 0xCA6598D0u);
  EXPECT_EQ(e.size, 5u);
  EXPECT_EQ(e.offset, 288u);
  EXPECT_EQ(e.name, "abc");
  std::string_view bytes;
  ASSERT_TRUE(archive.view(0, &bytes));
  EXPECT_EQ(bytes, "hello");
}

#ifndef _WIN32
// An archive of the largest length, 2^31 - 1 bytes, held by a sparse file:
// it opens and its last byte reads; one byte more is refused.
TEST(ReaderTest, OpensAnArchiveOfTheLargestLength) {
  constexpr std::uint32_t kLargest = 2147483647;
  for (const std::uint32_t length : {kLargest, kLargest + 1}) {
    SCOPED_TRACE(length);
    std::string bytes = build_archive({{"big", ""}});
    put_u32(&bytes, entry_field(0, 4), length - 288);
    const temp_file file(bytes);
    fs::resize_file(file.path(), length);
    {
      std::fstream out(file.path(), std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(static_cast<std::streamoff>(length) - 1);
      out.put('Z');
    }
    karv::reader archive;
    std::string error;
    if (length > kLargest) {
      EXPECT_FALSE(archive.open_file(file.path(), &error));
      EXPECT_NE(error.find("bytes long, larger than a KARV archive can be (2147483647 bytes)"),
                std::string::npos)
          << error;
      continue;
    }
    ASSERT_TRUE(archive.open_file(file.path(), &error)) << error;
    ASSERT_EQ(archive.entry_count(), 1u);
    EXPECT_EQ(archive.entry_at(0).size, length - 288);
    char last[2] = {0, 0};
    std::size_t got = 0;
    ASSERT_TRUE(archive.read(0, length - 289, last, sizeof last, &got, &error)) << error;
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(last[0], 'Z');
  }
}
#endif

TEST(ReaderTest, FindsNamesAsTheHashFoldsThem) {
  const exact_copy copy(build_archive(sample_files()));
  karv::reader archive;
  std::string error;
  ASSERT_TRUE(archive.open_memory(copy.data(), copy.size(), &error)) << error;

  struct lookup {
    const char* asked;
    const char* found;  // nullptr: not found
  };
  const lookup kLookups[] = {
      {"a.txt", "a.txt"},
      {"A.TXT", "a.txt"},
      {"data\\maps\\b.dat", "data\\maps\\b.dat"},
      {"data/maps/b.dat", "data\\maps\\b.dat"},
      {"DATA/Maps\\B.DAT", "data\\maps\\b.dat"},
      // Both are in the archive; the first in table order wins.
      {"readme", "README"},
      {"ReadMe", "README"},
      {"\xC4.txt", "\xC4.txt"},
      {"\xE4.txt", nullptr},  // 0xC4 is no capital to fold
      {"data\\maps", nullptr},
      {"data\\maps\\b.dat\\", nullptr},
      {"", nullptr},
      {"a.tx", nullptr},
      {"@.txt", nullptr},  // '@' and '`' are not a capital and its small letter
  };
  for (const lookup& l : kLookups) {
    SCOPED_TRACE(std::string("asked for ") + l.asked);
    const std::size_t index = archive.find(l.asked);
    if (l.found == nullptr) {
      EXPECT_EQ(index, karv::reader::npos);
    } else {
      ASSERT_NE(index, karv::reader::npos);
      EXPECT_EQ(archive.entry_at(index).name, l.found);
    }
  }
  EXPECT_EQ(archive.find(std::string("a.txt\0b", 7)), karv::reader::npos);
  // An index past the end gives an empty entry.
  const karv::entry past = archive.entry_at(archive.entry_count());
  EXPECT_EQ(past.name, "");
  EXPECT_EQ(past.size, 0u);
  // Names far longer than a stored one, around the lengths at which a
  // lookup's copy of the name moves from the stack to the heap.
  for (std::size_t length : {255, 510, 511, 512, 513, 4096}) {
    EXPECT_EQ(archive.find(std::string(length, 'a')), karv::reader::npos) << length;
  }

  // The case twins the other way round in the table: readme comes first.
  std::vector<stored_file> files = {{"readme", "lower"}, {"README", "upper"}};
  const exact_copy twins(build_archive(files));
  ASSERT_TRUE(archive.open_memory(twins.data(), twins.size(), &error)) << error;
  EXPECT_EQ(archive.entry_at(archive.find("README")).name, "readme");
}

TEST(ReaderTest, FindsEveryEntryOfALargeTable) {
  std::vector<stored_file> files;
  for (int i = 0; i < 3000; ++i) {
    files.push_back({"dir" + std::to_string(i % 17) + "\\file" + std::to_string(i), ""});
  }
  const exact_copy copy(build_archive(files));
  karv::reader archive;
  std::string error;
  ASSERT_TRUE(archive.open_memory(copy.data(), copy.size(), &error)) << error;
  ASSERT_EQ(archive.entry_count(), files.size());
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    const std::string name(archive.entry_at(i).name);
    ASSERT_EQ(archive.find(name), i) << name;
  }
}

TEST(ReaderTest, ServesBytesFromMemoryAndFromAFile) {
  const std::string bytes = build_archive(sample_files());
  const exact_copy copy(bytes);
  const temp_file file(bytes);
  karv::reader from_memory;
  karv::reader from_file;
  std::string error;
  ASSERT_TRUE(from_memory.open_memory(copy.data(), copy.size(), &error)) << error;
  ASSERT_TRUE(from_file.open_file(file.path(), &error)) << error;
  std::string_view view;
  EXPECT_FALSE(from_file.view(0, &view));

  for (const stored_file& sample : sample_files()) {
    SCOPED_TRACE(sample.name);
    for (karv::reader* archive : {&from_memory, &from_file}) {
      const std::size_t index = archive->find(sample.name);
      ASSERT_NE(index, karv::reader::npos);
      if (sample.name == "readme") continue;  // found as README
      std::string all;
      ASSERT_TRUE(archive->read_all(index, &all, &error)) << error;
      EXPECT_EQ(all, sample.data);
      // Pieces: from inside, across the end, and past it.
      char buffer[16];
      std::size_t got = 99;
      ASSERT_TRUE(archive->read(index, 1, buffer, 3, &got, &error)) << error;
      EXPECT_EQ(std::string(buffer, got),
                sample.data.substr(std::min<std::size_t>(1, sample.data.size()), 3));
      ASSERT_TRUE(archive->read(index, sample.data.size(), buffer, sizeof buffer, &got, &error));
      EXPECT_EQ(got, 0u);
      ASSERT_TRUE(archive->read(index, 1u << 31, buffer, sizeof buffer, &got, &error));
      EXPECT_EQ(got, 0u);
    }
  }
  char buffer[4];
  std::size_t got = 0;
  EXPECT_FALSE(from_file.read(from_file.entry_count(), 0, buffer, 4, &got, &error));
}

TEST(ReaderTest, AnArchiveThatShrinksAfterOpeningFailsToRead) {
  const std::string bytes = build_archive(sample_files());
  const temp_file file(bytes);
  karv::reader archive;
  std::string error;
  ASSERT_TRUE(archive.open_file(file.path(), &error)) << error;
  fs::resize_file(file.path(), bytes.size() - 100);
  std::string all;
  EXPECT_FALSE(archive.read_all(archive.find("z.txt"), &all, &error));
  EXPECT_NE(error.find("changed since it was opened"), std::string::npos) << error;
}

// The data region read across entries, as an extraction reads it: any span
// from the end of the table to the end of the last entry's data, and
// nothing outside it.
TEST(ReaderTest, ReadsSpansOfTheDataRegionAcrossEntries) {
  const std::string bytes = build_archive(sample_files());
  const exact_copy copy(bytes);
  const temp_file file(bytes);
  karv::core::reader from_memory;
  karv::core::reader from_file;
  std::string error;
  ASSERT_TRUE(from_memory.open_memory(copy.data(), copy.size(), &error)) << error;
  ASSERT_TRUE(from_file.open_file(file.path(), &error)) << error;
  const std::uint64_t start = 16 + 272 * sample_files().size();
  const std::uint64_t end = bytes.size();
  struct row {
    std::uint64_t offset;
    std::size_t count;
    bool ok;
  };
  const row kRows[] = {
      {start, static_cast<std::size_t>(end - start), true},  // the whole region
      {start + 3, 10, true},                                 // across entries
      {end - 1, 1, true},                                    // the last byte
      {end, 0, true},                                        // nothing, at the end
      {start - 1, 1, false},                                 // the table's last byte
      {start - 1, 0, false},
      {end - 1, 2, false},  // one past the end
      {end, 1, false},
      {end + 1, 0, false},
      {start, static_cast<std::size_t>(-1), false},  // a count that wraps around
  };
  for (karv::core::reader* archive : {&from_memory, &from_file}) {
    for (const row& r : kRows) {
      SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.count));
      std::string got(r.ok ? r.count : 1, '?');
      error.clear();
      EXPECT_EQ(archive->read_data(r.offset, &got[0], r.count, &error), r.ok) << error;
      if (r.ok) {
        EXPECT_EQ(got, bytes.substr(static_cast<std::size_t>(r.offset), r.count));
      } else {
        EXPECT_NE(error.find("outside the data region"), std::string::npos) << error;
      }
    }
  }
  // An archive that shrank since it was opened.
  fs::resize_file(file.path(), bytes.size() - 100);
  std::string got(static_cast<std::size_t>(end - start), '?');
  EXPECT_FALSE(from_file.read_data(start, &got[0], got.size(), &error));
  EXPECT_NE(error.find("changed since it was opened"), std::string::npos) << error;
}

// An empty archive has an empty data region, right after its header.
TEST(ReaderTest, ReadsNoSpanOfAnEmptyArchive) {
  const exact_copy empty(std::string("\0\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0", 16));
  karv::core::reader archive;
  std::string error;
  ASSERT_TRUE(archive.open_memory(empty.data(), empty.size(), &error)) << error;
  char byte = 0;
  EXPECT_TRUE(archive.read_data(16, &byte, 0, &error)) << error;
  EXPECT_FALSE(archive.read_data(16, &byte, 1, &error));
  EXPECT_FALSE(archive.read_data(0, &byte, 1, &error));
}

TEST(ReaderTest, OpeningAMissingFileNamesIt) {
  karv::reader archive;
  std::string error;
  EXPECT_FALSE(archive.open_file("no-such-archive.karv", &error));
  EXPECT_NE(error.find("cannot open no-such-archive.karv: "), std::string::npos) << error;
  EXPECT_FALSE(archive.is_open());
}

// Two entries of one name are reported even where the table breaks other
// rules: out of order, or with a wrong hash on one of them.
TEST(ReaderTest, FindsEqualNamesInATableThatBreaksOtherRules) {
  std::string wrong_hash = build_archive({{"a.txt", "1"}, {"b.txt", ""}, {"a.txt", "2"}});
  std::size_t second = 0;  // the later a.txt
  for (std::size_t i = 0; i < 3; ++i) {
    if (wrong_hash.compare(entry_field(i, 16), 6, std::string("a.txt\0", 6)) == 0) second = i;
  }
  put_u32(&wrong_hash, entry_field(second, 0), 0xFFFFFFFFu);
  const struct {
    const char* what;
    std::string bytes;
  } kCases[] = {
      {"out of order", build_archive({{"a.txt", "1"}, {"b.txt", ""}, {"a.txt", "2"}}, false)},
      {"a wrong hash", wrong_hash},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const exact_copy copy(c.bytes);
    karv::reader archive;
    std::vector<std::string> problems;
    EXPECT_FALSE(archive.open_memory(copy.data(), copy.size(), nullptr, &problems));
    EXPECT_TRUE(contains(problems, "(a.txt): name: the same as entry "))
        << ::testing::PrintToString(problems);
  }
}

// A caller that wants only the answer passes no error: every call that
// fails says so by its result alone.
TEST(ReaderTest, EveryFailureTakesANullError) {
  std::string broken = build_archive(sample_files());
  put_u32(&broken, 8, 1);  // the first reserved word of the header
  const temp_file broken_file(broken);
  const std::string bytes = build_archive(sample_files());
  const temp_file shrinking(bytes);
  const exact_copy copy(bytes);

  karv::reader archive;
  EXPECT_FALSE(archive.open_file("no-such-archive.karv", nullptr));
  EXPECT_FALSE(archive.open_file(broken_file.path(), nullptr));
  EXPECT_FALSE(archive.open_memory(broken.data(), broken.size(), nullptr));
  EXPECT_FALSE(archive.open_memory(copy.data(), 3, nullptr));
  EXPECT_FALSE(archive.is_open());

  ASSERT_TRUE(archive.open_file(shrinking.path(), nullptr));
  char buffer[8];
  std::string all;
  EXPECT_FALSE(archive.read(archive.entry_count(), 0, buffer, sizeof buffer, nullptr, nullptr));
  EXPECT_FALSE(archive.read_all(archive.entry_count(), &all, nullptr));
  fs::resize_file(shrinking.path(), bytes.size() - 100);
  EXPECT_FALSE(archive.read_all(archive.find("z.txt"), &all, nullptr));
  EXPECT_TRUE(all.empty());
  EXPECT_TRUE(archive.read(archive.find("a.txt"), 1, buffer, 2, nullptr, nullptr));
}

// A reader goes where it is moved with its archive, open file and names;
// the one moved from is closed.
karv::reader opened(const std::string& path) {
  karv::reader archive;
  std::string error;
  EXPECT_TRUE(archive.open_file(path, &error)) << error;
  return archive;
}

TEST(ReaderTest, MovesWithItsArchive) {
  const std::string bytes = build_archive(sample_files());
  const temp_file file(bytes);
  const exact_copy copy(bytes);
  std::vector<karv::reader> readers;
  std::vector<std::string_view> first_names;
  for (int k = 0; k < 6; ++k) {  // enough to make the vector move them
    karv::reader archive = opened(file.path());
    if (k % 2 == 1) {
      ASSERT_TRUE(archive.open_memory(copy.data(), copy.size(), nullptr));
    }
    first_names.push_back(archive.entry_at(0).name);
    readers.push_back(std::move(archive));
    EXPECT_FALSE(archive.is_open());  // NOLINT(bugprone-use-after-move): moved from is closed
    EXPECT_EQ(archive.entry_count(), 0u);
    EXPECT_EQ(archive.find("a.txt"), karv::reader::npos);
  }
  for (std::size_t k = 0; k < readers.size(); ++k) {
    SCOPED_TRACE(k);
    // Names taken before the moves still point at the table.
    EXPECT_EQ(first_names[k], readers[k].entry_at(0).name);
    std::string all;
    ASSERT_TRUE(readers[k].read_all(readers[k].find("z.txt"), &all, nullptr));
    EXPECT_EQ(all, std::string(3000, 'z'));
  }
  // Moved onto an open reader: it serves the new archive.
  const std::string other = build_archive({{"abc", "hello"}});
  const temp_file other_file(other);
  readers[0] = opened(other_file.path());
  ASSERT_EQ(readers[0].entry_count(), 1u);
  std::string all;
  ASSERT_TRUE(readers[0].read_all(0, &all, nullptr));
  EXPECT_EQ(all, "hello");
  readers[1] = std::move(readers[2]);
  EXPECT_FALSE(readers[2].is_open());
  ASSERT_TRUE(readers[1].read_all(readers[1].find("a.txt"), &all, nullptr));
  EXPECT_EQ(all, "alpha");
}

#ifndef _WIN32
// A reader moved onto an open one closes the archive it held: a program
// that reopens its assets this way does not run out of descriptors.
TEST(ReaderTest, MovingOntoAnOpenReaderClosesItsArchive) {
  const temp_file file(build_archive(sample_files()));
  const auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  karv::reader archive = opened(file.path());
  const auto before = open_descriptors();
  for (int k = 0; k < 20; ++k) archive = opened(file.path());
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(archive.is_open());
}
#endif

// Paths are UTF-8 everywhere: on Windows one beyond the ANSI code page
// (Polish, Greek) opens through the wide-character calls.
TEST(ReaderTest, OpensAPathInUtf8) {
  const std::string bytes = build_archive({{"abc", "hello"}});
  const std::string name =
      "karv-\xC4\x85\xCE\xA9-" + std::to_string(reinterpret_cast<std::uintptr_t>(&bytes)) + ".karv";
  const fs::path path = fs::temp_directory_path() / fs::u8path(name);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string utf8 = path.u8string();
  karv::reader archive;
  std::string error;
  EXPECT_TRUE(archive.open_file(utf8, &error)) << error;
  EXPECT_EQ(archive.entry_count(), 1u);
  archive.close();
  std::error_code ec;
  fs::remove(path, ec);
}

// One broken rule per row, in a well-formed archive of three files.
TEST(ReaderTest, RejectsEachBrokenRuleNamingTheEntryAndField) {
  const std::vector<stored_file> three = {{"a.txt", "aaaa"}, {"b.txt", "bb"}, {"z.txt", "z"}};
  const std::string good = build_archive(three);
  // Table order of the three: a.txt 0x07C900A7, z.txt 0x10F9A634, b.txt 0x40697A77.
  ASSERT_EQ(get_u32(good, entry_field(2, 0)), 0x40697A77u);
  const std::size_t end = good.size();

  struct broken {
    const char* what;
    std::function<void(std::string*)> change;
    const char* expected;
  };
  const broken kCases[] = {
      {"shorter than a header", [](std::string* a) { a->resize(15); },
       "the archive is 15 bytes long, shorter than its 16-byte header"},
      {"a count one too large", [](std::string* a) { put_u32(a, 0, 4); },
       "header: entry count is 4, whose table would end at byte 1104, past the end of the archive"},
      {"a count past the table's capacity", [](std::string* a) { put_u32(a, 0, 50001); },
       "header: entry count is 50001, more than a KARV archive holds (50000)"},
      // 16 + 272 * 15790321 is 32 modulo 2^32.
      {"a count that wraps 32-bit arithmetic", [](std::string* a) { put_u32(a, 0, 15790321); },
       "header: entry count is 15790321"},
      {"the largest count", [](std::string* a) { put_u32(a, 0, 0xFFFFFFFF); },
       "header: entry count is 4294967295"},
      {"fixed word", [](std::string* a) { put_u32(a, 4, 0); },
       "header: fixed word is 0x00000000, expected 1"},
      {"first reserved word", [](std::string* a) { put_u32(a, 8, 2); },
       "header: first reserved word is 0x00000002, expected 0"},
      {"second reserved word", [](std::string* a) { put_u32(a, 12, 0x80000000); },
       "header: second reserved word is 0x80000000, expected 0"},
      {"entry reserved word", [](std::string* a) { put_u32(a, entry_field(1, 12), 7); },
       "entry 1 (z.txt): reserved word is 0x00000007, expected 0"},
      {"hash", [](std::string* a) { put_u32(a, entry_field(0, 0), 0x07C900A8); },
       "entry 0 (a.txt): hash is 0x07C900A8, but the name hashes to 0x07C900A7"},
      {"negative size", [](std::string* a) { put_u32(a, entry_field(2, 4), 0x80000000); },
       "entry 2 (b.txt): size is negative (-2147483648)"},
      {"a size one too large", [](std::string* a) { put_u32(a, entry_field(0, 4), 5); },
       "entry 1 (z.txt): offset is 836, expected 837 (right after the previous file)"},
      {"first offset", [](std::string* a) { put_u32(a, entry_field(0, 8), 0); },
       "entry 0 (a.txt): offset is 0, expected 832 (right after the table)"},
      {"offset past the end", [](std::string* a) { put_u32(a, entry_field(2, 8), 0x7FFFFFFF); },
       "entry 2 (b.txt): its data (2 bytes at offset 2147483647) lies outside the data region"},
      {"offset and size past 2^31",
       [](std::string* a) {
         put_u32(a, entry_field(2, 8), 0x7FFFFFF0);
         put_u32(a, entry_field(2, 4), 0x7FFFFFF0);
       },
       "entry 2 (b.txt): its data (2147483632 bytes at offset 2147483632) lies outside"},
      {"no terminator",
       [](std::string* a) { a->replace(entry_field(1, kTestNameOffset), 256, 256, 'x'); },
       "entry 1: name: no terminator in its 256 bytes"},
      // The byte after the field, the next entry's first, is 0: a search
      // for the terminator that ran one byte too far would stop there.
      {"no terminator, a 0 byte after the field",
       [](std::string* a) {
         a->replace(entry_field(1, kTestNameOffset), 256, 256, 'x');
         (*a)[entry_field(2, 0)] = '\0';
       },
       "entry 1: name: no terminator in its 256 bytes"},
      {"a byte after the terminator",
       [](std::string* a) { (*a)[entry_field(1, kTestNameOffset + 200)] = 'A'; },
       "entry 1 (z.txt): name: byte 200 of the field is 0x41, but the bytes after the "
       "terminator must be 0"},
      {"one byte more", [](std::string* a) { a->push_back('!'); },
       "the archive is 840 bytes long, but its last file's data ends at byte 839"},
      {"one byte less", [](std::string* a) { a->pop_back(); },
       "entry 2 (b.txt): its data (2 bytes at offset 837) lies outside the data region, bytes "
       "832 to 838"},
  };
  ASSERT_EQ(end, 839u);
  for (const broken& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    c.change(&bytes);
    const exact_copy copy(bytes);
    karv::reader archive;
    std::string error;
    std::vector<std::string> problems;
    EXPECT_FALSE(archive.open_memory(copy.data(), copy.size(), &error, &problems));
    EXPECT_TRUE(contains(problems, c.expected)) << "problems:\n"
                                                << ::testing::PrintToString(problems);
    EXPECT_FALSE(archive.is_open());
    EXPECT_EQ(archive.entry_count(), 0u);
    EXPECT_EQ(archive.find("a.txt"), karv::reader::npos);

    // The same from a file: every message begins with its path.
    const temp_file file(bytes);
    problems.clear();
    EXPECT_FALSE(archive.open_file(file.path(), &error, &problems));
    EXPECT_TRUE(contains(problems, file.path() + ": " + c.expected)) << error;
  }

  // Out of order and duplicated: tables no sort could give.
  karv::reader archive;
  std::string error;
  std::vector<std::string> problems;
  const exact_copy unsorted(build_archive({{"b.txt", "b"}, {"a.txt", "a"}}, false));
  EXPECT_FALSE(archive.open_memory(unsorted.data(), unsorted.size(), &error, &problems));
  EXPECT_EQ(error,
            "entry 1 (a.txt): hash 0x07C900A7 is smaller than the previous entry's 0x40697A77: "
            "the table is out of order");
  const exact_copy twice(build_archive({{"a.txt", "1"}, {"b.txt", ""}, {"a.txt", "2"}}));
  EXPECT_FALSE(archive.open_memory(twice.data(), twice.size(), &error));
  EXPECT_EQ(error, "entry 1 (a.txt): name: the same as entry 0's");
  // Equal names apart in a run of equal hashes, a case twin between them.
  const exact_copy apart(build_archive({{"README", "1"}, {"readme", "2"}, {"README", "3"}}));
  EXPECT_FALSE(archive.open_memory(apart.data(), apart.size(), &error));
  EXPECT_EQ(error, "entry 2 (README): name: the same as entry 0's");
}

TEST(ReaderTest, ReportsEveryProblemAndEscapesNames) {
  std::string bytes = build_archive({{"a.txt", "aaaa"}, {"b\x1b[2J", "bb"}, {"z.txt", "z"}});
  put_u32(&bytes, entry_field(0, 12), 1);
  put_u32(&bytes, entry_field(2, 12), 2);
  put_u32(&bytes, 8, 3);
  const exact_copy copy(bytes);
  karv::reader archive;
  std::string error;
  std::vector<std::string> problems;
  EXPECT_FALSE(archive.open_memory(copy.data(), copy.size(), &error, &problems));
  EXPECT_EQ(problems.size(), 3u) << ::testing::PrintToString(problems);
  EXPECT_EQ(error, problems.front());
  EXPECT_TRUE(contains(problems, "header: first reserved word is 0x00000003"));
  EXPECT_TRUE(contains(problems, "entry 0 (a.txt): reserved word is 0x00000001"));
  EXPECT_TRUE(contains(problems, "entry 2 (b\\x1B[2J): reserved word is 0x00000002"));
}

// A negative size leaves where the next file starts unknown: that one broken
// field is reported, not an offset problem for every entry after it.
TEST(ReaderTest, ANegativeSizeIsOneProblem) {
  std::string bytes = build_archive({{"a.txt", "aaaa"}, {"b.txt", "bb"}, {"z.txt", "z"}});
  put_u32(&bytes, entry_field(1, 4), 0xFFFFFFFFu);
  const exact_copy copy(bytes);
  karv::reader archive;
  std::vector<std::string> problems;
  EXPECT_FALSE(archive.open_memory(copy.data(), copy.size(), nullptr, &problems));
  ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
  EXPECT_NE(problems[0].find("size is negative (-1)"), std::string::npos) << problems[0];
}

TEST(ReaderTest, RejectsEveryTruncation) {
  const std::string bytes = build_archive(sample_files());
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    const exact_copy copy(bytes.substr(0, length));
    karv::reader archive;
    std::string error;
    ASSERT_FALSE(archive.open_memory(copy.data(), copy.size(), &error)) << "length " << length;
    ASSERT_FALSE(error.empty());
  }
  // From files, a sample of lengths: every one inside the header and the
  // first entry, then every 97th.
  for (std::size_t length = 0; length < bytes.size(); length += length < 300 ? 1 : 97) {
    const temp_file file(bytes.substr(0, length));
    karv::reader archive;
    std::string error;
    ASSERT_FALSE(archive.open_file(file.path(), &error)) << "length " << length;
  }
}

TEST(ReaderTest, SurvivesMutantsOfWellFormedArchives) {
  std::vector<std::string> corpus = {
      build_archive({}),
      build_archive({{"abc", "hello"}}),
      build_archive(sample_files()),
      build_archive({{"a\\b\\c", "x"}, {"A\\B\\C", "y"}, {"a\\b", ""}, {"e", ""}}),
  };
  const std::size_t opened = run_reader_mutations(corpus, 20240517, 100000);
  std::printf("reader mutants of hand-built archives: 100000 run, %zu well formed\n", opened);
  EXPECT_GT(opened, 0u);
}

TEST(NameTest, FoldsTheAsciiCapitalsOnly) {
  struct pair {
    const char* a;
    const char* b;
    bool equal;
  };
  const pair kPairs[] = {
      {"README", "readme", true}, {"Data\\Maps", "dATA\\mAPS", true},
      {"a.txt", "a.txt", true},   {"", "", true},
      {"\xC4", "\xE4", false},    {"@", "`", false},
      {"[", "{", false},          {"Z", "z", true},
      {"a", "ab", false},         {"a\\b", "a/b", false},
  };
  for (const pair& p : kPairs) {
    SCOPED_TRACE(std::string(p.a) + " / " + p.b);
    EXPECT_EQ(dovavure::names_equal_folded(p.a, p.b), p.equal);
    EXPECT_EQ(dovavure::names_equal_folded(p.b, p.a), p.equal);
  }
  for (const known_hash& k : kKnownHashes) {
    EXPECT_EQ(karv::name_hash(k.name), k.hash) << k.name;
  }
  EXPECT_EQ(dovavure::printable_name("a\tb\x7f\xC4"), "a\\x09b\\x7F\xC4");
  // C1 controls in UTF-8 (CSI is C2 9B); other characters, and C2 at the end, as they are.
  EXPECT_EQ(dovavure::printable_name("\xC2\x9B"
                                     "2J\xC2\x80 caf\xC3\xA9\xC2\xA0\xC2"),
            "\\xC2\\x9B2J\\xC2\\x80 caf\xC3\xA9\xC2\xA0\xC2");
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One batch of an extraction's writer, with io_uring where the system
// allows it (and one call at a time in the tests' portable pass): new
// files, an empty one, names held by a file, a link or a directory, a name
// written twice, and more files than one submission takes.
TEST(BatchOutputTest, WritesABatchReplacingOrKeepingWhatHoldsEachName) {
  std::random_device random;
  const fs::path root = fs::temp_directory_path() / ("karv-writer-" + std::to_string(random()) +
                                                     "-" + std::to_string(random()));
  for (const bool replace : {true, false}) {
    SCOPED_TRACE(replace ? "replace" : "keep");
    fs::remove_all(root);
    fs::create_directories(root / "dir");
    std::ofstream(root / "old", std::ios::binary) << "old and longer";
    std::ofstream(root / "target", std::ios::binary) << "target";
#ifndef _WIN32
    fs::create_symlink("target", root / "link");
#endif
    dovavure::out_dir out;
    dovavure::out_dir many;
    std::string error;
    ASSERT_TRUE(dovavure::open_output_root(root.string(), &out, &error)) << error;
    ASSERT_TRUE(dovavure::open_output_subdir(out, "many", &many, &error)) << error;
    struct row {
      const char* name;
      const char* data;
      bool ok;
      bool kept;
      const char* after;  // the file's bytes after the batch
    };
    const row kRows[] = {
        {"new", "new bytes", true, false, "new bytes"},
        {"empty", "", true, false, ""},
        {"old", "fresh", true, !replace, replace ? "fresh" : "old and longer"},
#ifndef _WIN32
        {"link", "not through the link", true, !replace,
         replace ? "not through the link" : "target"},
#endif
        {"dir", "no room", !replace, !replace, nullptr},
        {"twice", "first", true, false, replace ? "second" : "first"},
        {"twice", "second", true, !replace, replace ? "second" : "first"},
    };
    constexpr std::size_t kCount = sizeof kRows / sizeof kRows[0];
    constexpr std::size_t kMany = 300;
    std::vector<dovavure::output_job> jobs(kCount + kMany);
    std::vector<std::string> many_data(kMany);
    for (std::size_t i = 0; i < kCount; ++i) {
      jobs[i].dir = &out;
      jobs[i].name = kRows[i].name;
      jobs[i].data = kRows[i].data;
      jobs[i].size = std::strlen(kRows[i].data);
    }
    for (std::size_t i = 0; i < kMany; ++i) {
      many_data[i] = std::string(i, static_cast<char>('a' + i % 26));
      jobs[kCount + i].dir = &many;
      jobs[kCount + i].name = "f" + std::to_string(i);
      jobs[kCount + i].data = many_data[i].data();
      jobs[kCount + i].size = i;
    }
    dovavure::batch_output writer;
    writer.write(jobs.data(), jobs.size(), replace);
    dovavure::close_output_dir(&many);
    dovavure::close_output_dir(&out);
    for (std::size_t i = 0; i < kCount; ++i) {
      const row& r = kRows[i];
      SCOPED_TRACE(std::string(r.name) + " " + r.data);
      EXPECT_EQ(jobs[i].ok, r.ok) << jobs[i].error;
      EXPECT_EQ(jobs[i].kept, r.kept);
      if (r.after != nullptr) {
        EXPECT_EQ(file_bytes(root / r.name), r.after);
      }
    }
    EXPECT_EQ(jobs[kCount - 3].error, replace ? "a directory is in its place" : "");
    EXPECT_TRUE(fs::is_directory(root / "dir"));
    EXPECT_TRUE(fs::is_empty(root / "dir"));
    EXPECT_EQ(file_bytes(root / "target"), "target");
#ifndef _WIN32
    EXPECT_EQ(fs::is_symlink(root / "link"), !replace);
#endif
    for (std::size_t i = 0; i < kMany; ++i) {
      EXPECT_TRUE(jobs[kCount + i].ok) << i << ": " << jobs[kCount + i].error;
      EXPECT_EQ(file_bytes(root / "many" / ("f" + std::to_string(i))), many_data[i]) << i;
    }
    // Nothing else: no temporary file is left.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(root)) {
      static_cast<void>(e);
      ++entries;
    }
#ifndef _WIN32
    EXPECT_EQ(entries, 8u);  // the rows' 6 names, target and many
#else
    EXPECT_EQ(entries, 7u);
#endif
    EXPECT_EQ(static_cast<std::size_t>(
                  std::distance(fs::directory_iterator(root / "many"), fs::directory_iterator())),
              kMany);
  }
  fs::remove_all(root);
}

// One name written twice in a batch, through two handles of one directory
// (on a file system that ignores case, "Data" and "data" lead to one): the
// later file replaces the earlier, or without replace is kept against it,
// as one at a time, however long the earlier takes to write.
TEST(BatchOutputTest, ANameWrittenTwiceThroughTwoHandlesGoesInOrder) {
  std::random_device random;
  const fs::path root = fs::temp_directory_path() /
                        ("karv-twice-" + std::to_string(random()) + "-" + std::to_string(random()));
  const std::string earlier(8 << 20, 'e');  // long to write: the later is done first
  const std::string later = "later";
  for (const bool replace : {true, false}) {
    SCOPED_TRACE(replace ? "replace" : "keep");
    fs::remove_all(root);
    dovavure::out_dir one;
    dovavure::out_dir two;
    std::string error;
    ASSERT_TRUE(dovavure::open_output_root(root.string(), &one, &error)) << error;
    ASSERT_TRUE(dovavure::open_output_root(root.string(), &two, &error)) << error;
    std::vector<dovavure::output_job> jobs(2);
    jobs[0].dir = &one;
    jobs[0].data = earlier.data();
    jobs[0].size = earlier.size();
    jobs[1].dir = &two;
    jobs[1].data = later.data();
    jobs[1].size = later.size();
    jobs[0].name = jobs[1].name = "same";
    dovavure::batch_output().write(jobs.data(), jobs.size(), replace);
    dovavure::close_output_dir(&two);
    dovavure::close_output_dir(&one);
    EXPECT_TRUE(jobs[0].ok && jobs[1].ok) << jobs[0].error << jobs[1].error;
    EXPECT_FALSE(jobs[0].kept);
    EXPECT_EQ(jobs[1].kept, !replace);
    EXPECT_TRUE(file_bytes(root / "same") == (replace ? later : earlier));
  }
  fs::remove_all(root);
}

#ifdef _WIN32
// Windows has no calls relative to a directory handle: extract holds each
// directory it writes into open, so that no one can put a junction in its
// place meanwhile. (On POSIX systems karv_test.cc plants links.)
TEST(KarvFilesWindowsTest, AHeldOutputDirectoryCannotBeReplaced) {
  const fs::path root =
      fs::temp_directory_path() / ("karv-held-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(root);
  dovavure::out_dir out;
  std::string error;
  ASSERT_TRUE(dovavure::open_output_root(root.string(), &out, &error)) << error;
  dovavure::out_dir sub;
  ASSERT_TRUE(dovavure::open_output_subdir(out, "sub", &sub, &error)) << error;
  const std::string from = (root / "sub").string();
  const std::string to = (root / "moved").string();
  EXPECT_FALSE(MoveFileExA(from.c_str(), to.c_str(), 0));
  EXPECT_FALSE(RemoveDirectoryA(from.c_str()));
  dovavure::close_output_dir(&sub);
  EXPECT_TRUE(MoveFileExA(from.c_str(), to.c_str(), 0));
  dovavure::close_output_dir(&out);
  fs::remove_all(root);
}
#endif

}  // namespace

std::size_t run_reader_mutations(const std::vector<std::string>& corpus, std::uint32_t seed,
                                 std::size_t cases) {
  std::mt19937 random(seed);
  const auto below = [&](std::size_t n) {
    return n == 0 ? 0 : static_cast<std::size_t>(random() % n);
  };
  const std::uint32_t kWords[] = {0,     1,          2,          271,        272,
                                  288,   0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 50000,
                                  50001, 15790321,   0x10000,    0xFFFF,     0x01000000};
  std::size_t opened = 0;
  for (std::size_t n = 0; n < cases; ++n) {
    std::string bytes = corpus[below(corpus.size())];
    const std::size_t edits = 1 + below(4);
    for (std::size_t k = 0; k < edits; ++k) {
      const std::size_t count = bytes.size() < 16 ? 0 : get_u32(bytes, 0);
      const std::size_t entries = std::min<std::size_t>(count, (bytes.size() - 16) / 272 + 1);
      switch (below(8)) {
        case 0:  // a bit
          if (!bytes.empty()) bytes[below(bytes.size())] ^= static_cast<char>(1 << below(8));
          break;
        case 1:  // a byte
          if (!bytes.empty()) bytes[below(bytes.size())] = static_cast<char>(random());
          break;
        case 2:    // a word of the header or a field of an entry
        case 3: {  // (twice as likely: that is where the checks are)
          std::size_t at =
              below(5) == 0 ? 4 * below(4) : entry_field(below(entries + 1), 4 * below(4));
          if (at + 4 <= bytes.size()) {
            const std::uint32_t old = get_u32(bytes, at);
            const std::uint32_t choices[] = {
                kWords[below(sizeof kWords / sizeof kWords[0])], old + 1, old - 1,
                static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(random())};
            put_u32(&bytes, at, choices[below(5)]);
          }
          break;
        }
        case 4:  // cut
          bytes.resize(below(bytes.size() + 1));
          break;
        case 5:  // grow
          bytes.append(1 + below(300), static_cast<char>(random()));
          break;
        case 6:  // one entry over another
          if (entries >= 2 && entry_field(entries, 0) <= bytes.size()) {
            const std::string from = bytes.substr(entry_field(below(entries), 0), 272);
            bytes.replace(entry_field(below(entries), 0), 272, from);
          }
          break;
        case 7:  // a name byte, or the terminator
          if (entries > 0 && entry_field(entries, 0) <= bytes.size()) {
            const std::size_t at = entry_field(below(entries), kTestNameOffset + below(8));
            bytes[at] = "\0\\/.Aa:\xC4"[below(8)];
          }
          break;
      }
    }

    const exact_copy copy(bytes);
    karv::reader archive;
    std::string error;
    const bool ok = archive.open_memory(copy.data(), copy.size(), &error);
    std::vector<karv_entry> theirs;
    const std::string their_error = read_karv(bytes, &theirs);
    if (ok) {
      ++opened;
      // The tests' reader also takes names that extract refuses.
      if (!their_error.empty() &&
          their_error.find("not a well-formed relative name") == std::string::npos) {
        ADD_FAILURE() << "case " << n << ": the reader took an archive that the tests' reader "
                      << "rejects: " << their_error;
        return opened;
      }
      std::uint64_t end = 16 + 272 * static_cast<std::uint64_t>(archive.entry_count());
      for (std::size_t i = 0; i < archive.entry_count(); ++i) {
        const karv::entry e = archive.entry_at(i);
        std::string_view view;
        std::string all;
        if (e.offset != end || !archive.view(i, &view) || view.size() != e.size ||
            !archive.read_all(i, &all, &error) || all != view) {
          ADD_FAILURE() << "case " << n << ": entry " << i << " is served wrongly";
          return opened;
        }
        end += e.size;
        const std::size_t found = archive.find(e.name);
        if (found > i || !dovavure::names_equal_folded(archive.entry_at(found).name, e.name)) {
          ADD_FAILURE() << "case " << n << ": entry " << i << " is not found by its name";
          return opened;
        }
      }
      if (end != bytes.size()) {
        ADD_FAILURE() << "case " << n << ": the files do not end where the archive does";
        return opened;
      }
    } else if (their_error.empty() && error.find("name: the same as entry") == std::string::npos) {
      ADD_FAILURE() << "case " << n << ": the reader rejects an archive that the tests' reader "
                    << "takes: " << error;
      return opened;
    }
  }
  return opened;
}

}  // namespace dovavure_test

namespace dovavure_test {
namespace {

// Each edge of the escaped ranges, on both sides: C0 controls and DEL, and
// the C1 controls as UTF-8 writes them, C2 80 to C2 9F.
TEST(NameTest, EscapesControlsUpToEachEdgeOfTheirRanges) {
  const struct {
    std::string name, shown;
  } kCases[] = {
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1F", "\\x1F"},
      {" ~", " ~"},
      {"\x7F", "\\x7F"},
      {"\xC2\x7F", "\xC2\\x7F"},
      {"\xC2\x80", "\\xC2\\x80"},
      {"\xC2\x9F", "\\xC2\\x9F"},
      {"\xC2\xA0", "\xC2\xA0"},
      {"\xC2\xC2\x9F", "\xC2\\xC2\\x9F"},
      {"x\xC2", "x\xC2"},
      {"\xC3\x9F", "\xC3\x9F"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(dovavure::printable_name(c.name), c.shown);
  }
}

// A span of an entry read as a program asks for it gives its bytes whether
// the span is in the system's cache, wholly or in part, or not at all; on
// Linux the window around a span read from the disk is asked for with it.
TEST(ReadAroundTest, GivesTheSpanFromTheCacheOrTheDisk) {
  scratch disk("karv-around-");
  constexpr std::size_t kWindow = dovavure::kReadAround;
  std::string bytes(3 * kWindow + 5000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 4093);
  disk.write("f", bytes);
  dovavure::archive_file file = -1;
  std::int64_t length = 0;
  std::string reason;
  ASSERT_TRUE(dovavure::open_archive_file(disk / "f", &file, &length, &reason)) << reason;
  const struct {
    std::size_t position, count;
  } kSpans[] = {
      {0, 16},                           // the header's place
      {kWindow - 100, 200},              // across a window's edge
      {kWindow + 4096, 3 * 4096},        // whole pages, inside a window
      {2 * kWindow + 10, kWindow - 20},  // just below a window's length
      {kWindow / 2, kWindow},            // a window's length: read as it is
      {bytes.size() - 300, 1000},        // past the file's end
      {bytes.size(), 10},                // at the file's end
      {bytes.size() + 4096, 10},         // beyond it
      {5, 0},                            // nothing
  };
  // How the span's part from its second page on is cached before the read:
  // all of it, none of it, or none of the span.
  enum class cached { all, head, none };
  for (const auto& span : kSpans) {
    for (const cached before : {cached::all, cached::head, cached::none}) {
      SCOPED_TRACE(std::to_string(span.position) + "+" + std::to_string(span.count) + " cached " +
                   std::to_string(static_cast<int>(before)));
      std::string want;
      if (span.position < bytes.size()) want = bytes.substr(span.position, span.count);
      std::string got_bytes(span.count + 1, '#');
      std::vector<char> warm(bytes.size());
      std::size_t got = 0;
      ASSERT_TRUE(dovavure::read_archive_file(file, 0, warm.data(), warm.size(), &got, &reason));
#ifndef _WIN32
      const int fd = static_cast<int>(file);
      if (before == cached::none) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      if (before == cached::head) {
        const off_t from = static_cast<off_t>((span.position / 4096 + 1) * 4096);
        posix_fadvise(fd, from, 0, POSIX_FADV_DONTNEED);
      }
#endif
      ASSERT_TRUE(dovavure::read_archive_around(file, static_cast<std::int64_t>(span.position),
                                                &got_bytes[0], span.count, &got, &reason))
          << reason;
      ASSERT_EQ(got, want.size());
      EXPECT_EQ(got_bytes.substr(0, got), want);
      EXPECT_EQ(got_bytes[span.count], '#');
    }
  }
#if defined(__linux__)
  // A span read from the disk brings its window into the cache, where the
  // file system lets its pages go (not a tmpfs).
  const int fd = static_cast<int>(file);
  // Written just now: only pages written back can be let go.
  ASSERT_EQ(fdatasync(fd), 0);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  void* map = mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  const auto resident = [&](std::size_t page) {
    unsigned char in[1] = {0};
    EXPECT_EQ(mincore(static_cast<char*>(map) + page * 4096, 4096, in), 0);
    return (in[0] & 1) != 0;
  };
  if (resident(32) || resident(33) || resident(63)) {
    munmap(map, bytes.size());
    dovavure::close_archive_file(file);
    GTEST_SKIP() << "this file system keeps its pages in memory";
  }
  char small[100];
  std::size_t got = 0;
  ASSERT_TRUE(
      dovavure::read_archive_around(file, 32 * 4096 + 50, small, sizeof small, &got, &reason));
  EXPECT_EQ(std::string(small, got), bytes.substr(32 * 4096 + 50, 100));
  // The window comes in behind the read: its last page is waited for (a
  // page that was never asked for never comes).
  bool last_came = false;
  for (int waited = 0; waited < 10000 && !(last_came = resident(63)); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(last_came) << "the window's last page was not asked for";
  EXPECT_FALSE(resident(64)) << "the next window was asked for";
  munmap(map, bytes.size());
#endif
  dovavure::close_archive_file(file);
}

}  // namespace
}  // namespace dovavure_test
