// karv verify and dovavure judge a tree through one walk: where dovavure
// archives a tree, verify passes the archive against it; where dovavure
// refuses it, verify fails with the same reasons. Trees in memory for the
// walk's rules and the comparison's reads, a real one for the archive's
// own entry and its hard links.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive_bytes.h"
#include "in_process.h"
#include "karv/karv_commands.h"
#include "memory_file_system.h"
#include "scratch.h"

namespace dovavure_test {
namespace {

namespace fs = std::filesystem;

// What a karv command printed, in this process.
struct karv_output {
  int result = 0;
  std::string out, err;
};

karv_output run_karv(const std::function<int(karv::console&)>& command) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  if (out == nullptr || err == nullptr) throw std::runtime_error("tmpfile");
  karv::console io(out, err);
  karv_output r;
  r.result = command(io);
  r.out = contents(out);
  r.err = contents(err);
  return r;
}

// Compares the archive `bytes` with the tree "data" of `files`.
karv_output compare(memory_file_system& files, const std::string& bytes) {
  karv::core::reader archive;
  std::string error;
  if (!archive.open_memory(bytes.data(), bytes.size(), &error)) throw std::runtime_error(error);
  return run_karv([&](karv::console& io) {
    return karv::compare_with_tree(io, archive, "out.karv", "data", files, nullptr, nullptr);
  });
}

// The problems that dovavure reported, without its name, its warnings and
// its last line, which sums them up.
std::vector<std::string> dovavure_problems(const std::string& err) {
  std::vector<std::string> problems;
  for (const std::string& line : lines_of(err)) {
    if (line.compare(0, 10, "dovavure: ") != 0 || line.compare(10, 8, "warning:") == 0) continue;
    if (line.find(" not written: ") != std::string::npos) continue;
    problems.push_back(line.substr(10));
  }
  return problems;
}

std::vector<std::string> without_program(const std::string& err) {
  std::vector<std::string> lines;
  for (const std::string& line : lines_of(err)) lines.push_back(line.substr(line.find(": ") + 2));
  return lines;
}

TEST(OneWalk, VerifyJudgesATreeInMemoryAsDovavureDoes) {
  const std::string deep = [] {
    std::string path = "data";
    for (int i = 0; i < 1000; ++i) path += "/d";
    return path;
  }();
  const struct {
    const char* what;
    std::function<void(memory_file_system&)> make;  // makes data
    bool archived;
    // Where dovavure refuses the tree, verify is given an empty archive and
    // reports, besides the walk's problems, each file that the walk found
    // but the table cannot take: that report. Empty where the walk itself
    // refuses the tree: then both report the walk's problems alike.
    std::string table_refuses;
  } rows[] = {
      {"names beginning with a dot, files at every depth",
       [](memory_file_system& fs) {
         fs.add_file("data/a.txt", "alpha");
         fs.add_file("data/.profile", "hidden");
         fs.add_file("data/.cache/x", "below a dot");
         fs.add_file("data/sub/b.txt", "beta");
         fs.add_file("data/sub/deeper/c.b.d", "gamma");
         fs.add_directory("data/empty");
       },
       true, ""},
      {"a directory loop and a FIFO, left out with warnings",
       [](memory_file_system& fs) {
         fs.add_file("data/a.txt", "alpha");
         fs.add_directory_link("data/sub/up", "data");
         fs.add_directory_link("data/sub/here", "data/sub");
         fs.add_special("data/pipe");
       },
       true, ""},
      {"a directory link out of the tree, followed",
       [](memory_file_system& fs) {
         fs.add_file("elsewhere/c.txt", "ccc");
         fs.add_directory_link("data/out", "elsewhere");
       },
       true, ""},
      {"names that hold a backslash, a file's and a directory's",
       [](memory_file_system& fs) {
         fs.add_file("data/a\\b", "x");
         fs.add_file("data/c\\d/e", "y");
       },
       false, ""},
      {"1000 directories deep, data included",
       [&](memory_file_system& fs) {
         fs.add_file("data/top", "t");
         fs.add_directory(deep.substr(0, deep.size() - 2));
       },
       true, ""},
      {"1001 directories deep", [&](memory_file_system& fs) { fs.add_directory(deep); }, false, ""},
      {"a name longer than an archive holds",
       [](memory_file_system& fs) { fs.add_file("data/" + std::string(256, 'n'), "n"); }, false,
       std::string(256, 'n') + " is in data but not in out.karv"},
      {"a file longer than an archive holds",
       [](memory_file_system& fs) { fs.add_sized_file("data/big", 2147483648); }, false,
       "big is in data but not in out.karv"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    memory_file_system files;
    row.make(files);
    const captured_run built = run_in_process(files, "out.karv", "data");
    ASSERT_EQ(built.status, row.archived ? 0 : 1) << built.err;
    const std::string archive = row.archived ? files.output_head("out.karv") : build_archive({});

    const karv_output verified = compare(files, archive);

    if (row.archived) {
      EXPECT_EQ(verified.result, 0);
      EXPECT_EQ(verified.err, "");
    } else if (row.table_refuses.empty()) {
      EXPECT_EQ(without_program(verified.err), dovavure_problems(built.err));
      EXPECT_EQ(verified.result, static_cast<int>(dovavure_problems(built.err).size()));
    } else {
      EXPECT_EQ(without_program(verified.err), std::vector<std::string>{row.table_refuses});
      EXPECT_EQ(verified.result, 1);
    }
    EXPECT_EQ(files.open_file_count(), 0);
  }
}

// The file's bytes come back a few at a time from some file systems, and a
// generated file may hold more than its length says: the comparison reads
// until it has the entry's bytes, and then asks for one more.
TEST(OneWalk, VerifyReadsEveryByteAndOneMore) {
  // Longer than the comparison's buffer: its last bytes come in a later round.
  std::string text;
  for (std::size_t i = 0; i < karv::kBufferSize + 3000; ++i)
    text += static_cast<char>('a' + i % 26);
  const std::string length = std::to_string(text.size());
  std::string changed = text;
  changed[text.size() - 1] = '!';
  const struct {
    const char* what;
    std::string holds;     // what data/f holds
    std::int64_t claimed;  // the length it says it has; -1: its own
    std::size_t per_read;  // bytes that a read delivers at most; 0: any
    std::vector<std::string> reported;
  } cases[] = {
      {"short reads", text, -1, 4093, {}},
      {"its last byte differs, through short reads",
       changed,
       -1,
       4093,
       {"karv: f differs: " + disk("data/f") + " has other bytes from byte " +
        std::to_string(text.size() - 1) + " on"}},
      {"more bytes than its length says",
       text + "more",
       static_cast<std::int64_t>(text.size()),
       0,
       {"karv: f differs: " + disk("data/f") + " holds more than its " + length + " bytes"}},
      {"more bytes than its length says, through short reads",
       text + "more",
       static_cast<std::int64_t>(text.size()),
       4093,
       {"karv: f differs: " + disk("data/f") + " holds more than its " + length + " bytes"}},
      {"fewer bytes than its length says",
       text.substr(0, 2000),
       static_cast<std::int64_t>(text.size()),
       0,
       {"karv: f differs: " + disk("data/f") + " has other bytes from byte 2000 on"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    memory_file_system files;
    files.add_file("data/f", c.holds);
    if (c.claimed >= 0) files.set_claimed_length("data/f", c.claimed);
    files.set_most_bytes_per_read(c.per_read);

    const karv_output verified = compare(files, build_archive({{"f", text}}));

    EXPECT_EQ(lines_of(verified.err), c.reported);
    EXPECT_EQ(verified.result, static_cast<int>(c.reported.size()));
    EXPECT_EQ(files.open_file_count(), 0);
  }
}

// dovavure leaves out the archive it writes inside the tree, and archives
// a file of another directory named like it, and a hard link of it, a file
// of its own: so does verify, on every system.
TEST(OneWalk, VerifyLeavesOutTheArchiveButNotItsHardLink) {
  scratch dir("karv-walk-");
  dir.write("data/self.karv", "named like the archive");
  dir.write("data/sub/b.txt", "beta");
  const std::string data = dir.native("data");
  const std::string archive = dir.native("data/sub/self.karv");
  const auto verify = [&] {
    return run_karv([&](karv::console& io) { return karv::verify(io, archive, &data); });
  };
  captured_run built = run_in_process(dovavure::system_file_system(), archive, data);
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.err, "");

  karv_output verified = verify();
  EXPECT_EQ(verified.result, 0) << verified.err;
  EXPECT_EQ(verified.err, "");
  EXPECT_EQ(verified.out, archive + ": 2 files, well formed, the same as " + data + "\n");

  fs::create_hard_link(archive, dir.native("data/hard.karv"));
  verified = verify();
  EXPECT_EQ(verified.result, 1);
  EXPECT_EQ(verified.err, "karv: hard.karv is in " + data + " but not in " + archive + "\n" +
                              "karv: " + archive + " does not match " + data + ": 1 difference\n");

  // dovavure archives the hard link: the tree and the archive agree again.
  built = run_in_process(dovavure::system_file_system(), archive, data);
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_NE(built.out.find("adding file hard.karv into KARV"), std::string::npos);
  verified = verify();
  EXPECT_EQ(verified.result, 0) << verified.err;
  EXPECT_EQ(verified.out, archive + ": 3 files, well formed, the same as " + data + "\n");
}

// A tree of more directories than a walk enters cannot be compared: the
// files past the bound may be there, and none is called missing. One
// directory fewer is compared as any tree.
TEST(OneWalk, VerifySaysATreeTooLargeToWalkCannotBeCompared) {
  for (const int directories : {99999, 100000}) {
    SCOPED_TRACE(std::to_string(directories) + " directories in data");
    memory_file_system files;
    files.add_file("data/top", "t");
    char name[32];
    for (int i = 0; i < directories; ++i) {
      std::snprintf(name, sizeof name, "data/d%06d", i);
      files.add_directory(name);
    }
    std::snprintf(name, sizeof name, "data/d%06d/f", directories - 1);
    files.add_file(name, "last");
    std::snprintf(name, sizeof name, "d%06d\\f", directories - 1);
    const std::string archive = build_archive({{"top", "t"}, {name, "last"}});
    const karv_output verified = compare(files, archive);
    if (directories < 100000) {
      EXPECT_EQ(verified.result, 0);
      EXPECT_EQ(verified.err, "");
      continue;
    }
    EXPECT_EQ(verified.result, 2);
    EXPECT_EQ(lines_of(verified.err),
              (std::vector<std::string>{
                  "karv: cannot list " + disk("data/d099999") +
                      " and later directories: a walk enters at most 100000 directories",
                  "karv: cannot compare out.karv with data: the tree cannot be walked whole"}));
    karv::core::reader opened;
    std::string error;
    ASSERT_TRUE(opened.open_memory(archive.data(), archive.size(), &error)) << error;
    bool whole = true;
    run_karv([&](karv::console& io) {
      return karv::compare_with_tree(io, opened, "out.karv", "data", files, nullptr, nullptr,
                                     &whole);
    });
    EXPECT_FALSE(whole);
  }
}

}  // namespace
}  // namespace dovavure_test
