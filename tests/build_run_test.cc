// The walk and the copy on trees held in memory: the limits of the format,
// reached without gigabytes on disk, links that loop, and the directory
// handles of a tree too wide to hold them all. Every run must leave no file
// open, and open one source file at a time, or one batch where the file
// system batches its calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "build/copy_engine.h"
#include "in_process.h"
#include "karv_reader.h"
#include "memory_file_system.h"

namespace dovavure_test {
namespace {

constexpr std::int64_t kMax = 2147483647;  // the largest archive: 2^31 - 1 bytes
constexpr std::int64_t kOneFileData = 16 + 272;

const char kTooBig[] = "a KARV archive can hold (2147483647 bytes)";

std::uint32_t word(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The ways the copy reads: one file at a time or a batch at a time, each
// file measured as it is opened, or opened unmeasured and measured after
// its first read, as the POSIX layer opens the files of a batch; and large
// files copied from file to file by the system, as Linux copies them, in
// parts of at most 300,000 bytes a call.
struct copy_mode {
  const char* what;
  bool batched;
  bool unmeasured;
  bool range = false;
  void apply(memory_file_system& fs) const {
    fs.set_batched(batched);
    fs.set_unmeasured_opens(unmeasured);
    fs.set_range_copies(range ? 300000 : 0);
  }
};
const copy_mode kCopyModes[] = {{"one file at a time", false, false},
                                {"batched", true, false},
                                {"unmeasured", false, true},
                                {"batched, unmeasured", true, true},
                                {"one file at a time, copied by the system", false, false, true},
                                {"batched, unmeasured, copied by the system", true, true, true}};
constexpr std::size_t kLeast = static_cast<std::size_t>(dovavure::kLeastRangeCopy);

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) >> 3);
  return bytes;
}

void expect_files_closed(const memory_file_system& fs) {
  EXPECT_EQ(fs.open_file_count(), 0) << "source files left open";
  EXPECT_LE(fs.most_open_files(), fs.batches_calls() ? static_cast<int>(dovavure::kBatchFiles) : 1)
      << "source files open at once";
  EXPECT_FALSE(fs.temporary_exists()) << "the temporary archive was left behind";
}

// Archives of one file, data/big, at and around the 2^31 - 1 bytes that an
// archive holds: checked in the copy, with the size that the file has when
// it is opened, whatever the listing said.
TEST(SizeLimits, AreExactAtTheLastByte) {
  const struct {
    const char* what;
    std::int64_t listed;   // the size that the listing gives
    std::int64_t at_open;  // the size that the copy sees
    std::vector<std::string> err;
  } cases[] = {
      {"an archive that ends at its last possible byte",
       kMax - kOneFileData,
       kMax - kOneFileData,
       {}},
      {"one byte more",
       kMax - kOneFileData + 1,
       kMax - kOneFileData + 1,
       {std::string("dovavure: the files of data add up to more than ") + kTooBig}},
      {"a file of 2^31 - 1 bytes, which fits no archive",
       kMax,
       kMax,
       {std::string("dovavure: the files of data add up to more than ") + kTooBig}},
      {"a file of 2^31 bytes",
       kMax + 1,
       kMax + 1,
       {"dovavure: cannot archive " + disk("data/big") + ": it is larger than " + kTooBig}},
      {"a file that grew to the last possible byte after the walk", 10, kMax - kOneFileData, {}},
      {"a file that grew one byte past it after the walk",
       10,
       kMax - kOneFileData + 1,
       {std::string("dovavure: the files of data add up to more than ") + kTooBig}},
      {"a file that shrank to fit after the walk", kMax + 1, kMax - kOneFileData, {}},
  };
  for (const auto& c : cases) {
    for (const copy_mode& mode : kCopyModes) {
      // The limits are checked at the open, before any byte is copied,
      // however the bytes go: each copy of gigabytes in the system's way
      // too would add minutes under the sanitizers and test nothing more.
      if (mode.range) continue;
      SCOPED_TRACE(std::string(c.what) + ", " + mode.what);
      memory_file_system fs;
      mode.apply(fs);
      fs.add_sized_file("data/big", c.listed);
      if (c.at_open != c.listed) fs.set_size_at_open("data/big", c.at_open);

      const captured_run r = run_in_process(fs, "out.karv", "data");

      EXPECT_EQ(lines_of(r.err), c.err);
      expect_files_closed(fs);
      if (!c.err.empty()) {
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(fs.has_output("out.karv"));
        continue;
      }
      ASSERT_EQ(r.status, 0);
      ASSERT_TRUE(fs.has_output("out.karv"));
      EXPECT_EQ(fs.output_length("out.karv"), kMax);
      const std::string& head = fs.output_head("out.karv");
      EXPECT_EQ(word(head, 0), 1u);                                         // entry_count
      EXPECT_EQ(word(head, 16), karv_hash("big"));                          // hash
      EXPECT_EQ(word(head, 20), static_cast<std::uint32_t>(c.at_open));     // size
      EXPECT_EQ(word(head, 24), static_cast<std::uint32_t>(kOneFileData));  // offset
      for (std::size_t at :
           {std::size_t{0}, std::size_t{4095}, std::size_t{4096}, std::size_t{1 << 20}}) {
        EXPECT_EQ(static_cast<unsigned char>(head[kOneFileData + at]),
                  memory_file_system::byte_at(static_cast<std::int64_t>(at)))
            << "data byte " << at;
      }
    }
  }
}

