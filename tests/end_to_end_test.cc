// Runs the built program on real trees in temporary directories and checks
// its console output and the archives it writes, byte for byte or with the
// independent reader. Every run uses the temporary directory as its working
// directory and relative arguments, so that the same tests can drive another
// build of the tool through $DOVAVURE_TOOL.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "format/archive_format.h"
#include "karv_reader.h"
#include "known_hashes.h"
#include "test_support.h"
#include "tree_generator.h"

namespace dovavure_test {
namespace {

namespace fs = std::filesystem;

const char kBanner[] = "dovavure - KARV archive builder";
const char kUsage[] = "Usage is: dovavure <karv file> <directory name>";

using text_lines = std::vector<std::string>;

// The console's lines without their line ends; a Windows console ends them
// with "\r\n".
text_lines console_lines(const std::string& text) {
  text_lines result = lines(text);
  for (std::string& line : result) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return result;
}

tool_result run_in(const temp_dir& dir, const std::vector<std::string>& args) {
  tool_options options;
  options.cwd = dir.path();
  return run_tool(args, options);
}

std::string creating_line(const std::string& archive, const std::string& source) {
  return "Creating " + archive + " with contents " + source + "\\*.* (recursive)";
}

// What the archive of `root` must hold: every regular file below it whose
// path has no component beginning with a dot, by its name in the archive,
// which is in the ANSI code page for a Windows build.
std::map<std::string, std::string> tree_files(const std::string& root) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename().string()[0] == '.') {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink() || !it->is_regular_file()) continue;
    std::string name = it->path().string().substr(root.size() + 1);
    std::replace(name.begin(), name.end(), '/', '\\');
    files[tool_name(name)] = read_file(it->path().string());
  }
  return files;
}

// Checks that `archive` is well formed and holds each of `files` exactly
// once, with its bytes, and nothing else. Fills *entries when given.
::testing::AssertionResult holds_files(const std::string& archive,
                                       const std::map<std::string, std::string>& files,
                                       std::vector<karv_entry>* entries = nullptr) {
  std::vector<karv_entry> read;
  const std::string problem = read_karv(archive, &read);
  if (!problem.empty()) return ::testing::AssertionFailure() << "malformed archive: " << problem;
  std::set<std::string> seen;
  for (const karv_entry& entry : read) {
    if (!seen.insert(entry.name).second) {
      return ::testing::AssertionFailure() << "\"" << printable(entry.name) << "\" is twice";
    }
    const auto file = files.find(entry.name);
    if (file == files.end()) {
      return ::testing::AssertionFailure() << "\"" << printable(entry.name) << "\" is not a file";
    }
    if (entry.data != file->second) {
      return ::testing::AssertionFailure()
             << "\"" << printable(entry.name) << "\" holds " << entry.data.size()
             << " bytes that differ from the " << file->second.size() << " bytes of the file";
    }
  }
  for (const auto& file : files) {
    if (seen.count(file.first) == 0) {
      return ::testing::AssertionFailure() << "\"" << printable(file.first) << "\" is missing";
    }
  }
  if (entries != nullptr) *entries = std::move(read);
  return ::testing::AssertionSuccess();
}

std::vector<std::string> names_of(const std::vector<karv_entry>& entries) {
  std::vector<std::string> names;
  for (const karv_entry& entry : entries) names.push_back(entry.name);
  return names;
}

// The archive's temporary files begin with ".dovavure-".
bool has_temporary_file(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(".dovavure-", 0) == 0) return true;
  }
  return false;
}

