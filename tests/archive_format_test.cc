#include "format/archive_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "format/archive_checks.h"
#include "format/entry_table.h"
#include "karv_reader.h"
#include "known_hashes.h"

namespace dovavure {
namespace {

TEST(NameHash, KnownAnswers) {
  for (const auto& c : dovavure_test::kKnownHashes) {
    EXPECT_EQ(name_hash(c.name), c.hash) << "name \"" << c.name << "\"";
  }
}

TEST(NameHash, FoldsOnlyAsciiCapitals) {
  // The separator is part of the name.
  EXPECT_NE(name_hash("data\\maps\\b.dat"), name_hash("data/maps/b.dat"));
  // 0xC4 is a capital in some code pages; it is hashed as it is.
  EXPECT_NE(name_hash("\xC4"), name_hash("\xE4"));
  // Every byte value, alone and inside a name, against the tests' own
  // bitwise hash, which folds by its own rule.
  for (int c = 1; c < 256; ++c) {
    const std::string name = "x" + std::string(1, static_cast<char>(c)) + "Y";
    EXPECT_EQ(name_hash(name.c_str()), dovavure_test::karv_hash(name)) << "byte " << c;
  }
}

TEST(ArchiveHeader, EncodesLittleEndianWords) {
  archive_header header;
  header.entry_count = 0x01020304;
  unsigned char bytes[kHeaderSize];
  encode_header(header, bytes);
  const unsigned char expected[kHeaderSize] = {4, 3, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(bytes, expected, kHeaderSize));
}

TEST(ArchiveHeader, DecodesEveryWordAsStored) {
  const unsigned char bytes[kHeaderSize] = {4, 3, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0, 0, 0};
  const archive_header header = decode_header(bytes);
  EXPECT_EQ(header.entry_count, 0x01020304u);
  EXPECT_EQ(header.fixed_one, 2u);
  EXPECT_EQ(header.reserved1, 0x80000000u);
  EXPECT_EQ(header.reserved2, 0xFFu);
}

// An entry's words decode as they were encoded, the signed ones with their
// sign (a size of 0xFFFFFFFF is -1, which the checks refuse); the name is
// found up to its terminator and nowhere without one.
TEST(ArchiveEntry, DecodesWhatItEncodes) {
  const entry_fields cases[] = {{0xCA6598D0u, 5, 288, 0},
                                {0xFFFFFFFFu, -1, INT32_MIN, 0x80000001u},
                                {0, INT32_MAX, 0x01020304, 7}};
  for (const entry_fields& f : cases) {
    unsigned char b[kEntrySize];
    std::memset(b, 0xEE, sizeof b);
    encode_entry(f, "dir\\a", b);
    const entry_fields back = decode_entry(b);
    EXPECT_EQ(back.hash, f.hash);
    EXPECT_EQ(back.size, f.size);
    EXPECT_EQ(back.offset, f.offset);
    EXPECT_EQ(back.reserved, f.reserved);
    std::string_view name;
    ASSERT_TRUE(decode_name(b, &name));
    EXPECT_EQ(name, "dir\\a");
    for (std::size_t i = kEntryNameOffset + 5; i < kEntrySize; ++i) ASSERT_EQ(b[i], 0) << i;
  }
  unsigned char unterminated[kEntrySize];
  std::memset(unterminated, 'x', sizeof unterminated);
  std::string_view name = "kept";
  EXPECT_FALSE(decode_name(unterminated, &name));
  unterminated[kEntrySize - 1] = 0;
  ASSERT_TRUE(decode_name(unterminated, &name));
  EXPECT_EQ(name.size(), kMaxNameLength);
}

// The checks of an archive's length and header, which every reader applies
// before it reads the table: the limits exact at their last value, every
// wrong word reported in order, and a table past the end refused.
TEST(ArchiveChecks, LengthAndHeaderAtTheirLimits) {
  const std::int64_t full_table = kHeaderSize + kEntrySize * kMaxEntries;
  struct row {
    std::uint32_t words[4];  // count, fixed, reserved1, reserved2
    std::int64_t length;
    bool readable;
    std::vector<std::string> problems;
  };
  const row rows[] = {
      {{0, 1, 0, 0}, 16, true, {}},
      {{50000, 1, 0, 0}, full_table, true, {}},
      {{50001, 1, 0, 0},
       full_table + kEntrySize,
       false,
       {"header: entry count is 50001, more than a KARV archive holds (50000)"}},
      {{0xFFFFFFFFu, 1, 0, 0},
       kMaxArchiveSize,
       false,
       {"header: entry count is 4294967295, more than a KARV archive holds (50000)"}},
      {{2, 1, 0, 0},
       559,
       false,
       {"header: entry count is 2, whose table would end at byte 560, past the end of the "
        "archive (559 bytes)"}},
      {{0, 2, 5, 0x80000000u},
       16,
       true,
       {"header: fixed word is 0x00000002, expected 1",
        "header: first reserved word is 0x00000005, expected 0",
        "header: second reserved word is 0x80000000, expected 0"}},
  };
  for (const row& r : rows) {
    unsigned char header[kHeaderSize];
    for (int w = 0; w < 4; ++w) store_u32(header + 4 * w, r.words[w]);
    std::size_t count = 12345;
    std::vector<std::string> problems;
    EXPECT_EQ(check_archive_header(header, r.length, &count, &problems), r.readable) << r.words[0];
    EXPECT_EQ(problems, r.problems) << r.words[0];
    if (r.readable) {
      EXPECT_EQ(count, r.words[0]);
    }
  }
  const struct {
    std::int64_t length;
    const char* problem;  // nullptr: it can be an archive
  } lengths[] = {
      {15, "the archive is 15 bytes long, shorter than its 16-byte header"},
      {16, nullptr},
      {kMaxArchiveSize, nullptr},
      {kMaxArchiveSize + 1,
       "the archive is 2147483648 bytes long, larger than a KARV archive can be (2147483647 "
       "bytes)"},
  };
  for (const auto& l : lengths) {
    std::vector<std::string> problems;
    EXPECT_EQ(check_archive_length(l.length, &problems), l.problem == nullptr) << l.length;
    EXPECT_EQ(problems, l.problem == nullptr ? std::vector<std::string>()
                                             : std::vector<std::string>{l.problem})
        << l.length;
  }
}

TEST(EntryTable, AddEntryFillsTheRecordAsItIsStored) {
  entry_table table;
  ASSERT_EQ(table.add_entry("abc"), add_result::added);
  table[0].set_size(5);
  table[0].set_offset(288);
  ASSERT_EQ(table.entry_count(), 1u);
  ASSERT_EQ(table.byte_size(), kEntrySize);
  unsigned char b[kEntrySize];
  std::memset(b, 0xEE, sizeof b);  // the encoding must write every byte
  table.encode(0, 1, b);
  const unsigned char fields[16] = {0xD0, 0x98, 0x65, 0xCA, 5, 0, 0, 0, 0x20, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(b, fields, sizeof fields));
  EXPECT_EQ(0, std::memcmp(b + 16, "abc", 3));
  for (std::size_t i = 19; i < kEntrySize; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
  EXPECT_EQ(table[0].hash(), 0xCA6598D0u);
  EXPECT_EQ(table[0].size(), 5);
  EXPECT_EQ(table[0].offset(), 288);
  EXPECT_EQ(table[0].reserved(), 0u);
  EXPECT_STREQ(table[0].name(), "abc");
}

TEST(EntryTable, KeepsTheCaseOfNamesThatHashAlike) {
  entry_table table;
  table.add_entry("Readme.TXT");
  table.add_entry("readme.txt");
  EXPECT_EQ(table[0].hash(), table[1].hash());
  EXPECT_STREQ(table[0].name(), "Readme.TXT");
  EXPECT_STREQ(table[1].name(), "readme.txt");
}

TEST(EntryTable, NameLengthLimit) {
  entry_table table;
  const std::string longest(kMaxNameLength, 'n');
  EXPECT_EQ(table.add_entry(longest.c_str()), add_result::added);
  EXPECT_EQ(table[0].name(), longest);
  unsigned char b[kEntrySize];
  std::memset(b, 0xEE, sizeof b);
  table.encode(0, 1, b);
  EXPECT_EQ(0, std::memcmp(b + kEntryNameOffset, longest.data(), kMaxNameLength));
  EXPECT_EQ(b[kEntrySize - 1], 0);
  EXPECT_EQ(table.add_entry((longest + "n").c_str()), add_result::name_too_long);
  EXPECT_EQ(table.entry_count(), 1u);
}

TEST(EntryTable, CapacityLimit) {
  entry_table table;
  for (std::size_t i = 0; i < kMaxEntries; ++i) {
    ASSERT_EQ(table.add_entry(std::to_string(i).c_str()), add_result::added) << i;
  }
  EXPECT_EQ(table.add_entry("one more"), add_result::table_full);
  EXPECT_EQ(table.entry_count(), kMaxEntries);
}

// Sorting must put whole records in hash order, unsigned, and keep the
// order of addition among equal hashes. Names that differ only in the case
// of their letters hash alike: 8 words in all 256 spellings each make 2,048
// records in 8 runs of 256 ties, added in shuffled order.
TEST(EntryTable, SortMovesWholeRecordsStably) {
  std::vector<std::string> names;
  for (const char* word : {"alphabet", "bravados", "charlies", "deltaway", "echoings", "foxtrots",
                           "golfings", "hotelier"}) {
    for (int spelling = 0; spelling < 256; ++spelling) {
      std::string name = word;
      for (int i = 0; i < 8; ++i) {
        if ((spelling >> i & 1) != 0) name[i] = static_cast<char>(name[i] - 'a' + 'A');
      }
      names.push_back(name);
    }
  }
  std::shuffle(names.begin(), names.end(), std::mt19937(7));
  entry_table table;
  for (const std::string& n : names) ASSERT_EQ(table.add_entry(n.c_str(), 0), add_result::added);
  // Each record carries its place of addition, in its size and in its tag.
  for (std::size_t i = 0; i < table.entry_count(); ++i) table[i].set_size(static_cast<int>(i));
  entry_table tagged;
  for (std::size_t i = 0; i < names.size(); ++i) {
    tagged.add_entry(names[i].c_str(), static_cast<std::uint32_t>(i));
  }

  table.sort_entries();
  tagged.sort_entries();

  ASSERT_EQ(table.entry_count(), names.size());
  std::size_t ties = 0;
  for (std::size_t i = 0; i < table.entry_count(); ++i) {
    const auto e = table[i];
    ASSERT_EQ(e.hash(), name_hash(e.name())) << "record " << i << " was torn";
    ASSERT_EQ(names[static_cast<std::size_t>(e.size())], e.name()) << "record " << i;
    ASSERT_EQ(tagged.tag(i), static_cast<std::uint32_t>(e.size())) << "tag of record " << i;
    if (i > 0) {
      ASSERT_LE(table[i - 1].hash(), e.hash()) << "order at " << i;
      if (table[i - 1].hash() == e.hash()) {
        ++ties;
        ASSERT_LT(table[i - 1].size(), e.size()) << "stability at " << i;
      }
    }
  }
  EXPECT_EQ(ties, names.size() - 8);
}

// Hashes compare as unsigned numbers: 0x80000000 and up sort last.
TEST(EntryTable, SortIsUnsigned) {
  std::vector<std::pair<std::uint32_t, std::string>> by_hash;
  entry_table table;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "n" + std::to_string(i);
    table.add_entry(name.c_str());
    by_hash.emplace_back(name_hash(name.c_str()), name);
  }
  std::stable_sort(by_hash.begin(), by_hash.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_LT(by_hash.front().first, 0x80000000u);
  ASSERT_GE(by_hash.back().first, 0x80000000u);

  table.sort_entries();

  for (std::size_t i = 0; i < by_hash.size(); ++i) {
    EXPECT_EQ(table[i].name(), by_hash[i].second) << "record " << i;
  }
}

TEST(ArchiveName, ComponentsAndTheLastOne) {
  EXPECT_TRUE(is_name_component("a.b c"));
  EXPECT_FALSE(is_name_component("a\\b"));
  EXPECT_STREQ(last_component("data\\maps\\b.dat"), "b.dat");
  EXPECT_STREQ(last_component("top.txt"), "top.txt");
}

// A byte 0x80 to 0x9F is a C1 control to a terminal unless it continues a
// well-formed UTF-8 character: the 8-bit CSI (0x9B) drives a terminal as
// ESC [ does. Windows builds keep those bytes.
TEST(PrintableName, EscapesRawC1BytesButNotTheCharactersTheyContinue) {
  const struct {
    const char* name;
    const char* shown;
  } kCases[] = {
      {"a\x9B"
       "2Jb",
       "a\\x9B2Jb"},
      {"\x80\x9F\xA0", "\\x80\\x9F\xA0"},
      {"\xC5\x9B", "\xC5\x9B"},                     // s with an acute accent
      {"\xE2\x80\x9B", "\xE2\x80\x9B"},             // U+201B
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},     // U+1F600
      {"\xC2\x9B", "\\xC2\\x9B"},                   // CSI, UTF-8 encoded
      {"\xE0\x9B\x80", "\xE0\\x9B\\x80"},           // no overlong form
      {"\xED\xA0\x80", "\xED\xA0\\x80"},            // no surrogate
      {"\xF4\x90\x80\x80", "\xF4\\x90\\x80\\x80"},  // nothing past U+10FFFF
      {"\xC0\x9B", "\xC0\\x9B"},                    // never a lead byte
      {"\xE2\x80", "\xE2\\x80"},                    // cut short
      {"\xC5\x9B\x9B", "\xC5\x9B\\x9B"},            // one continuation too many
  };
  for (const auto& c : kCases) {
#ifdef _WIN32
    // Names are in the ANSI code page, where those bytes are letters: only
    // the UTF-8 encoded C1 controls are escaped.
    const std::string expected = std::string(c.name) == "\xC2\x9B" ? c.shown : c.name;
#else
    const std::string expected = c.shown;
#endif
    EXPECT_EQ(printable_name(c.name), expected) << c.shown;
  }
}

}  // namespace
}  // namespace dovavure