// Files read in one batch share the room left in the archive: after an
// earlier file grew to leave room for one of them, the next one is refused
// even though each alone would fit.
TEST(SizeLimits, AreCheckedForEveryFileOfABatch) {
  std::vector<std::string> names = {"a", "b", "c"};
  std::sort(names.begin(), names.end(),
            [](const std::string& x, const std::string& y) { return karv_hash(x) < karv_hash(y); });
  constexpr std::int64_t kData = 16 + 3 * 272;  // where the first file's bytes go
  constexpr std::int64_t kLeft = 150;           // room left after the first file
  for (const copy_mode& mode : kCopyModes) {
    SCOPED_TRACE(mode.what);
    memory_file_system fs;
    mode.apply(fs);
    fs.add_sized_file("data/" + names[0], 10);
    fs.set_size_at_open("data/" + names[0], kMax - kData - kLeft);
    fs.add_file("data/" + names[1], std::string(100, 'x'));
    fs.add_file("data/" + names[2], std::string(100, 'y'));

    const captured_run r = run_in_process(fs, "out.karv", "data");

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(r.err),
              (std::vector<std::string>{
                  std::string("dovavure: the files of data add up to more than ") + kTooBig}));
    EXPECT_FALSE(fs.has_output("out.karv"));
    expect_files_closed(fs);
  }
}

// Every file that no archive can hold is reported in the one run, the
// later ones as the copy, failed, opens the rest of the files.
TEST(SizeLimits, EveryFileTooLargeIsReportedInOneRun) {
  std::vector<std::string> names = {"a", "b", "c", "d"};
  std::sort(names.begin(), names.end(),
            [](const std::string& x, const std::string& y) { return karv_hash(x) < karv_hash(y); });
  for (const copy_mode& mode : kCopyModes) {
    SCOPED_TRACE(mode.what);
    memory_file_system fs;
    mode.apply(fs);
    fs.add_file("data/" + names[0], "small");
    fs.add_sized_file("data/" + names[1], kMax + 1);
    fs.add_file("data/" + names[2], "small");
    fs.add_sized_file("data/" + names[3], kMax + 1);

    const captured_run r = run_in_process(fs, "out.karv", "data");

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(r.err),
              (std::vector<std::string>{"dovavure: cannot archive " + disk("data/" + names[1]) +
                                            ": it is larger than " + kTooBig,
                                        "dovavure: cannot archive " + disk("data/" + names[3]) +
                                            ": it is larger than " + kTooBig}));
    EXPECT_FALSE(fs.has_output("out.karv"));
    expect_files_closed(fs);
  }
}