void put_word(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

std::uint32_t word(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Bytes that repeat nowhere, so that a chunk copied twice or to the wrong
// place shows.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// ---------------------------------------------------------------------------
// The reader itself: it must compute the hash right and reject every kind of
// broken archive, or the checks below would prove nothing.

TEST(KarvReader, HashKnownAnswers) {
  for (const auto& c : kKnownHashes) EXPECT_EQ(karv_hash(c.name), c.hash) << "\"" << c.name << "\"";
  EXPECT_NE(karv_hash("\xC4"), karv_hash("\xE4"));
  EXPECT_NE(karv_hash("data\\maps\\b.dat"), karv_hash("data/maps/b.dat"));
}

TEST(KarvReader, RejectsEachBrokenInvariant) {
  temp_dir dir;
  dir.write("data/abc", "12345");
  dir.write("data/sub/two.bin", "xy");
  dir.write("data/zero", "");
  ASSERT_EQ(run_in(dir, {"out.karv", "data"}).status, 0);
  const std::string good = dir.read("out.karv");
  std::vector<karv_entry> entries;
  ASSERT_EQ(read_karv(good, &entries), "");
  ASSERT_EQ(entries.size(), 3u);

  const auto entry_at = [](std::size_t i) { return 16 + 272 * i; };
  const struct {
    const char* fault;
    std::function<void(std::string&)> damage;
    const char* expected;
  } cases[] = {
      {"shorter than a header", [](std::string& a) { a.resize(10); }, "shorter than its header"},
      {"count past the end", [](std::string& a) { put_word(a, 0, 1000); },
       "past the archive's end"},
      {"count one short", [](std::string& a) { put_word(a, 0, 2); }, "entry 0: "},
      {"second word not 1", [](std::string& a) { put_word(a, 4, 2); }, "header word 1 "},
      {"third word not 0", [](std::string& a) { put_word(a, 8, 1); }, "header word 2 "},
      {"fourth word not 0", [](std::string& a) { put_word(a, 12, 1); }, "header word 3 "},
      {"wrong hash", [&](std::string& a) { put_word(a, entry_at(1), word(a, entry_at(1)) ^ 1); },
       "is not the name's hash"},
      {"reserved word set", [&](std::string& a) { put_word(a, entry_at(1) + 12, 1); },
       "reserved word"},
      {"byte after terminator", [&](std::string& a) { a[entry_at(1) + 16 + 200] = 'x'; },
       "after the name's terminator"},
      {"name unterminated", [&](std::string& a) { a.replace(entry_at(1) + 16, 256, 256, 'n'); },
       "no terminator"},
      {"name with leading separator", [&](std::string& a) { a[entry_at(0) + 16] = '\\'; },
       "not a well-formed relative name"},
      {"first offset moved",
       [&](std::string& a) { put_word(a, entry_at(0) + 8, 16 + 272 * 3 + 1); }, "entry 0: "},
      {"gap after a file",
       [&](std::string& a) { put_word(a, entry_at(0) + 4, word(a, entry_at(0) + 4) + 1); },
       "entry 1: "},
      {"last file past the end",
       [&](std::string& a) { put_word(a, entry_at(2) + 4, word(a, entry_at(2) + 4) + 1); },
       "runs past the archive's end"},
      {"archive cut short", [](std::string& a) { a.pop_back(); }, "runs past the archive's end"},
      {"bytes after the last file", [](std::string& a) { a += 'x'; }, "bytes, expected"},
      // Names and hashes trade places; offsets and sizes stay in order.
      {"entries out of order",
       [&](std::string& a) {
         for (const std::size_t field : {std::size_t{0}, std::size_t{16}}) {
           const std::size_t width = field == 0 ? 4 : 256;
           const std::string first = a.substr(entry_at(0) + field, width);
           a.replace(entry_at(0) + field, width, a, entry_at(1) + field, width);
           a.replace(entry_at(1) + field, width, first);
         }
       },
       "smaller than the previous entry's"},
  };
  for (const auto& c : cases) {
    std::string bad = good;
    c.damage(bad);
    const std::string problem = read_karv(bad, &entries);
    EXPECT_NE(problem.find(c.expected), std::string::npos)
        << c.fault << ": got \"" << problem << "\"";
  }
}

// The runner: a run that hangs fails its own test, and a process that a run
// leaves behind holding its pipes (as wine's services do when a run starts
// them) does not stall it.

TEST(RunTool, KillsARunPastItsTimeLimit) {
  temp_dir dir;
  tool_options options;
  options.cwd = dir.path();
  options.tool = "sh";
  options.time_limit = 1;
  tool_result result;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NONFATAL_FAILURE(result = run_tool({"-c", "echo started; sleep 60"}, options),
                          "killed after 1 s: sh -c");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(result.status, 128 + SIGKILL);
  EXPECT_EQ(result.out, "started\n");
}

TEST(RunTool, StopsReadingSoonAfterTheProgramEnds) {
  temp_dir dir;
  tool_options options;
  options.cwd = dir.path();
  options.tool = "sh";
  const auto start = std::chrono::steady_clock::now();
  const tool_result result = run_tool({"-c", "sleep 30 & echo done; exit 3"}, options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "done\n");
}

// ---------------------------------------------------------------------------
// Console output, line for line, and the order of the table and the data.

TEST(EndToEnd, ConsoleAndTableOrder) {
  const struct {
    const char* what;
    std::vector<std::string> files;  // below the source directory
    std::string source;
    text_lines adding;  // names, in walk order
    text_lines saving;  // names, in table order
  } cases[] = {
      {"two files of the same name",
       {"b.txt", "sub/b.txt"},
       "data",
       {"b.txt", "sub\\b.txt"},
       {"sub\\b.txt", "b.txt"}},
      {"a file in a nested directory",
       {"a.txt", "data/maps/b.dat", "z.txt"},
       "src",
       {"a.txt", "data\\maps\\b.dat", "z.txt"},
       {"a.txt", "z.txt", "data\\maps\\b.dat"}},
      // The two names hash alike; the one walked first stays first, though
      // it is the greater by bytes.
      {"equal hashes",
       {"q-qfmyakcp", "q/zrurbo6m"},
       "data",
       {"q\\zrurbo6m", "q-qfmyakcp"},
       {"q\\zrurbo6m", "q-qfmyakcp"}},
  };
  ASSERT_EQ(karv_hash("q\\zrurbo6m"), karv_hash("q-qfmyakcp"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    for (const std::string& file : c.files) dir.write(c.source + "/" + file, "<" + file + ">");
    const std::map<std::string, std::string> files = tree_files(dir / c.source);

    const tool_result result = run_in(dir, {"out.karv", c.source});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    text_lines expected = {kBanner, creating_line("out.karv", c.source)};
    for (const std::string& name : c.adding)
      expected.push_back("adding file " + name + " into KARV");
    expected.push_back("Number of files in KARV: " + std::to_string(c.adding.size()));
    expected.push_back("Writing...");
    for (const std::string& name : c.saving) expected.push_back("Saving " + name);
    EXPECT_EQ(console_lines(result.out), expected);
    std::vector<karv_entry> entries;
    ASSERT_TRUE(holds_files(dir.read("out.karv"), files, &entries));
    EXPECT_EQ(names_of(entries), c.saving);
  }
}

// ---------------------------------------------------------------------------
// Archives checked byte for byte.

TEST(EndToEnd, EmptyArchiveIsTheHeaderAlone) {
  const std::string empty_archive("\0\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0", 16);
  const struct {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
  } cases[] = {
      {"empty directory", {}, {"data"}},
      {"only dot names and empty directories",
       {"data/.profile", "data/.cache/x.txt", "data/sub/.hidden"},
       {"data/empty", "data/sub/deeper/still"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    for (const std::string& d : c.dirs) dir.make_dir(d);
    for (const std::string& f : c.files) dir.write(f, "not archived");

    const tool_result result = run_in(dir, {"out.karv", "data"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(console_lines(result.out), (text_lines{kBanner, creating_line("out.karv", "data"),
                                                     "Number of files in KARV: 0", "Writing..."}));
    EXPECT_EQ(dir.read("out.karv"), empty_archive);
  }
}

TEST(EndToEnd, OneFileArchiveByteForByte) {
  temp_dir dir;
  dir.write("data/abc", "12345");

  const tool_result result = run_in(dir, {"out.karv", "data"});

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(console_lines(result.out),
            (text_lines{kBanner, creating_line("out.karv", "data"), "adding file abc into KARV",
                        "Number of files in KARV: 1", "Writing...", "Saving abc"}));
  const char header[] = {1, 0, 0, 0,                      // entry_count
                         1, 0, 0, 0,                      // always 1
                         0, 0, 0, 0,                      // reserved
                         0, 0, 0, 0};                     // reserved
  const unsigned char entry[] = {0xD0, 0x98, 0x65, 0xCA,  // hash of "abc"
                                 5,    0,    0,    0,     // size
                                 0x20, 1,    0,    0,     // offset 288 = 16 + 272
                                 0,    0,    0,    0};    // reserved
  std::string expected(header, sizeof header);
  expected.append(reinterpret_cast<const char*>(entry), sizeof entry);
  expected += "abc";
  expected.append(253, '\0');
  expected += "12345";
  ASSERT_EQ(expected.size(), 293u);
  EXPECT_EQ(dir.read("out.karv"), expected);
}

// ---------------------------------------------------------------------------
// The command line.

TEST(EndToEnd, TooFewArgumentsGiveTheUsage) {
  const std::vector<std::string> cases[] = {{}, {"out.karv"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(std::to_string(args.size()) + " argument(s)");
    temp_dir dir;
    dir.write("data/a.txt", "a");

    const tool_result result = run_in(dir, args);

    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(console_lines(result.out), (text_lines{kBanner, kUsage}));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"data"}));
  }
}

// Extra arguments and a trailing separator change the "Creating" line and
// nothing else.
TEST(EndToEnd, CommandLineVariantsGiveTheSameArchive) {
  const struct {
    std::vector<std::string> args;
    std::string creating;
  } cases[] = {
      {{"plain.karv", "data"}, "Creating plain.karv with contents data\\*.* (recursive)"},
      {{"slash.karv", "data/"}, "Creating slash.karv with contents data/\\*.* (recursive)"},
      {{"extra.karv", "data", "more", "--and-more"},
       "Creating extra.karv with contents data\\*.* (recursive)"},
  };
  temp_dir dir;
  dir.write("data/top.txt", "top");
  dir.write("data/sub/deep/f.bin", noise(1000, 1));
  const std::map<std::string, std::string> files = tree_files(dir / "data");
  std::vector<std::string> archives = {"data"};
  text_lines first_lines;
  std::string first_archive;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const tool_result result = run_in(dir, c.args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    text_lines out = console_lines(result.out);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[1], c.creating);
    out.erase(out.begin() + 1);
    const std::string archive = dir.read(c.args[0]);
    EXPECT_TRUE(holds_files(archive, files));
    if (first_archive.empty()) {
      first_lines = out;
      first_archive = archive;
    }
    EXPECT_EQ(out, first_lines);
    EXPECT_TRUE(archive == first_archive) << "archive differs from " << cases[0].args[0];
    archives.push_back(c.args[0]);
  }
  std::sort(archives.begin(), archives.end());
  EXPECT_EQ(dir.list(), archives);
}

// ---------------------------------------------------------------------------
// The walk and the copy.

TEST(EndToEnd, ChunkBoundaries) {
  // By hash the table holds zero1, plus1, exact, zero2: one empty file
  // shares its offset with the next file, the other with the archive's end.
  const struct {
    const char* name;
    std::size_t size;
  } files[] = {{"zero1", 0}, {"exact", 200000}, {"plus1", 200001}, {"zero2", 0}};
  temp_dir dir;
  unsigned seed = 1;
  for (const auto& f : files) dir.write(std::string("data/") + f.name, noise(f.size, seed++));

  const tool_result result = run_in(dir, {"out.karv", "data"});

  ASSERT_EQ(result.status, 0) << result.err;
  const text_lines out = console_lines(result.out);
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(text_lines(out.end() - 4, out.end()),
            (text_lines{"Saving zero1", "Saving plus1", "Saving exact", "Saving zero2"}));
  const std::string archive = dir.read("out.karv");
  std::vector<karv_entry> entries;
  ASSERT_TRUE(holds_files(archive, tree_files(dir / "data"), &entries));
  ASSERT_EQ(names_of(entries), (std::vector<std::string>{"zero1", "plus1", "exact", "zero2"}));
  EXPECT_EQ(entries[0].size, 0);
  EXPECT_EQ(entries[0].offset, entries[1].offset);
  EXPECT_EQ(entries[1].size, 200001);
  EXPECT_EQ(entries[2].size, 200000);
  EXPECT_EQ(entries[3].size, 0);
  EXPECT_EQ(static_cast<std::size_t>(entries[3].offset), archive.size());
  EXPECT_EQ(archive.size(), 16 + 272 * 4 + 400001u);
}

// The device that holds `path`; 0 where it cannot be learned.
std::uint64_t device_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_dev) : 0;
}

// Large files go from file to file by the system where the source and the
// archive share a file system, and through the program's buffer where they
// do not (tmpfs in /dev/shm, the disk where the tests run): the same bytes
// either way, on both sides of the least length copied that way.
TEST(EndToEnd, LargeFilesWithinAndAcrossFileSystemsPosixOnly) {
  temp_dir dir;
  const std::size_t sizes[] = {(1 << 20) - 1, 1 << 20, (3 << 20) + 1};
  unsigned seed = 7;
  for (const std::size_t size : sizes) {
    dir.write("data/f" + std::to_string(size), noise(size, seed++));
  }
  // Another file system: /dev/shm where the tests' directory is not in it,
  // else the working directory (the build tree).
  std::error_code ec;
  std::string other;
  for (const std::string& place : {std::string("/dev/shm"), fs::current_path().string()}) {
    if (fs::is_directory(place, ec) && !fs::equivalent(place, dir.path(), ec) &&
        device_of(place) != device_of(dir.path())) {
      other = place + "/dovavure-e2e-" + std::to_string(std::random_device()());
      break;
    }
  }
  if (!other.empty()) {
    fs::create_directories(other + "/data");
    fs::copy(dir / "data", other + "/data");
  }
  const struct {
    const char* what;
    std::string archive;
    std::string source;
  } cases[] = {
      {"within one file system", dir / "in.karv", dir / "data"},
      {"to another file system", other + "/out.karv", dir / "data"},
      {"from another file system", dir / "from.karv", other + "/data"},
  };
  for (const auto& c : cases) {
    if (other.empty() && (c.archive.find(dir.path()) != 0 || c.source.find(dir.path()) != 0)) {
      continue;
    }
    SCOPED_TRACE(c.what);
    const tool_result result = run_in(dir, {c.archive, c.source});
    ASSERT_EQ(result.status, 0) << result.err;
    std::ifstream in(c.archive, std::ios::binary);
    const std::string archive((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    std::vector<karv_entry> entries;
    EXPECT_TRUE(holds_files(archive, tree_files(c.source), &entries));
    EXPECT_EQ(entries.size(), 3u);
  }
  if (!other.empty()) fs::remove_all(other, ec);
  if (other.empty()) GTEST_SKIP() << "no second file system to copy across";
}

TEST(EndToEnd, DotNamesAreLeftOut) {
  temp_dir dir;
  for (const char* file : {"data/.profile", "data/.cache/x.txt", "data/.cache/deep/y.txt",
                           "data/sub/.hidden", "data/sub/.git/config"}) {
    dir.write(file, "not archived");
  }
  dir.write("data/a.b.c", "three parts");
  dir.write("data/sub/ok.txt", "ok");
  dir.make_dir("data/empty");
  dir.make_dir("data/sub/empty");

  const tool_result result = run_in(dir, {"out.karv", "data"});

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const text_lines out = console_lines(result.out);
  ASSERT_EQ(out.size(), 8u) << result.out;
  EXPECT_EQ(text_lines(out.begin() + 2, out.begin() + 4),
            (text_lines{"adding file a.b.c into KARV", "adding file sub\\ok.txt into KARV"}));
  EXPECT_TRUE(holds_files(dir.read("out.karv"), {{"a.b.c", "three parts"}, {"sub\\ok.txt", "ok"}}));
}

// ---------------------------------------------------------------------------
// The archive path: replaced only by a complete archive.

TEST(EndToEnd, ExistingArchiveIsReplaced) {
  const struct {
    const char* what;
    std::string archive;
    bool warns;  // that it leaves the old archive out
  } cases[] = {
      {"beside the tree", "out.karv", false},
      {"inside the tree", "data/out.karv", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    dir.write("data/a.txt", "alpha");
    dir.write("data/sub/b.bin", noise(5000, 7));
    ASSERT_EQ(run_in(dir, {"fresh.karv", "data"}).status, 0);
    const std::string fresh = dir.read("fresh.karv");
    // Longer than the new archive, so that leftovers would show.
    dir.write(c.archive, std::string(300000, 'x'));

    const tool_result result = run_in(dir, {c.archive, "data"});

    EXPECT_EQ(result.status, 0);
    if (c.warns) {
      const text_lines err = console_lines(result.err);
      ASSERT_EQ(err.size(), 1u) << result.err;
      EXPECT_EQ(err[0].rfind("dovavure: warning: ", 0), 0u) << err[0];
      EXPECT_NE(err[0].find("out.karv"), std::string::npos) << err[0];
    } else {
      EXPECT_EQ(result.err, "");
    }
    EXPECT_TRUE(dir.read(c.archive) == fresh) << "not the same as a fresh archive";
    EXPECT_FALSE(has_temporary_file(dir.path()));
    EXPECT_FALSE(has_temporary_file(dir / "data"));
  }
}

TEST(EndToEnd, FailedRunKeepsThePreviousArchive) {
  const struct {
    const char* what;
    std::string source;
  } cases[] = {
      {"source missing", "missing"},
      {"source is a file", "file.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    dir.write("file.txt", "a file");
    dir.write("out.karv", "previous archive");

    const tool_result result = run_in(dir, {"out.karv", c.source});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(console_lines(result.out),
              (text_lines{kBanner, creating_line("out.karv", c.source)}));
    const text_lines err = console_lines(result.err);
    ASSERT_GE(err.size(), 1u);
    for (const std::string& line : err) {
      EXPECT_EQ(line.rfind("dovavure: ", 0), 0u) << line;
    }
    EXPECT_NE(err[0].find(c.source), std::string::npos) << err[0];
    EXPECT_EQ(err.back(), "dovavure: out.karv not written: 1 problem in " + c.source);
    EXPECT_EQ(dir.read("out.karv"), "previous archive");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"file.txt", "out.karv"}));
  }
}

// Names with characters that the ANSI code page lacks. The Linux build stores
// their bytes. A Windows build cannot open such a file by the name it sees,
// in which Windows shows the character as '?' or as a look-alike (a for ą,
// O for Ω): archived under the look-alike, it would stand twice in the
// archive with another file's bytes. The run must fail instead.
TEST(EndToEnd, NamesOutsideTheCodePage) {
  const struct {
    const char* what;
    std::string name;       // in UTF-8
    std::string neighbour;  // the file the name might be taken for
  } cases[] = {
      {"a look-alike that exists", "a\xC4\x85", "aa"},          // aą beside aa
      {"a look-alike that does not", "\xCE\xA9.txt", "o.dat"},  // Ω.txt
      {"no look-alike", "\xE4\xB8\xAD.txt", "q.txt"},           // 中.txt
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    dir.write("data/" + c.name, "the file with the name beyond the code page");
    dir.write("data/" + c.neighbour, "its neighbour");
    dir.write("out.karv", "previous archive");

    const tool_result result = run_in(dir, {"out.karv", "data"});

    if (!testing_windows_build()) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(holds_files(dir.read("out.karv"), tree_files(dir / "data")));
      continue;
    }
    EXPECT_EQ(result.status, 1) << result.out;
    const text_lines err = console_lines(result.err);
    ASSERT_GE(err.size(), 2u) << result.err;
    EXPECT_EQ(err[0].rfind("dovavure: cannot read " + tool_path("data/"), 0), 0u) << err[0];
    EXPECT_EQ(err.back(), "dovavure: out.karv not written: 1 problem in data");
    EXPECT_EQ(dir.read("out.karv"), "previous archive");
  }
}

// ---------------------------------------------------------------------------
// Generated trees.

TEST(EndToEnd, GeneratedTrees) {
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    temp_dir dir;
    tree_shape shape;
    shape.names = platform_name_bytes();
    // The last tree takes several batches of files, the next opened and
    // read while the one before is written.
    if (seed == 5) shape.files = 900;
    generate_tree(dir, "data", seed, shape);
    const std::map<std::string, std::string> files = tree_files(dir / "data");
    // The tree holds what it is meant to exercise.
    ASSERT_GE(files.size(), 10u);
    bool upper = false, high = false, empty = false, big = false, deep = false;
    for (const auto& f : files) {
      for (const char ch : f.first) {
        upper = upper || (ch >= 'A' && ch <= 'Z');
        high = high || static_cast<unsigned char>(ch) >= 0x80;
        // A name that the program could not see as it is on disk.
        ASSERT_NE(ch, '?') << printable(f.first);
      }
      empty = empty || f.second.empty();
      big = big || f.second.size() > 200000;
      deep = deep || std::count(f.first.begin(), f.first.end(), '\\') >= 2;
    }
    ASSERT_TRUE(upper && high && empty && big && deep) << upper << high << empty << big << deep;

    const tool_result first = run_in(dir, {"first.karv", "data"});
    const tool_result second = run_in(dir, {"second.karv", "data"});

    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    const std::string archive = dir.read("first.karv");
    std::vector<karv_entry> entries;
    ASSERT_TRUE(holds_files(archive, files, &entries));
    EXPECT_TRUE(dir.read("second.karv") == archive) << "two runs differ";

    // One "adding" line per entry, one count line, one "Saving" line per
    // entry in table order.
    const text_lines out = console_lines(first.out);
    ASSERT_EQ(out.size(), 2 * entries.size() + 4) << first.out;
    std::vector<std::string> added;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& line = out[2 + i];
      const std::string head = "adding file ", tail = " into KARV";
      ASSERT_TRUE(line.size() > head.size() + tail.size() && line.rfind(head, 0) == 0 &&
                  line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
          << printable(line);
      added.push_back(line.substr(head.size(), line.size() - head.size() - tail.size()));
    }
    std::sort(added.begin(), added.end());
    // Names as the console shows them: a raw byte 0x80 to 0x9F outside a
    // UTF-8 character escaped, but by a Windows build, whose names are in
    // the ANSI code page.
    const auto shown = [](const std::string& name) {
      return testing_windows_build() ? name : dovavure::printable_name(name);
    };
    std::vector<std::string> stored;
    for (const std::string& name : names_of(entries)) stored.push_back(shown(name));
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(added, stored);
    EXPECT_EQ(out[2 + entries.size()],
              "Number of files in KARV: " + std::to_string(entries.size()));
    EXPECT_EQ(out[3 + entries.size()], "Writing...");
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(out[4 + entries.size() + i], "Saving " + shown(entries[i].name)) << "entry " << i;
    }
    EXPECT_EQ(console_lines(second.out).size(), out.size());
  }
}

}  // namespace
}  // namespace dovavure_test
