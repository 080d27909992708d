#include "archive/archive_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/entry_table.h"
#include "known_hashes.h"

namespace dovavure {
namespace {

TEST(CrcTable, KnownEntries) {
  EXPECT_EQ(crc_table[0], 0u);
  EXPECT_EQ(crc_table[1], 0x77073096u);
  EXPECT_EQ(crc_table[128], 0xEDB88320u);
  EXPECT_EQ(crc_table[255], 0x2D02EF8Du);
}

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
  // One byte c from a zero register hashes to crc_table[c]: check the fold
  // of every byte value at once.
  for (int c = 1; c < 256; ++c) {
    const char name[2] = {static_cast<char>(c), 0};
    const int folded = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    EXPECT_EQ(name_hash(name), crc_table[folded]) << "byte " << c;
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

TEST(EntryTable, AddEntryFillsTheRecordAsItIsStored) {
  entry_table table;
  ASSERT_EQ(table.add_entry("abc"), add_result::added);
  table[0].set_size(5);
  table[0].set_offset(288);
  ASSERT_EQ(table.entry_count(), 1u);
  ASSERT_EQ(table.byte_size(), kEntrySize);
  const unsigned char* b = table.bytes();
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
  EXPECT_EQ(table.bytes()[kEntrySize - 1], 0);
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

TEST(CompareEntryHash, UnsignedThreeWay) {
  archive_entry a{}, b{};
  const struct {
    std::uint32_t a, b;
    int expected;
  } cases[] = {{1, 2, -1}, {2, 1, 1}, {7, 7, 0}, {1, 0x80000000u, -1}, {0xFFFFFFFFu, 0, 1}};
  for (const auto& c : cases) {
    a.set_hash(c.a);
    b.set_hash(c.b);
    EXPECT_EQ(compare_entry_hash(a, b), c.expected) << std::hex << c.a << " vs " << c.b;
  }
}

// Sorting must put whole records in hash order, unsigned, and keep the
// order of addition among equal hashes.
TEST(EntryTable, SortMovesWholeRecordsStably) {
  entry_table table;
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) names.push_back("file" + std::to_string(i * 7919 % 3001));
  names.push_back("FILE1");  // hashes like file1, added after it
  for (const std::string& n : names) ASSERT_EQ(table.add_entry(n.c_str()), add_result::added);
  for (std::size_t i = 0; i < table.entry_count(); ++i) table[i].set_size(static_cast<int>(i));

  table.sort_entries();

  ASSERT_EQ(table.entry_count(), names.size());
  bool saw_high = false;
  for (std::size_t i = 0; i < table.entry_count(); ++i) {
    const archive_entry& e = table[i];
    ASSERT_EQ(e.hash(), name_hash(e.name())) << "record " << i << " was torn";
    ASSERT_EQ(names[static_cast<std::size_t>(e.size())], e.name()) << "record " << i;
    saw_high = saw_high || e.hash() >= 0x80000000u;
    if (i > 0) {
      ASSERT_LE(compare_entry_hash(table[i - 1], e), 0) << "order at " << i;
      if (table[i - 1].hash() == e.hash()) {
        ASSERT_LT(table[i - 1].size(), e.size()) << "stability";
      }
    }
  }
  EXPECT_TRUE(saw_high);
}

}  // namespace
}  // namespace dovavure