// A file opened unmeasured is read once where its change time, learned
// after the read, shows that it held still since it was opened: the first
// read holds it, or its first part. Where the change time is too recent to
// tell, the file is read again, and archived as the second read finds it.
TEST(UnmeasuredCopies, ReadAFileOnceWhereItsChangeTimeShowsItHeldStill) {
  const struct {
    const char* what;
    std::size_t size;
    bool lately;
  } cases[] = {
      {"small", 100, false},
      {"small, changed lately", 100, true},
      {"empty", 0, false},
      {"past its first read, held still", 450000, false},
      {"past its first read, changed lately", 450000, true},
  };
  for (const copy_mode& mode : kCopyModes) {
    if (!mode.unmeasured) continue;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + mode.what);
      memory_file_system fs;
      mode.apply(fs);
      std::string content(c.size, '\0');
      for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 13 + 1);
      fs.add_file("data/f", content);
      fs.add_file("data/g", "beside it");
      if (c.lately) fs.changed_lately("data/f");

      const captured_run r = run_in_process(fs, "out.karv", "data");

      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(unpack(fs.output_head("out.karv")),
                (std::map<std::string, std::string>{{"f", content}, {"g", "beside it"}}));
      if (c.lately) {
        EXPECT_GT(fs.bytes_read("data/f"), static_cast<std::int64_t>(c.size));
      } else {
        EXPECT_EQ(fs.bytes_read("data/f"), static_cast<std::int64_t>(c.size));
      }
      EXPECT_EQ(fs.bytes_read("data/g"), 9);
      expect_files_closed(fs);
    }
  }
}

// A file rewritten between its first read and the learning of its version
// is read again: the run fails where the second read disagrees with the
// first, and archives the new version where it only adds to what the first
// read saw. Either way no archive mixes two versions. A file that the first
// read found longer than its length says after is read again, whatever its
// change time claims.
TEST(UnmeasuredCopies, AChangeAfterTheFirstReadIsCaughtOrArchivedWhole) {
  const std::string old_content(300, 'o');
  const struct {
    const char* what;
    std::string rewritten;
    bool fails;
    bool hidden;
  } cases[] = {
      {"rewritten at the same length", std::string(150, 'o') + std::string(150, 'n'), true, false},
      {"rewritten at its start", "n" + std::string(299, 'o'), true, false},
      {"cut short", std::string(200, 'o'), true, false},
      {"cut short, its change time not showing it", std::string(200, 'o'), true, true},
      {"extended", old_content + "more", false, false},
  };
  for (const copy_mode& mode : kCopyModes) {
    if (!mode.unmeasured) continue;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + mode.what);
      memory_file_system fs;
      mode.apply(fs);
      fs.add_file("data/f", old_content);
      fs.rewrite_after_first_read("data/f", c.rewritten, c.hidden);

      const captured_run r = run_in_process(fs, "out.karv", "data");

      if (c.fails) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "dovavure: " + disk("data/f") + " changed as we read it\n");
        EXPECT_FALSE(fs.has_output("out.karv"));
      } else {
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(unpack(fs.output_head("out.karv")),
                  (std::map<std::string, std::string>{{"f", c.rewritten}}));
      }
      expect_files_closed(fs);
    }
  }
}

// A file that a process holds mapped shared changes without its times
// showing it: however the copy opens it, it is read twice whole, and the run
// fails where the reads differ, though its change time says it held still.
// A large file that changes only past its first part is caught too, and so
// is a file opened alone after a batch could not be.
TEST(MappedFiles, AreReadTwiceWholeAndFailWhereTheReadsDiffer) {
  std::string large(450000, 'o');
  std::string large_changed = large;
  std::fill(large_changed.begin() + 400000, large_changed.end(), 'n');
  const struct {
    const char* what;
    std::string content;
    std::string rewritten;  // swapped in after every read; empty: left alone
  } cases[] = {
      {"rewritten whole", std::string(300, 'o'), std::string(300, 'n')},
      {"rewritten past its first part", large, large_changed},
      {"rewritten at its last byte", std::string(5001, 'o'), std::string(5000, 'o') + "n"},
      {"held mapped, left alone", large, ""},
  };
  for (const copy_mode& mode : kCopyModes) {
    for (const auto& c : cases) {
      for (const bool alone : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + ", " + mode.what + (alone ? ", opened alone" : ""));
        memory_file_system fs;
        mode.apply(fs);
        fs.add_file("data/f", c.content);
        fs.add_file("data/g", "before");
        fs.map_shared("data/f", c.rewritten);
        // data/f comes before data/g in the table: opened alone after a
        // failed batch.
        if (alone) fs.fail_batch_opens(1);

        const captured_run r = run_in_process(fs, "out.karv", "data");

        expect_files_closed(fs);
        if (!c.rewritten.empty()) {
          EXPECT_EQ(r.status, 1);
          EXPECT_EQ(r.err, "dovavure: " + disk("data/f") + " changed as we read it\n");
          EXPECT_FALSE(fs.has_output("out.karv"));
          continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(unpack(fs.output_head("out.karv")),
                  (std::map<std::string, std::string>{{"f", c.content}, {"g", "before"}}));
        EXPECT_GE(fs.bytes_read("data/f"), 2 * static_cast<std::int64_t>(c.content.size()));
        EXPECT_EQ(fs.bytes_read("data/g"), 6);
      }
    }
  }
}

// What a run writes does not depend on how many bytes each read delivers.
TEST(ShortReads, GiveTheSameArchive) {
  const std::size_t sizes[] = {0, 1, 7, 4096, 199999, 200000, 200001, 450000};
  const auto make_tree = [&](memory_file_system& fs) {
    for (const std::size_t size : sizes) {
      std::string content(size, '\0');
      for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + size);
      fs.add_file("data/f" + std::to_string(size), content);
    }
  };
  for (const copy_mode& mode : kCopyModes) {
    memory_file_system whole;
    mode.apply(whole);
    make_tree(whole);
    const captured_run expected = run_in_process(whole, "out.karv", "data");
    ASSERT_EQ(expected.status, 0) << expected.err;
    for (const std::size_t per_read : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      SCOPED_TRACE(std::to_string(per_read) + " bytes a read" + ", " + mode.what);
      memory_file_system fs;
      mode.apply(fs);
      fs.set_most_bytes_per_read(per_read);
      make_tree(fs);

      const captured_run r = run_in_process(fs, "out.karv", "data");

      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, expected.out);
      EXPECT_TRUE(fs.output_head("out.karv") == whole.output_head("out.karv"))
          << "the archives differ";
      expect_files_closed(fs);
    }
  }
}

// A file whose bytes disagree with its length cannot be archived whole:
// the run fails and says which way. More bytes (as the system's generated
// files hold), wherever the extra bytes fall against the copy buffer; fewer,
// in a file that does not change, however few it lacks and wherever its
// end falls among the parts of the copy.
TEST(ClaimedLengths, AFileThatHoldsMoreOrFewerFailsTheRun) {
  const struct {
    std::size_t holds;
    std::int64_t claims;
  } cases[] = {{1, 0},
               {11, 5},
               {11, 10},
               {200001, 200000},
               {300000, 250000},
               {400001, 400000},
               {450000, 1},
               {0, 10},
               {4, 5},
               {199999, 200000},
               {200000, 200001},
               {449999, 450000},
               // Large enough for the system to copy them from file to file.
               {kLeast + 1, kLeast},
               {kLeast, kLeast + 1},
               {3 * kLeast, 2 * kLeast},
               {2 * kLeast, 3 * kLeast}};
  for (const auto& c : cases) {
    const char* const which = static_cast<std::int64_t>(c.holds) > c.claims ? "more" : "fewer";
    for (const copy_mode& mode : kCopyModes) {
      SCOPED_TRACE(std::to_string(c.holds) + " bytes that claim " + std::to_string(c.claims) +
                   ", " + mode.what);
      memory_file_system fs;
      mode.apply(fs);
      fs.add_file("data/a", "before");
      fs.add_file("data/gen", std::string(c.holds, 'g'));
      fs.set_claimed_length("data/gen", c.claims);
      fs.add_file("data/z", "after");

      const captured_run r = run_in_process(fs, "out.karv", "data");

      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(lines_of(r.err),
                (std::vector<std::string>{
                    "dovavure: cannot archive " + disk("data/gen") + ": it holds " + which +
                    " than the " + std::to_string(c.claims) + " bytes that its length says"}));
      EXPECT_FALSE(fs.has_output("out.karv"));
      expect_files_closed(fs);
    }
  }
}

// A large file goes from file to file by the system where it can, after
// its first part, and keeps every check of the copy: a change during that
// copy fails the run as on the other paths, a system that copies part of
// the file or none of it leaves the rest to the buffer, and a file that a
// process holds mapped is read, twice, as ever.
TEST(RangeCopies, KeepEveryCheckOfTheCopy) {
  const std::size_t size = 3 * kLeast + 7;
  const std::string content = pattern(size, 5);
  std::string same_length = content;
  same_length[size / 2] ^= 1;
  const struct {
    const char* what;
    std::size_t size;
    std::int64_t stop_after;  // range copies of the file stop after this many bytes
    std::string rewritten;    // during the first range copy; empty: left alone
    bool mapped;
    bool changed;  // the run fails: the file changed as it was read
    bool by_range;
  } cases[] = {
      {"whole", size, -1, "", false, false, true},
      {"at the least length", kLeast, -1, "", false, false, true},
      {"below the least length", kLeast - 1, -1, "", false, false, false},
      {"stopped by the system part way", size, 500000, "", false, false, true},
      {"refused by the system", size, 0, "", false, false, false},
      {"grown during it", size, -1, content + "more", false, true, true},
      {"cut during it", size, -1, content.substr(0, kLeast), false, true, true},
      {"rewritten at its length during it", size, -1, same_length, false, true, true},
      {"held mapped", size, -1, "", true, false, false},
  };
  for (const copy_mode& mode : kCopyModes) {
    if (!mode.range) continue;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + mode.what);
      memory_file_system fs;
      mode.apply(fs);
      fs.set_range_copies(300000, c.stop_after);
      const std::string bytes = content.substr(0, c.size);
      fs.add_file("data/f", bytes);
      fs.add_file("data/g", "beside it");
      if (!c.rewritten.empty()) fs.rewrite_during_range_copy("data/f", c.rewritten);
      if (c.mapped) fs.map_shared("data/f");

      const captured_run r = run_in_process(fs, "out.karv", "data");

      expect_files_closed(fs);
      if (c.by_range) {
        EXPECT_GT(fs.range_copied("data/f"), 0);
      } else {
        EXPECT_EQ(fs.range_copied("data/f"), 0);
      }
      if (c.changed) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "dovavure: " + disk("data/f") + " changed as we read it\n");
        EXPECT_FALSE(fs.has_output("out.karv"));
        continue;
      }
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(unpack(fs.output_head("out.karv")),
                (std::map<std::string, std::string>{{"f", bytes}, {"g", "beside it"}}));
      if (c.stop_after > 0) {
        EXPECT_EQ(fs.range_copied("data/f"), c.stop_after);
      }
    }
  }
}

// Where the file system serves two threads, the next batch is opened and
// read while the copy judges and writes the one before: the run says and
// writes exactly what it does one batch at a time, when it fails too, and
// closes every file. Three batches of files, a failure in the first and
// files too large in the others, or the prefetched batch opening nothing.
TEST(NextBatch, IsOpenedBesideTheCopyWithTheSameRun) {
  constexpr std::size_t kFiles = 2 * dovavure::kBatchFiles + 200;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kFiles; ++i) names.push_back("f" + std::to_string(i));
  std::sort(names.begin(), names.end(),
            [](const std::string& x, const std::string& y) { return karv_hash(x) < karv_hash(y); });
  enum class trouble { none, failures, prefetch_opens_nothing, prefetch_out_of_memory };
  const struct {
    const char* what;
    trouble kind;
  } kCases[] = {
      {"none", trouble::none},
      {"a file too large in each batch", trouble::failures},
      {"the second batch opens nothing", trouble::prefetch_opens_nothing},
      {"the second batch's open runs out of memory", trouble::prefetch_out_of_memory},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    captured_run runs[2];
    std::string archives[2];
    for (const bool two : {false, true}) {
      memory_file_system fs;
      fs.set_batched(true);
      fs.set_unmeasured_opens(true);
      fs.set_two_threads(two);
      const std::size_t later[] = {dovavure::kBatchFiles + 40, 2 * dovavure::kBatchFiles + 40};
      for (std::size_t i = 0; i < kFiles; ++i) {
        const std::string path = "data/" + names[i];
        if (c.kind == trouble::failures && i == 100) {
          fs.add_sized_file(path, 10);
          fs.set_size_at_open(path, kMax + 1);
        } else if (c.kind == trouble::failures && (i == later[0] || i == later[1])) {
          fs.add_sized_file(path, kMax + 1);
        } else {
          fs.add_file(path, pattern(i * 37 % 3000, static_cast<unsigned>(i)));
        }
      }
      if (c.kind == trouble::prefetch_opens_nothing) fs.fail_batch_opens(1, 1);
      if (c.kind == trouble::prefetch_out_of_memory) fs.run_out_of_memory_at_batch_open(1);
      runs[two] = run_in_process(fs, "out.karv", "data");
      if (fs.has_output("out.karv")) archives[two] = fs.output_head("out.karv");
      EXPECT_EQ(fs.open_file_count(), 0) << "source files left open";
      EXPECT_FALSE(fs.temporary_exists()) << "the temporary archive was left behind";
      EXPECT_EQ(fs.overlapping_batch_calls(), 0);
      const int batch = static_cast<int>(dovavure::kBatchFiles);
      if (two && c.kind == trouble::none) {
        EXPECT_GT(fs.most_open_files(), batch) << "no batch was opened beside the copy";
      }
      EXPECT_LE(fs.most_open_files(), (two ? 2 : 1) * batch) << "source files open at once";
    }
    EXPECT_EQ(runs[1].status, runs[0].status);
    EXPECT_EQ(runs[1].out, runs[0].out);
    EXPECT_EQ(runs[1].err, runs[0].err);
    EXPECT_EQ(archives[1], archives[0]);
    const bool fails = c.kind == trouble::failures || c.kind == trouble::prefetch_out_of_memory;
    EXPECT_EQ(runs[0].status, fails ? 1 : 0);
    if (c.kind == trouble::prefetch_out_of_memory) {
      EXPECT_EQ(runs[0].err, "dovavure: out of memory\n");
    }
    if (c.kind == trouble::failures) {
      EXPECT_EQ(lines_of(runs[0].err).size(), 3u) << runs[0].err;
    }
    if (!fails) {
      ASSERT_GE(archives[0].size(), 4u);
      EXPECT_EQ(word(archives[0], 0), kFiles);
    }
  }
}

// Links that lead back to a directory being walked are skipped with a
// warning; without that check the walk would never end.
TEST(DirectoryLoops, AreSkippedWithAWarning) {
  memory_file_system fs;
  fs.add_file("data/a.txt", "a");
  fs.add_file("data/sub/b.txt", "bb");
  fs.add_directory_link("data/sub/here", "data/sub");
  fs.add_directory_link("data/sub/up", "data");
  fs.add_directory("elsewhere");
  fs.add_file("elsewhere/c.txt", "ccc");
  fs.add_directory_link("data/out", "elsewhere");

  const captured_run r = run_in_process(fs, "out.karv", "data");

  const std::string loop = ": directory loop (it leads back to a directory that is being walked)";
  EXPECT_EQ(lines_of(r.err), (std::vector<std::string>{
                                 "dovavure: warning: skipping " + disk("data/sub/here") + loop,
                                 "dovavure: warning: skipping " + disk("data/sub/up") + loop,
                             }));
  ASSERT_EQ(r.status, 0);
  std::vector<karv_entry> entries;
  ASSERT_EQ(read_karv(fs.output_head("out.karv"), &entries), "");
  std::vector<std::string> names;
  for (const karv_entry& e : entries) names.push_back(e.name + "=" + e.data);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt=a", "out\\c.txt=ccc", "sub\\b.txt=bb"}));
  expect_files_closed(fs);
}

// More directories than the run keeps handles for: the copy, in hash order,
// must find each file again through directories opened anew.
TEST(DirectoryHandles, AWideAndDeepTreeArchivesWhole) {
  for (const copy_mode& mode : kCopyModes) {
    SCOPED_TRACE(mode.what);
    memory_file_system fs;
    mode.apply(fs);
    std::vector<std::pair<std::string, std::string>> expected;
    for (int i = 0; i < 600; ++i) {
      const std::string dir = "d" + std::to_string(i % 30) + "/e" + std::to_string(i);
      const std::string content = "file " + std::to_string(i);
      fs.add_file("data/" + dir + "/f.txt", content);
      expected.emplace_back("d" + std::to_string(i % 30) + "\\e" + std::to_string(i) + "\\f.txt",
                            content);
    }

    const captured_run r = run_in_process(fs, "out.karv", "data");

    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<karv_entry> entries;
    ASSERT_EQ(read_karv(fs.output_head("out.karv"), &entries), "");
    std::vector<std::pair<std::string, std::string>> archived;
    for (const karv_entry& e : entries) archived.emplace_back(e.name, e.data);
    std::sort(archived.begin(), archived.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(archived, expected);
    expect_files_closed(fs);
  }
}

// Names that differ only in case are both archived, and a warning says that
// a reader finds only the first; the console's progress lines and the exit
// status are those of any run.
TEST(CaseTwins, AreArchivedWithAWarning) {
  memory_file_system fs;
  for (const char* name :
       {"README", "readme", "Readme", "sub/A.txt", "sub/a.TXT", "x\xC4", "x\xE4"}) {
    fs.add_file(std::string("data/") + name, name);
  }
  // Two names of equal hash that are no twins.
  fs.add_file("data/q-qfmyakcp", "1");
  fs.add_file("data/q/zrurbo6m", "2");

  const captured_run r = run_in_process(fs, "out.karv", "data");

  ASSERT_EQ(r.status, 0);
  const std::string finds = " differ only in case: a reader that looks names up finds only ";
  EXPECT_EQ(lines_of(r.err),
            (std::vector<std::string>{
                "dovavure: warning: README and Readme" + finds + "README",
                "dovavure: warning: README and readme" + finds + "README",
                "dovavure: warning: sub\\A.txt and sub\\a.TXT" + finds + "sub\\A.txt",
            }));
  const std::vector<std::string> out = lines_of(r.out);
  EXPECT_EQ(out[out.size() - 11], "Number of files in KARV: 9");
  EXPECT_EQ(out[out.size() - 10], "Writing...");
  std::vector<karv_entry> entries;
  ASSERT_EQ(read_karv(fs.output_head("out.karv"), &entries), "");
  EXPECT_EQ(entries.size(), 9u);
}

bool starts_with(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Links that fan out, each level leading twice to the next, double the walk
// at every level: 30 levels would take a day. The walk stops once the
// outcome is known (the table is full) or at its bound on directories, and
// a walk never goes deeper than its bound on depth.
TEST(RunawayWalks, StopAtTheirBounds) {
  const std::string loop_free = "data";
  const struct {
    const char* what;
    int levels;
    int files_per_leaf;
    bool chain;  // one directory below the other, no links
    std::string first_line_head, first_line_tail;
  } cases[] = {
      {"links that fan out to files: the table fills", 30, 10, false,
       "dovavure: cannot archive " + disk("data/x/x/"),
       " and later files: a KARV archive holds at most 50000 files"},
      {"links that fan out to nothing: the bound on directories", 30, 0, false,
       "dovavure: cannot list " + disk("data/x/x/"),
       " and later directories: a walk enters at most 100000 directories"},
      {"a chain deeper than any name", 1100, 1, true,
       "dovavure: cannot list " + disk("data/d/d/d/"),
       ": a walk goes at most 1000 directories deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    memory_file_system fs;
    std::string level = "data";
    fs.add_directory(level);
    for (int i = 0; i < c.levels; ++i) {
      if (c.chain) {
        level += "/d";
        fs.add_directory(level);
        continue;
      }
      const std::string next = "levels/" + std::to_string(i + 1);
      fs.add_directory(next);
      fs.add_directory_link(level + "/x", next);
      fs.add_directory_link(level + "/y", next);
      level = next;
    }
    for (int f = 0; f < c.files_per_leaf; ++f) fs.add_file(level + "/f" + std::to_string(f), "");

    const captured_run r = run_in_process(fs, "out.karv", "data");

    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> err = lines_of(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err.substr(0, 2000);
    EXPECT_TRUE(starts_with(err[0], c.first_line_head)) << err[0].substr(0, 200);
    EXPECT_TRUE(ends_with(err[0], c.first_line_tail)) << err[0].substr(err[0].size() - 200);
    EXPECT_EQ(err[1], "dovavure: out.karv not written: 1 problem in data");
    EXPECT_FALSE(fs.has_output("out.karv"));
  }
}

// The bounds on depth and on directories entered, exactly at each bound and
// one past it.
TEST(RunawayWalks, BoundsAreExact) {
  const std::string deep_path = [] {
    std::string path = "data";
    for (int i = 0; i < 1000; ++i) path += "/d";
    return path;
  }();
  const struct {
    const char* what;
    int depth;    // a chain of this many directories below data
    int breadth;  // this many directories side by side in data
    std::vector<std::string> err;
  } cases[] = {
      {"1000 directories deep, data included", 999, 0, {}},
      {"1001 directories deep",
       1000,
       0,
       {"dovavure: cannot list " + disk(deep_path) + ": a walk goes at most 1000 directories deep",
        "dovavure: out.karv not written: 1 problem in data"}},
      {"100000 directories, data included", 0, 99999, {}},
      {"100001 directories",
       0,
       100000,
       {"dovavure: cannot list " + disk("data/d099999") +
            " and later directories: a walk enters at most 100000 directories",
        "dovavure: out.karv not written: 1 problem in data"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    memory_file_system fs;
    fs.add_file("data/top", "t");
    std::string level = "data";
    for (int i = 0; i < c.depth; ++i) fs.add_directory(level += "/d");
    for (int i = 0; i < c.breadth; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "data/d%06d", i);
      fs.add_directory(name);
    }

    const captured_run r = run_in_process(fs, "out.karv", "data");

    EXPECT_EQ(lines_of(r.err), c.err);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(fs.has_output("out.karv"), c.err.empty());
  }
}

// Console lines are formatted into a buffer of their own size and into a
// larger one past it: a line of the buffer's exact length, and one byte
// either side, comes out whole (4096 bytes for progress lines, 1024 for
// messages). The source path, as long as needed, sets the lengths.
TEST(ConsoleLines, AreWholeAtEachLengthAroundTheirBuffer) {
  const std::string creating_head = "Creating out.karv with contents ";
  const std::string creating_tail = "\\*.* (recursive)";
  const std::string not_written_head = "out.karv not written: 1 problem in ";
  const struct {
    const std::string* head;
    const std::string* tail;
    std::size_t length;  // of the whole line, "dovavure: " not counted
  } cases[] = {
      {&creating_head, &creating_tail, 4095}, {&creating_head, &creating_tail, 4096},
      {&creating_head, &creating_tail, 4097}, {&not_written_head, nullptr, 1023},
      {&not_written_head, nullptr, 1024},     {&not_written_head, nullptr, 1025},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.head + "... " + std::to_string(c.length) + " bytes");
    const std::size_t fixed = c.head->size() + (c.tail != nullptr ? c.tail->size() : 0);
    const std::string source(c.length - fixed, 's');
    memory_file_system fs;  // holds no source directory: the run fails

    const captured_run r = run_in_process(fs, "out.karv", source);

    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> out = lines_of(r.out);
    const std::vector<std::string> err = lines_of(r.err);
    ASSERT_EQ(out.size(), 2u);
    ASSERT_FALSE(err.empty());
    if (c.tail != nullptr) {
      EXPECT_EQ(out[1], *c.head + source + *c.tail);
      EXPECT_EQ(out[1].size(), c.length);
    } else {
      EXPECT_EQ(err.back(), "dovavure: " + *c.head + source);
      EXPECT_EQ(err.back().size(), c.length + 10);
    }
  }
}

}  // namespace
}  // namespace dovavure_test
