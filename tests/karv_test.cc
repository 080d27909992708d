// Runs the built karv program, on archives that dovavure writes from real
// trees and on archives built byte by byte: its commands, what extract
// refuses to write, and the round trip from a tree to an archive and back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive_bytes.h"
#include "karv_reader.h"
#include "platform/output_tree.h"
#include "test_support.h"

namespace dovavure_test {
namespace {

namespace fs = std::filesystem;

tool_result run_karv(const temp_dir& dir, const std::vector<std::string>& args) {
  tool_options options;
  options.cwd = dir.path();
  options.tool = KARV_EXE;
  return run_tool(args, options);
}

// Every regular file below `root` as dovavure names it, with its bytes:
// names beginning with a dot left out with all below them, links followed.
std::map<std::string, std::string> tree_files(const std::string& root) {
  std::map<std::string, std::string> files;
  for (auto it =
           fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string()[0] == '.') {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::string name = it->path().string().substr(root.size() + 1);
    std::replace(name.begin(), name.end(), '/', '\\');
    files[name] = read_file(it->path().string());
  }
  return files;
}

// Everything below `root`, links not followed, as "path" or "path -> target".
std::vector<std::string> everything_below(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string line = entry.path().string().substr(root.size());
    if (entry.is_symlink()) line += " -> " + fs::read_symlink(entry.path()).string();
    found.push_back(line);
  }
  std::sort(found.begin(), found.end());
  return found;
}

void write_bytes(const temp_dir& dir, const std::string& relative, const std::string& bytes) {
  dir.write(relative, bytes);
}

TEST(KarvTest, CommandLine) {
  temp_dir dir;
  write_bytes(dir, "a.karv", build_archive({{"a.txt", "alpha"}}));
  struct row {
    std::vector<std::string> args;
    int status;
    const char* out;  // a part of standard output
    const char* err;  // a part of standard error
  };
  const row kRows[] = {
      {{}, 2, "", "karv: no command given\nTry 'karv --help'"},
      {{"--help"}, 0, "Usage: karv COMMAND ARCHIVE", ""},
      {{"--version"}, 0, "karv (dovavure) " DOVAVURE_VERSION "\n", ""},
      {{"list"}, 2, "", "karv: list takes one archive\n"},
      {{"list", "a.karv", "b.karv"}, 2, "", "karv: list takes one archive\n"},
      {{"list", "-x", "a.karv"}, 2, "", "karv: unknown option -x for list\n"},
      {{"find", "-l", "a.karv", "a.txt"}, 2, "", "karv: unknown option -l for find\n"},
      {{"find", "a.karv"}, 2, "", "karv: find takes an archive and a name\n"},
      {{"extract", "a.karv"}, 2, "", "karv: extract takes an archive, a directory"},
      {{"verify", "a", "b", "c"}, 2, "", "karv: verify takes an archive and perhaps"},
      {{"unpack", "a.karv"}, 2, "", "karv: unknown command unpack\n"},
      {{"list", "missing.karv"}, 1, "", "karv: cannot open missing.karv: No such file"},
      {{"list", "."}, 1, "", "karv: cannot open .: it is a directory"},
      {{"find", "a.karv", "b.txt"}, 1, "", "karv: a.karv: no file named b.txt\n"},
      {{"cat", "a.karv", "--", "-a.txt"}, 1, "", "karv: a.karv: no file named -a.txt\n"},
      {{"cat", "a.karv", "A.TXT"}, 0, "alpha", ""},
      {{"list", "--long", "--", "a.karv"}, 0, "07C900A7        288          5  a.txt\n", ""},
      {{"list", "-v", "a.karv"}, 2, "", "karv: unknown option -v for list\n"},
      {{"verify", "-k", "a.karv"}, 2, "", "karv: unknown option -k for verify\n"},
      {{"verify", "a.karv"},
       0,
       "a.karv: 1 file, well formed in structure (the format holds no "
       "checksum of the data)\n",
       ""},
  };
  for (const row& r : kRows) {
    std::string joined;
    for (const std::string& a : r.args) joined += " " + a;
    SCOPED_TRACE("karv" + joined);
    const tool_result result = run_karv(dir, r.args);
    EXPECT_EQ(result.status, r.status) << result.err;
    EXPECT_NE(result.out.find(r.out), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(r.err), std::string::npos) << result.err;
    if (r.status == 0) {
      EXPECT_EQ(result.err, "");
    }
  }
}

TEST(KarvTest, ListFindAndCatADovavureArchive) {
  temp_dir dir;
  dir.write("src/a.txt", "alpha");
  dir.write("src/README", "upper");
  dir.write("src/readme", "lower");
  dir.write("src/data/maps/b.dat", std::string("\0\1\xFF\n", 4));
  dir.write("src/empty", "");
  // Larger than karv's buffer, so that cat goes round its loop.
  std::string big(1500000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 / 3);
  dir.write("src/big.bin", big);
  build_with_dovavure(dir, "a.karv", "src");
  std::vector<karv_entry> entries;
  ASSERT_EQ(read_karv(dir.read("a.karv"), &entries), "");

  std::string short_list, long_list = "hash         offset       size  name\n";
  std::uint64_t total = 0;
  for (const karv_entry& e : entries) {
    char line[400];
    std::snprintf(line, sizeof line, "%10d  %s\n", e.size, e.name.c_str());
    short_list += line;
    std::snprintf(line, sizeof line, "%08X %10d %10d  %s\n", e.hash, e.offset, e.size,
                  e.name.c_str());
    long_list += line;
    total += static_cast<std::uint64_t>(e.size);
  }
  const std::string closing = "6 files, " + std::to_string(total) + " bytes\n";
  tool_result result = run_karv(dir, {"list", "a.karv"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, short_list + closing);
  result = run_karv(dir, {"list", "-l", "a.karv"});
  EXPECT_EQ(result.out, long_list + closing);

  result = run_karv(dir, {"find", "a.karv", "DATA/maps/B.dat"});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(long_list.find(result.out), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("data\\maps\\b.dat\n"), std::string::npos);
  // The case twins: the first in table order, and a word about the other.
  result = run_karv(dir, {"find", "a.karv", "readme"});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("  README\n"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("karv: warning: a.karv also holds readme"), std::string::npos);

  for (const char* name : {"big.bin", "data\\maps\\b.dat", "empty", "README"}) {
    SCOPED_TRACE(name);
    result = run_karv(dir, {"cat", "a.karv", name});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out ==
                dir.read(std::string("src/") + (name[0] == 'd' ? "data/maps/b.dat" : name)));
  }
}

// An archive of one good file and `bad`, built byte by byte.
std::string archive_with(const std::string& bad) {
  return build_archive({{"good.txt", "good"}, {bad, "escaped"}});
}

TEST(KarvExtractTest, RefusesNamesThatCouldLeaveTheDirectory) {
  const char* const kBadNames[] = {
      "",
      "\\evil",
      "\\\\server\\evil",
      "a\\\\evil",
      "a\\",
      ".",
      ".\\evil",
      "a\\.\\evil",
      "..",
      "..\\evil",
      "a\\..\\..\\evil",
      "C:evil",
      "c:\\evil",
      "a:evil",
      "a\\b:evil",
      "/evil",
      "a/../../evil",
      "..\\..\\..\\tmp\\evil",
  };
  for (const char* bad : kBadNames) {
    SCOPED_TRACE(std::string("name \"") + bad + "\"");
    temp_dir dir;
    dir.make_dir("deep/er");
    dir.write("a.karv", archive_with(bad));
    const tool_result result = run_karv(dir, {"extract", "a.karv", "deep/er/out"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(std::string("karv: refusing to extract ") + bad + ": "),
              std::string::npos)
        << result.err;
    EXPECT_EQ(lines(result.err).size(), 1u) << result.err;
    // The good file is there, and nothing else anywhere.
    EXPECT_EQ(everything_below(dir.path()),
              (std::vector<std::string>{"/a.karv", "/deep", "/deep/er", "/deep/er/out",
                                        "/deep/er/out/good.txt"}));
    EXPECT_EQ(dir.read("deep/er/out/good.txt"), "good");
  }

  // Asked for by name, too.
  temp_dir dir;
  dir.write("a.karv", archive_with("..\\evil"));
  const tool_result result = run_karv(dir, {"extract", "a.karv", "out", "../evil"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "karv: refusing to extract ..\\evil: it has a '..' component\n");
  EXPECT_FALSE(dir.exists("evil"));
}

TEST(KarvExtractTest, FollowsNoLinkInsideTheDirectory) {
  temp_dir dir;
  dir.make_dir("outside");
  dir.write("outside/target", "keep");
  dir.make_dir("out");
  fs::create_directory_symlink("../outside", dir / "out/sub");
  fs::create_symlink("../outside/target", dir / "out/file");
  fs::create_symlink("../outside/target", dir / "out/filedir");
  dir.write("a.karv", build_archive({{"sub\\planted", "x"},
                                     {"file", "replaces the link"},
                                     {"filedir\\inside", "y"},
                                     {"ok\\fine", "z"}}));
  const tool_result result = run_karv(dir, {"extract", "a.karv", "out"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("karv: cannot extract sub\\planted: out/sub: it is a symbolic link"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("karv: cannot extract filedir\\inside: out/filedir: it is a symbolic "
                            "link"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(everything_below(dir / "outside"), std::vector<std::string>{"/target"});
  EXPECT_EQ(dir.read("outside/target"), "keep");
  // The link in a file's place is replaced, not written through.
  EXPECT_FALSE(fs::is_symlink(dir / "out/file"));
  EXPECT_EQ(dir.read("out/file"), "replaces the link");
  EXPECT_EQ(dir.read("out/ok/fine"), "z");
}

TEST(KarvExtractTest, ReplacesFilesInOneStepAndLeavesNoTemporaryFile) {
  temp_dir dir;
  dir.write("out/a.txt", "old and longer");
  dir.make_dir("out/d");
  dir.write("out/d/keep", "kept");
  dir.write("a.karv", build_archive({{"a.txt", "new"}, {"d", "a file"}, {"e\\f", ""}}));
  const tool_result result = run_karv(dir, {"extract", "a.karv", "out"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "karv: cannot extract d to out/d: a directory is in its place\n");
  EXPECT_EQ(dir.read("out/a.txt"), "new");
  EXPECT_EQ(dir.read("out/d/keep"), "kept");
  EXPECT_EQ(dir.read("out/e/f"), "");
  EXPECT_EQ(dir.list("out"), (std::vector<std::string>{"a.txt", "d", "e"}));
  // A new file gets the permissions that the umask leaves.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status(dir / "out/e/f").permissions(), static_cast<fs::perms>(0666 & ~mask));
}

// Unnamed files, and where the system refuses them, temporary names. A
// file of 6,000 bytes has its first write cut short at the limit: the write
// of the rest must fail, not land over the file's start.
TEST(KarvExtractTest, AFileOverTheSizeLimitIsReportedAndLeavesNoTemporaryFile) {
  for (const std::size_t size : {10000, 6000}) {
    for (const bool named : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " +
                   (named ? "temporary names" : "unnamed files"));
      temp_dir dir;
      dir.write("a.karv", build_archive({{"big", std::string(size, 'b')}, {"small", "fits"}}));
      tool_options options;
      options.cwd = dir.path();
      options.tool = KARV_EXE;
      options.file_size_limit = 4096;
      options.no_unnamed_files = named;
      const tool_result result = run_tool({"extract", "a.karv", "out"}, options);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "karv: cannot extract big to out/big: File too large\n");
      EXPECT_EQ(dir.list("out"), std::vector<std::string>{"small"});
      EXPECT_EQ(dir.read("out/small"), "fits");
    }
  }
}

TEST(KarvExtractTest, EscapesStoredNamesInEveryMessage) {
  // What stands in the way of each name: a file where a directory must go,
  // or a directory where the file must go.
  struct row {
    const char* name;
    const char* in_the_way;
    bool directory;
  };
  const row kRows[] = {
      {"\x1b[2J\\f", "\x1b[2J", false},
      {"d\x1b]0;x\x07\\e\x1b[1m", "d\x1b]0;x\x07/e\x1b[1m", true},
  };
  for (const row& r : kRows) {
    SCOPED_TRACE(printable(r.name));
    temp_dir dir;
    dir.write("a.karv", build_archive({{r.name, "x"}}));
    if (r.directory) {
      dir.make_dir(std::string("out/") + r.in_the_way);
    } else {
      dir.write(std::string("out/") + r.in_the_way, "in the way");
    }
    const tool_result result = run_karv(dir, {"extract", "a.karv", "out"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("karv: cannot extract " + printable(r.name)), std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find_first_of("\x1b\x07"), std::string::npos) << result.err;
  }
}

// A raw 0x9B is the 8-bit CSI to a terminal: every listing escapes it, and
// leaves the UTF-8 character that 0x9B continues as it is.
TEST(KarvTest, ListingsEscapeRawC1Bytes) {
  temp_dir dir;
  dir.write("a.karv", build_archive({{"a\x9B"
                                      "2J",
                                      "x"},
                                     {"\xC5\x9B", "y"}}));
  const std::vector<std::string> names = lines(run_karv(dir, {"list", "-1", "a.karv"}).out);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"a\\x9B2J", "\xC5\x9B"}));
  const tool_result extracted = run_karv(dir, {"extract", "-v", "a.karv", "out"});
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_NE(extracted.out.find("a\\x9B2J\n"), std::string::npos) << extracted.out;
  EXPECT_NE(extracted.out.find("\xC5\x9B\n"), std::string::npos) << extracted.out;
  EXPECT_EQ(extracted.out.find('\x9B'), extracted.out.find("\xC5\x9B") + 1) << extracted.out;
  EXPECT_EQ(dir.read("out/a\x9B"
                     "2J"),
            "x");
}

// -k keeps what was there before the run, never what the run made: a file
// whose name a directory made for an earlier file holds fails as it does
// without -k. The directory's file comes first in the data.
TEST(KarvExtractTest, KeepsOnlyWhatWasThereBeforeTheRun) {
  std::string directory;
  for (int i = 0; directory.empty(); ++i) {
    const std::string d = "d" + std::to_string(i);
    if (karv_hash(d + "\\f") < karv_hash(d)) directory = d;
  }
  temp_dir dir;
  dir.write("a.karv", build_archive({{directory, "file"}, {directory + "\\f", "below"}}));
  const tool_result plain = run_karv(dir, {"extract", "a.karv", "plain"});
  const tool_result keeping = run_karv(dir, {"extract", "-k", "a.karv", "keeping"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find("karv: cannot extract " + directory + " to plain/" + directory + ": "),
            std::string::npos)
      << plain.err;
  EXPECT_EQ(keeping.status, 1);
  std::string expected = plain.err;
  for (std::size_t at = expected.find("plain"); at != std::string::npos;
       at = expected.find("plain", at)) {
    expected.replace(at, 5, "keeping");
  }
  EXPECT_EQ(keeping.err, expected);
  EXPECT_EQ(dir.read("keeping/" + directory + "/f"), "below");
  // What was there before is kept, a directory as a file.
  const tool_result again = run_karv(dir, {"extract", "-k", "a.karv", "keeping"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "karv: kept keeping/" + directory + "/f, which exists\nkarv: kept keeping/" +
                           directory + ", which exists\n");
}

TEST(KarvExtractTest, SelectsByNameDirectoryOrPatternKeepsAndNamesWhatItWrites) {
  const std::vector<stored_file> kFiles = {
      {"maps\\level1.dat", "one"},    {"maps\\sub\\deep.dat", "deep"}, {"mapsx\\other.dat", "x"},
      {"img\\a.PNG", "png a"},        {"img\\b.png", "png b"},         {"readme.txt", "read me"},
      {"notes\\readme.txt", "notes"},
  };
  struct row {
    std::vector<std::string> args;              // after "extract"
    std::map<std::string, std::string> before;  // files in out/ before the run
    int status;
    std::map<std::string, std::string> after;  // every file in out/ after it; empty: no out/
    std::vector<std::string> out;              // standard output, lines sorted
    const char* err;
  };
  const std::map<std::string, std::string> kMaps = {{"maps/level1.dat", "one"},
                                                    {"maps/sub/deep.dat", "deep"}};
  const row kRows[] = {
      // A directory selects all below it, and not a sibling that shares its start.
      {{"a.karv", "out", "maps"}, {}, 0, kMaps, {}, ""},
      {{"a.karv", "out", "MAPS/"}, {}, 0, kMaps, {}, ""},
      {{"a.karv", "out", "maps\\sub"}, {}, 0, {{"maps/sub/deep.dat", "deep"}}, {}, ""},
      // A file, by either separator and in any case; its name, not its end.
      {{"a.karv", "out", "Maps/Level1.DAT"}, {}, 0, {{"maps/level1.dat", "one"}}, {}, ""},
      {{"a.karv", "out", "readme.txt"}, {}, 0, {{"readme.txt", "read me"}}, {}, ""},
      // Patterns: '*' and '?' across separators, capitals folded.
      {{"a.karv", "out", "*.png"}, {}, 0, {{"img/a.PNG", "png a"}, {"img/b.png", "png b"}}, {}, ""},
      {{"a.karv", "out", "maps/*.dat"}, {}, 0, kMaps, {}, ""},
      // Stars at the end match nothing as well, however many.
      {{"a.karv", "out", "readme.txt**"}, {}, 0, {{"readme.txt", "read me"}}, {}, ""},
      {{"a.karv", "out", "*readme.txt"},
       {},
       0,
       {{"readme.txt", "read me"}, {"notes/readme.txt", "notes"}},
       {},
       ""},
      {{"a.karv", "out", "img\\?.png", "maps"},
       {},
       0,
       {{"img/a.PNG", "png a"},
        {"img/b.png", "png b"},
        {"maps/level1.dat", "one"},
        {"maps/sub/deep.dat", "deep"}},
       {},
       ""},
      // Selections that overlap extract each file once.
      {{"-v", "a.karv", "out", "maps", "maps/*", "MAPS\\LEVEL1.DAT"},
       {},
       0,
       kMaps,
       {"2 files, 7 bytes written into out", "maps\\level1.dat", "maps\\sub\\deep.dat"},
       ""},
      // A selection that matches nothing fails, naming each, and creates nothing.
      {{"a.karv", "out", "maps", "nothing", "*.gif", "map"},
       {},
       1,
       {},
       {},
       "karv: a.karv: no file named nothing\nkarv: a.karv: no file matches *.gif\n"
       "karv: a.karv: no file named map\n"},
      // -k keeps what exists, names it on standard error, and succeeds.
      {{"-k", "a.karv", "out", "maps"},
       {{"maps/level1.dat", "mine"}},
       0,
       {{"maps/level1.dat", "mine"}, {"maps/sub/deep.dat", "deep"}},
       {},
       "karv: kept out/maps/level1.dat, which exists\n"},
      {{"--keep", "--verbose", "a.karv", "out", "*.dat"},
       {{"maps/level1.dat", "mine"}, {"mapsx/other.dat", "mine too"}},
       0,
       {{"maps/level1.dat", "mine"},
        {"mapsx/other.dat", "mine too"},
        {"maps/sub/deep.dat", "deep"}},
       {"1 file, 4 bytes written into out; 2 kept", "maps\\sub\\deep.dat"},
       "karv: kept out/maps/level1.dat, which exists\nkarv: kept out/mapsx/other.dat, which "
       "exists\n"},
      // Without -k a file that exists is replaced.
      {{"a.karv", "out", "readme.txt"},
       {{"readme.txt", "old"}},
       0,
       {{"readme.txt", "read me"}},
       {},
       ""},
  };
  for (const row& r : kRows) {
    std::string joined;
    for (const std::string& a : r.args) joined += " " + a;
    SCOPED_TRACE("karv extract" + joined);
    temp_dir dir;
    dir.write("a.karv", build_archive(kFiles));
    for (const auto& f : r.before) dir.write("out/" + f.first, f.second);
    std::vector<std::string> args = {"extract"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const tool_result result = run_karv(dir, args);
    EXPECT_EQ(result.status, r.status) << result.err;
    std::vector<std::string> out = lines(result.out);
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, r.out);
    // Kept files are named in the order of the archive's data.
    std::vector<std::string> err = lines(result.err);
    std::vector<std::string> expected_err = lines(r.err);
    std::sort(err.begin(), err.end());
    std::sort(expected_err.begin(), expected_err.end());
    EXPECT_EQ(err, expected_err);
    if (r.after.empty()) {
      EXPECT_FALSE(dir.exists("out"));
      continue;
    }
    std::map<std::string, std::string> after;
    for (const auto& f : tree_files(dir / "out")) {
      std::string name = f.first;
      std::replace(name.begin(), name.end(), '\\', '/');
      after[name] = f.second;
    }
    EXPECT_EQ(after, r.after);
  }
}

TEST(KarvTest, ReadsTheArchiveFromStandardInput) {
  temp_dir dir;
  dir.write("tree/maps/level1.dat", "level one");
  dir.write("tree/readme.txt", "hello");
  build_with_dovavure(dir, "tree/in.karv", "tree");
  dir.write("broken.karv", "KARV, but not one");
  struct row {
    std::vector<std::string> args;
    const char* input;  // the file on standard input
    int status;
    const char* out;  // the whole of standard output
    const char* err;  // a part of standard error
  };
  const row kRows[] = {
      {{"list", "-1", "-"}, "tree/in.karv", 0, "maps\\level1.dat\nreadme.txt\n", ""},
      {{"cat", "-", "MAPS/LEVEL1.DAT"}, "tree/in.karv", 0, "level one", ""},
      {{"find", "-", "nothing"},
       "tree/in.karv",
       1,
       "",
       "karv: standard input: no file named nothing\n"},
      {{"extract", "-v", "-", "out"},
       "tree/in.karv",
       0,
       "maps\\level1.dat\nreadme.txt\n2 files, 14 bytes written into out\n",
       ""},
      {{"verify", "-"},
       "tree/in.karv",
       0,
       "standard input: 2 files, well formed in structure (the format holds no checksum of the "
       "data)\n",
       ""},
      // The archive on standard input is left out of the tree it lies in, as by its path.
      {{"verify", "-", "tree"},
       "tree/in.karv",
       0,
       "standard input: 2 files, well formed, the same as tree\n",
       ""},
      {{"verify", "-"}, "broken.karv", 1, "", "karv: standard input: "},
      {{"list", "-"}, "broken.karv", 1, "", "karv: standard input: "},
      {{"extract", "-", "out"}, "broken.karv", 1, "", "karv: standard input: "},
  };
  for (const row& r : kRows) {
    std::string joined;
    for (const std::string& a : r.args) joined += " " + a;
    SCOPED_TRACE("karv" + joined + " < " + r.input);
    fs::remove_all(dir / "out");
    tool_options options;
    options.cwd = dir.path();
    options.tool = KARV_EXE;
    options.input = r.input;
    const tool_result result = run_tool(r.args, options);
    EXPECT_EQ(result.status, r.status) << result.err;
    EXPECT_EQ(result.out, r.out);
    EXPECT_NE(result.err.find(r.err), std::string::npos) << result.err;
    if (r.status == 0) {
      EXPECT_EQ(result.err, "");
    }
    if (r.args[0] == "extract") {
      EXPECT_EQ(dir.exists("out/maps/level1.dat") ? dir.read("out/maps/level1.dat") : "",
                r.status == 0 ? "level one" : "");
    }
  }
}

// An archive on standard input is judged as it arrives: the header, then
// the table, then no more than the data that the table lists and one byte
// past it. The messages are those of the same bytes in a file, but where
// more follows the archive than its table lists: a stream's length past
// that is never read. A shell runs karv on a pipe and counts what karv
// left in it.
TEST(KarvTest, JudgesStandardInputAsItArrivesPosixOnly) {
  temp_dir dir;
  const std::string good = build_archive({{"a.txt", "alpha"}, {"b.txt", "beta"}});
  // An entry that claims data up to the largest archive, then a few bytes.
  std::string claims_all = build_archive({{"a.txt", "alpha"}});
  put_u32(&claims_all, kTestHeaderBytes + 4,
          0x7FFFFFFF - get_u32(claims_all, kTestHeaderBytes + 8));
  const std::size_t kMiB = 1 << 20;
  std::string yes;
  while (yes.size() < kMiB) yes += "y\n";
  struct row {
    const char* what;
    std::string input;
    std::string err;   // the whole of standard error; "" for that of the file
    std::size_t left;  // the bytes that karv left unread
  };
  const std::string end = std::to_string(good.size());
  const row kRows[] = {
      {"a whole archive", good, "", 0},
      {"bytes after the archive", good + std::string(kMiB, 'x'),
       "karv: standard input: the archive goes on past byte " + end +
           ", where its table says it ends\n",
       kMiB - 1},
      {"an impossible entry count", yes, "", kMiB - 16},
      {"zeros", std::string(kMiB, '\0'), "", kMiB - 17},
      {"a short header", good.substr(0, 5), "", 0},
      {"a short table", good.substr(0, 300), "", 0},
      {"short data", good.substr(0, good.size() - 2), "", 0},
      {"data claimed up to the largest archive", claims_all, "", 0},
  };
  for (const row& r : kRows) {
    SCOPED_TRACE(r.what);
    dir.write("input", r.input);
    tool_options options;
    options.cwd = dir.path();
    options.tool = "sh";
    const tool_result result = run_tool(
        {"-c", "cat input | { \"$0\" list -; s=$?; cat | wc -c >left; exit $s; }", KARV_EXE},
        options);
    EXPECT_EQ(result.status, r.input == good ? 0 : 1);
    std::string expected = r.err;
    if (expected.empty()) {
      const tool_result from_file = run_karv(dir, {"list", "input"});
      expected = from_file.err;
      const std::string label = "karv: input: ";
      if (expected.rfind(label, 0) == 0)
        expected = "karv: standard input: " + expected.substr(label.size());
    }
    EXPECT_EQ(result.err, expected);
    EXPECT_EQ(dir.read("left"), std::to_string(r.left) + "\n");
  }
  // A table whose offsets break the chain, its last file's data ending
  // before another's, then more bytes: the length of the stream past the
  // listed data is never claimed.
  {
    std::string broken = build_archive({{"a.txt", "alpha"}, {"b.txt", "beta"}});
    for (std::size_t i = 0; i < 2; ++i) {
      const std::size_t entry = kTestHeaderBytes + kTestEntryBytes * i;
      if (get_u32(broken, entry + 4) == 5)
        put_u32(&broken, entry + 8, get_u32(broken, entry + 8) + 4);
      if (get_u32(broken, entry + 4) == 4) put_u32(&broken, entry + 4, 2);
    }
    dir.write("input", broken + "more");
    tool_options options;
    options.cwd = dir.path();
    options.tool = KARV_EXE;
    options.input = "input";
    const tool_result result = run_tool({"verify", "-"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("karv: standard input: entry "), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("bytes long"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("karv: standard input: the archive goes on past byte " +
                              std::to_string(broken.size()) + ", where its table says it ends\n"),
              std::string::npos)
        << result.err;
  }
  // Endless input fails as soon as its start shows it is no archive, and
  // each problem that verify lists is that of what came.
  struct endless {
    const char* command;
    const char* err;
  };
  const endless kEndless[] = {
      {"\"$0\" list - </dev/zero",
       "karv: standard input: header: fixed word is 0x00000000, expected 1\n"},
      {"yes | \"$0\" list -",
       "karv: standard input: header: fixed word is 0x0A790A79, expected 1\n"},
      {"\"$0\" verify - </dev/zero",
       "karv: standard input: header: fixed word is 0x00000000, expected 1\n"
       "karv: standard input: the archive goes on past byte 16, where its table says it ends\n"},
  };
  for (const endless& e : kEndless) {
    SCOPED_TRACE(e.command);
    tool_options options;
    options.cwd = dir.path();
    options.tool = "sh";
    options.time_limit = 120;
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves more address space than this allows.
    options.memory_limit = 256 << 20;
#endif
    const tool_result result = run_tool({"-c", e.command, KARV_EXE}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, e.err);
  }
}

// An archive on standard input is held in memory: too little for what its
// table lists is reported, not a crash.
TEST(KarvTest, TooLittleMemoryForStandardInputIsReportedPosixOnly) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#endif
  temp_dir dir;
  dir.write("large.karv", build_archive({{"large", std::string(96 << 20, 'x')}}));
  tool_options options;
  options.cwd = dir.path();
  options.tool = KARV_EXE;
  options.input = "large.karv";
  options.memory_limit = 64 << 20;
  const tool_result result = run_tool({"list", "-"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "karv: standard input: not enough memory to hold the archive\n");
  EXPECT_EQ(result.out, "");
}

// SIGKILL cannot be caught: a file being written must have no name until it
// is whole. Kills extract while it holds a file open in the output
// directory, and finds there nothing but whole files.
// More directories than karv holds open at once, and more bytes than one
// block of the archive holds: the files waiting in a batch are written
// before the directories they go to are closed and before the block that
// holds their bytes is read over.
TEST(KarvExtractTest, WritesManyBlocksIntoMoreDirectoriesThanItHoldsOpen) {
  std::vector<stored_file> files;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 600; ++i) {
    const std::string name = "d" + std::to_string(i % 300) + "\\f" + std::to_string(i);
    std::string data(4000 + i, static_cast<char>('a' + i % 26));
    data += std::to_string(i);
    files.push_back({name, data});
    expected[name] = data;
  }
  temp_dir dir;
  dir.write("a.karv", build_archive(files));
  // Where the file system makes no unnamed files, through temporary names,
  // batch after batch.
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "temporary names" : "unnamed files");
    fs::remove_all(dir / "out");
    tool_options options;
    options.cwd = dir.path();
    options.tool = KARV_EXE;
    options.no_unnamed_files = named;
    const tool_result result = run_tool({"extract", "a.karv", "out"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(tree_files(dir / "out"), expected);
  }
}

// Directories come in the order of the archive's data, which is the order
// of their names' hashes: an extraction into more directories than a few
// hundred keeps each one open once opened, rather than opening it again and
// again (which made an extraction into 1,000 directories several times
// slower than into 100).
TEST(KarvExtractTest, OpensEachDirectoryOncePosixOnly) {
  if (std::system("strace -o /dev/null true 2>/dev/null") != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 2048) {
    GTEST_SKIP() << "the process may not hold enough descriptors";
  }
  constexpr int kDirectories = 600;
  std::vector<stored_file> files;
  for (int i = 0; i < 2 * kDirectories; ++i) {
    files.push_back({"d" + std::to_string(i % kDirectories) + "\\f" + std::to_string(i),
                     std::string(100 + i, 'x')});
  }
  temp_dir dir;
  dir.write("a.karv", build_archive(files));
  tool_options options;
  options.cwd = dir.path();
  options.time_limit = 60;
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env = {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0"};
  options.tool = "strace -f -o " + dir / "trace" + " -e trace=openat " + KARV_EXE;
  const tool_result result = run_tool({"extract", "a.karv", "out"}, options);
  ASSERT_EQ(result.status, 0) << result.err;
  std::map<std::string, int> opened;  // each directory, and how often it was opened
  std::istringstream trace(dir.read("trace"));
  for (std::string line; std::getline(trace, line);) {
    const std::size_t quote = line.find(", \"d");
    const std::size_t equals = line.rfind(") = ");
    if (line.find("O_DIRECTORY") == std::string::npos || quote == std::string::npos ||
        equals == std::string::npos ||
        !std::isdigit(static_cast<unsigned char>(line[equals + 4]))) {
      continue;  // not a directory of the tree, or not opened (the first try of a new one)
    }
    ++opened[line.substr(quote + 3, line.find('"', quote + 3) - quote - 3)];
  }
  EXPECT_EQ(opened.size(), static_cast<std::size_t>(kDirectories));
  for (const auto& d : opened) EXPECT_EQ(d.second, 1) << d.first;
}

// What strace's log of one run of karv (-ff -y: a file for each thread)
// says of the calls that a fault was injected into.
struct injected_calls {
  std::set<std::string> linked;              // names that a linkat gave a file
  std::map<std::string, int> link_attempts;  // linkat calls that named each
  std::set<std::string> unretried;           // first link refused, never tried again
  int file_writes = 0;                       // writes refused into a file of the output
  int report_writes = 0;                     // writes refused to standard error
};

injected_calls read_injected_calls(const temp_dir& dir) {
  injected_calls calls;
  std::map<std::string, bool> first_refused;  // by name: whether the last try was refused
  for (const std::string& file : dir.list()) {
    if (file.rfind("trace.", 0) != 0) continue;
    std::istringstream trace(dir.read(file));
    for (std::string line; std::getline(trace, line);) {
      const bool injected = line.find("(INJECTED)") != std::string::npos;
      if (line.rfind("linkat(", 0) == 0) {
        // The new name is the last quoted argument: "fN" for a file of the
        // archive (a temporary name starts with a dot).
        const std::size_t close = line.rfind("\", ");
        const std::size_t open = close == std::string::npos ? close : line.rfind('"', close - 1);
        if (open == std::string::npos || line[open + 1] != 'f') continue;
        const std::string name = line.substr(open + 1, close - open - 1);
        const bool first = calls.link_attempts[name]++ == 0;
        if (line.find(") = 0") != std::string::npos) calls.linked.insert(name);
        if (first) first_refused[name] = injected;
        if (!first) first_refused[name] = false;  // tried again
      } else if (line.rfind("write(", 0) == 0 && injected) {
        (line.rfind("write(2<", 0) == 0 ? calls.report_writes : calls.file_writes) += 1;
      }
    }
  }
  for (const auto& name : first_refused) {
    if (name.second) calls.unretried.insert(name.first);
  }
  return calls;
}

// The threads that write a batch hand a file whose link fails to the
// calling thread, which links it again, or keeps or replaces what holds
// the name, or reports why not; a file whose write fails is reported and
// leaves nothing. Faults injected into the calls of any thread, once or
// from a call on. Which thread makes which call depends on how the threads
// are scheduled; strace's log tells where each fault fell, and the run must
// match it exactly.
TEST(KarvExtractTest, FailedCallsOfTheWritingThreadsPosixOnly) {
  if (std::system("strace -o /dev/null true 2>/dev/null") != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  std::vector<stored_file> files;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 700; ++i) {
    const std::string name = "d" + std::to_string(i % 7) + "\\f" + std::to_string(i);
    files.push_back({name, std::string(50 + i, static_cast<char>('a' + i % 26))});
    expected[name] = files.back().data;
  }
  temp_dir dir;
  dir.write("a.karv", build_archive(files));
  // strace counts the calls of each thread on its own: a fault from the
  // third call on lets each thread link two files (one, where the first
  // link of the process takes two calls: the descriptor's refused, then
  // the path in /proc).
  const std::size_t threads = dovavure::batch_output().threads();
  const std::size_t all = files.size();
  enum class outcome {
    counted,     // between least and most files written
    link_once,   // every file whose link a helper's fault refused is linked again; a
                 // file is missing only where the calling thread's retry met the fault
    write_once,  // a file is missing for each write into it that met the fault
  };
  const struct {
    const char* fault;
    outcome check;
    std::size_t least_written, most_written;  // files in place, the others reported
    const char* reason;                       // of each report
  } cases[] = {
      {"linkat:error=EEXIST:when=3", outcome::link_once, all, all, ""},
      {"linkat:error=EMLINK:when=3", outcome::link_once, all - 1, all, "Too many links"},
      {"linkat:error=EMLINK:when=3+", outcome::counted, 1, 2 * threads, "Too many links"},
      {"write:error=ENOSPC:when=5", outcome::write_once, all - threads, all - 1,
       "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    fs::remove_all(dir / "out");
    for (const std::string& file : dir.list()) {
      if (file.rfind("trace.", 0) == 0) fs::remove(dir / file);
    }
    tool_options options;
    options.cwd = dir.path();
    options.time_limit = 60;
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env = {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                   ":detect_leaks=0"};
    const std::string call(c.fault, std::strchr(c.fault, ':'));
    options.tool = "strace -ff -y -o " + dir / "trace" + " -e trace=" + call +
                   " -e inject=" + c.fault + " " + KARV_EXE;
    const tool_result result = run_tool({"extract", "a.karv", "out"}, options);
    const injected_calls calls = read_injected_calls(dir);
    // Each file is in place whole, or reported and absent; nothing else is
    // left, a temporary name least of all.
    const std::map<std::string, std::string> written = tree_files(dir / "out");
    EXPECT_GE(written.size(), c.least_written);
    EXPECT_LE(written.size(), c.most_written);
    EXPECT_EQ(result.status, written.size() == all ? 0 : 1);
    if (c.check == outcome::link_once) {
      EXPECT_EQ(calls.unretried, std::set<std::string>());
      for (const auto& file : expected) {
        const std::string name = file.first.substr(file.first.find('\\') + 1);
        // A link refused by EEXIST is made again under a temporary name
        // and renamed into place, which this log leaves out.
        const bool in_place = calls.linked.count(name) != 0 || c.reason[0] == '\0';
        EXPECT_EQ(written.count(file.first), in_place ? 1u : 0u) << file.first;
      }
    }
    // Standard error is written only by the calling thread, one fault at
    // most, and the report that met it may be cut short (or lose only its
    // line end).
    const std::size_t lost_reports = calls.report_writes > 0 ? 1 : 0;
    if (c.check == outcome::write_once) {
      EXPECT_EQ(all - written.size(), static_cast<std::size_t>(calls.file_writes));
      EXPECT_LE(calls.report_writes, 1);
    }
    std::istringstream reports(result.err);
    std::size_t reported = 0;
    for (std::string line; std::getline(reports, line);) {
      if (lost_reports > 0 && line.rfind("karv: cannot extract ", 0) != 0) continue;
      ++reported;
      const std::size_t to = line.find(" to out/");
      const std::size_t colon = line.find(": ", to);
      ASSERT_EQ(line.rfind("karv: cannot extract ", 0), 0u) << line;
      ASSERT_NE(colon, std::string::npos) << line;
      std::string name = line.substr(to + 8, colon - to - 8);
      std::replace(name.begin(), name.end(), '/', '\\');
      EXPECT_EQ(expected.count(name), 1u) << line;
      EXPECT_EQ(written.count(name), 0u) << line;
      EXPECT_EQ(line.substr(line.size() - std::strlen(c.reason)), c.reason) << line;
    }
    EXPECT_LE(reported, all - written.size()) << result.err;
    EXPECT_GE(reported + lost_reports, all - written.size()) << result.err;
    for (const auto& file : written) EXPECT_EQ(file.second, expected.at(file.first)) << file.first;
    std::size_t entries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "out")) {
      entries += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(entries, written.size());
  }
}

// A name taken for a moment before a rename (a file replaced by an
// extraction, an archive put in place) is all that SIGKILL can leave; the
// next complete run of the same command takes away such names of processes
// that are gone, in the directories it writes, and nothing else: not a name
// of a running process, not a directory or a link, not a name of another
// shape. The kills come at the rename itself, through strace.
TEST(KarvExtractTest, ACompleteRunClearsWhatKilledRunsLeftPosixOnly) {
  if (std::system("strace -o /dev/null true 2>/dev/null") != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  // A process number that is no process's: a child's that has ended.
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const std::string alive = std::to_string(getpid());
  const std::string gone = std::to_string(ended);
  const struct {
    const char* what;
    const char* program;
    std::vector<std::string> args;
    const char* written;  // the directory that holds the temporary names
    const char* stem;
    const char* renamed;  // what the rename that the kill comes at names, or "" for the first
  } cases[] = {
      {"karv extract over a tree",
       KARV_EXE,
       {"extract", "a.karv", "out"},
       "out/d",
       "karv",
       "out/d"},
      {"karv pack over an archive", KARV_EXE, {"pack", "p.karv", "src"}, ".", "dovavure", ""},
      {"karv pack's depfile",
       KARV_EXE,
       {"pack", "--depfile", "p.d", "p.karv", "src"},
       ".",
       "karv",
       "p.d"},
      {"dovavure over an archive", DOVAVURE_EXE, {"b.karv", "src"}, ".", "dovavure", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    std::vector<stored_file> files;
    for (int i = 0; i < 20; ++i) {
      files.push_back({"d\\f" + std::to_string(i), "file " + std::to_string(i)});
      dir.write("src/d/f" + std::to_string(i), files.back().data);
    }
    dir.write("a.karv", build_archive(files));
    tool_options options;
    options.cwd = dir.path();
    options.tool = c.program;
    ASSERT_EQ(run_tool(c.args, options).status, 0);
    const std::string at = dir / c.written + "/";
    const std::string temporary = std::string(".") + c.stem + "-";
    // Names to keep, and one to take away: left, as it were, by a process
    // killed long ago.
    const std::vector<std::string> kept = {temporary + alive + "-7",
                                           temporary + gone + "-7",
                                           temporary + gone + "-8",
                                           temporary + gone + "-x",
                                           temporary + gone + "-9.old",
                                           temporary + gone + "_9",
                                           temporary + gone + "-6",
                                           temporary + "-1",
                                           std::string(".other-") + gone + "-1"};
    dir.write(std::string(c.written) + "/" + kept[0], "a running process's");
    dir.make_dir(std::string(c.written) + "/" + kept[1]);
    ASSERT_EQ(symlink("f0", (at + kept[2]).c_str()), 0);
    for (std::size_t i = 3; i < kept.size(); ++i)
      dir.write(std::string(c.written) + "/" + kept[i], "");
    // Another user's (where this process may give a file away).
    if (geteuid() == 0) {
      ASSERT_EQ(chown((at + temporary + gone + "-6").c_str(), 65534, 65534), 0);
    } else {
      std::remove((at + temporary + gone + "-6").c_str());
    }
    dir.write(std::string(c.written) + "/" + temporary + gone + "-5", "left by a killed run");
    // The names of this shape in the directory, the kept ones aside.
    const auto left = [&] {
      std::vector<std::string> names;
      for (const std::string& name : dir.list(c.written)) {
        if (name.rfind(temporary, 0) == 0 &&
            std::find(kept.begin(), kept.end(), name) == kept.end()) {
          names.push_back(name);
        }
      }
      return names;
    };
    tool_options killed = options;
    killed.tool = std::string("strace -f -o /dev/null") +
                  (*c.renamed != '\0' ? std::string(" -P ") + c.renamed : std::string()) +
                  " -e trace=rename,renameat,renameat2" +
                  " -e inject=rename,renameat,renameat2:signal=SIGKILL:when=1 " + c.program;
    const std::string planted = temporary + gone + "-5";
    for (int kill = 0; kill < 2; ++kill) {
      const tool_result result = run_tool(c.args, killed);
      EXPECT_EQ(result.status, 128 + SIGKILL) << result.err;
      // The kill came while the temporary name was there.
      const std::vector<std::string> names = left();
      EXPECT_EQ(std::count_if(names.begin(), names.end(),
                              [&](const std::string& name) { return name != planted; }) > 0,
                true);
    }
    const tool_result complete = run_tool(c.args, options);
    EXPECT_EQ(complete.status, 0) << complete.err;
    EXPECT_EQ(left(), std::vector<std::string>());
    for (const std::string& name : kept) {
      struct stat st;
      if (name == temporary + gone + "-6" && geteuid() != 0) continue;
      EXPECT_EQ(lstat((at + name).c_str(), &st), 0) << name;
    }
  }
}

// A process that may hold few descriptors, down to 10: the directories held
// open and the batch shrink with the limit, and leave room for the
// archive, a directory being opened and a file written on its own, into an
// empty directory and over files that are there. The files, in directories
// three deep and side by side, fill several blocks of the archive, and one
// is larger than a block. From the archive's path and from standard input.
TEST(KarvExtractTest, WritesEveryFileWithFewDescriptors) {
  std::vector<stored_file> files;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string name = (i % 3 == 0   ? "a\\f"
                              : i % 3 == 1 ? "b\\c\\f"
                                           : "d" + std::to_string(i % 7) + "\\e\\g\\f") +
                             std::to_string(i);
    const std::string data =
        std::string(i == 150 ? (2 << 20) : 8000 + i, static_cast<char>('a' + i % 26)) +
        std::to_string(i);
    files.push_back({name, data});
    expected[name] = data;
  }
  temp_dir dir;
  dir.write("a.karv", build_archive(files));
  for (const long long limit : {32, 20, 16, 12, 10}) {
    for (const bool from_input : {false, true}) {
      SCOPED_TRACE(std::to_string(limit) + " descriptors" + (from_input ? ", standard input" : ""));
      fs::remove_all(dir / "out");
      tool_options options;
      options.cwd = dir.path();
      options.tool = KARV_EXE;
      options.open_file_limit = limit;
      if (from_input) options.input = "a.karv";
      const tool_result result = run_tool({"extract", from_input ? "-" : "a.karv", "out"}, options);
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(tree_files(dir / "out"), expected);
      // Again over what is there, each file older and shorter: every name
      // is taken, so each file waits for its turn to replace what holds
      // it, and holds its descriptor until then.
      for (const auto& file : expected) {
        std::string path = file.first;
        std::replace(path.begin(), path.end(), '\\', '/');
        dir.write("out/" + path, "old");
      }
      const tool_result again = run_tool({"extract", from_input ? "-" : "a.karv", "out"}, options);
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(again.err, "");
      EXPECT_EQ(tree_files(dir / "out"), expected);
    }
  }
}

// On POSIX systems extraction writes a batch on as many threads as the
// machine has cores, up to four.
TEST(BatchOutputTest, WritesOnEveryCorePosixOnly) {
  const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
  EXPECT_EQ(dovavure::batch_output().threads(), std::min<std::size_t>(cores, 4));
}

// Runs karv extract of a small file and a large one and stops it with
// `sig` while it writes, until 3 runs were stopped before the large file
// was in place; after each, the output holds whole files only, and no
// temporary file. With `named`, the system refuses karv unnamed files, so
// that it writes through temporary names, which a signal that it can catch
// must delete on the way out. With `previous`, out/big holds a previous
// file, which must stay or be replaced whole.
void interrupt_while_writing(int sig, bool named, bool previous) {
  temp_dir dir;
  const std::string big(64 << 20, 'k');
  dir.write("a.karv", build_archive({{"small", "s"}, {"big", big}}));
  const std::string archive = dir / "a.karv";
  const std::string out = dir / "out";
  int caught = 0;  // runs stopped before the large file was in place
  for (int attempt = 0; attempt < 20 && caught < 3; ++attempt) {
    fs::remove_all(out);
    fs::create_directory(out);
    if (previous) dir.write("out/big", "previous");
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      const struct rlimit no_core = {0, 0};  // SIGQUIT dumps core by default
      setrlimit(RLIMIT_CORE, &no_core);
      if (named && !refuse_unnamed_files()) _exit(126);
      execl(KARV_EXE, KARV_EXE, "extract", archive.c_str(), out.c_str(), nullptr);
      _exit(127);
    }
    // Waits until karv holds a file open in the output directory.
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    bool writing = false;
    int status = 0;
    bool ended = false;
    while (!writing && !ended) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      std::error_code ec;
      for (const auto& fd : fs::directory_iterator(fds, ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (target.compare(0, out.size() + 1, out + "/") == 0) writing = true;
      }
    }
    if (!ended) {
      kill(pid, sig);
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // Done before the signal came, or ended by the signal itself, the
      // temporary file deleted on the way.
      ended = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (!ended) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
      }
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (const auto& e : fs::directory_iterator(out)) {
      const std::string name = e.path().filename().string();
      SCOPED_TRACE(name);
      ASSERT_TRUE(name == "small" || name == "big") << "left behind";
      const std::string bytes = read_file(e.path().string());
      if (name == "small") {
        EXPECT_EQ(bytes, "s");
      } else {
        EXPECT_TRUE(bytes == big || (previous && bytes == "previous")) << bytes.size() << " bytes";
      }
    }
    if (!ended && (!fs::exists(out + "/big") || read_file(out + "/big") != big)) ++caught;
  }
  EXPECT_GT(caught, 0) << "no run was stopped while it wrote";
}

TEST(KarvExtractTest, KilledWhileWritingLeavesNoPartialFilePosixOnly) {
  interrupt_while_writing(SIGKILL, false, false);
}

// SIGQUIT, which a terminal sends with Ctrl-\, in the middle of an
// extraction: karv ends by the signal, and leaves each file whole or not at
// all, the one it replaces included, with no temporary file beside them.
TEST(KarvExtractTest, QuitWhileWritingLeavesNoPartialOrTemporaryFilePosixOnly) {
  for (const bool named : {false, true}) {
    for (const bool previous : {false, true}) {
      SCOPED_TRACE(std::string(named ? "temporary names" : "unnamed files") +
                   (previous ? ", over a previous file" : ", into an empty directory"));
      interrupt_while_writing(SIGQUIT, named, previous);
    }
  }
}

// A tree of nested directories, files from empty to larger than karv's
// buffer, names with spaces, capitals, bytes above 0x7F and case twins, and
// what dovavure leaves out (dot names) or follows (a link to a directory).
void generate_tree(const temp_dir& dir, const std::string& root, std::uint32_t seed) {
  std::mt19937 random(seed);
  const char* const kDirs[] = {"",       "maps",        "maps/Level 1", "maps/level 2/deep",
                               "sounds", "caf\xC3\xA9", "UPPER"};
  for (int i = 0; i < 120; ++i) {
    const std::string sub = kDirs[random() % 7];
    std::size_t size = random() % 5 == 0 ? 0 : random() % 20000;
    if (i == 7) size = 1300000;
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    dir.write(root + "/" + (sub.empty() ? "" : sub + "/") + "file " + std::to_string(i) +
                  (i % 3 == 0 ? ".DAT" : ".dat"),
              data);
  }
  dir.write(root + "/README", "upper");
  dir.write(root + "/readme", "lower");
  dir.write(root + "/.hidden", "left out");
  dir.write(root + "/.git/config", "left out");
  dir.write(root + "/outside-the-tree/linked.txt", "through a link");
  fs::create_directory_symlink("outside-the-tree", dir / (root + "/linked"));
}

TEST(KarvRoundTripTest, ExtractGivesBackTheTreeAndVerifyChecksIt) {
  temp_dir dir;
  generate_tree(dir, "src", 20240517);
  build_with_dovavure(dir, "a.karv", "src");
  const std::map<std::string, std::string> expected = tree_files(dir / "src");
  ASSERT_GT(expected.size(), 120u);

  tool_result result = run_karv(dir, {"extract", "a.karv", "out"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(tree_files(dir / "out") == expected);
  EXPECT_FALSE(dir.exists("out/.hidden"));
  EXPECT_FALSE(fs::is_symlink(dir / "out/linked"));

  result = run_karv(dir, {"verify", "a.karv", "src"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "a.karv: " + std::to_string(expected.size()) +
                            " files, well formed, the same as src\n");
  result = run_karv(dir, {"verify", "a.karv", "out"});
  EXPECT_EQ(result.status, 0) << result.err;

  // Files of the tree to ask for and to change: in subdirectories, and
  // not reached through the link.
  std::vector<std::string> picked;
  for (const auto& file : expected) {
    if (file.first.find('\\') != std::string::npos &&
        file.first.find("link") == std::string::npos && file.second.size() > 10) {
      picked.push_back(file.first);
    }
  }
  ASSERT_GE(picked.size(), 2u);
  const auto on_disk = [](std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
  };

  // Extracting some, by names written either way.
  std::string asked = on_disk(picked[0]);
  for (char& c : asked) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  result = run_karv(dir, {"extract", "a.karv", "some", asked, "README"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(tree_files(dir / "some"),
            (std::map<std::string, std::string>{{picked[0], expected.at(picked[0])},
                                                {"README", "upper"}}));

  // Three changes, each reported, by name.
  std::string changed = expected.at(picked[0]);
  changed[10] ^= 1;
  dir.write("src/" + on_disk(picked[0]), changed);
  fs::remove(dir / ("src/" + on_disk(picked[1])));
  dir.write("src/UPPER/new.txt", "new");
  result = run_karv(dir, {"verify", "a.karv", "src"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  const std::vector<std::string> reported = lines(result.err);
  const std::string kChanged = "karv: " + picked[0] + " differs: src/" + on_disk(picked[0]) +
                               " has other bytes from byte 10 on";
  const std::string kRemoved = "karv: " + picked[1] + " is in a.karv but not in src";
  for (const std::string& line :
       {kChanged, kRemoved, std::string("karv: UPPER\\new.txt is in src but not in a.karv")}) {
    EXPECT_EQ(std::count(reported.begin(), reported.end(), line), 1) << line << "\n" << result.err;
  }
  EXPECT_EQ(reported.back(), "karv: a.karv does not match src: 3 differences");
}

// verify takes a tree as dovavure does: where dovavure archives it, verify
// passes on the archive; where dovavure refuses it, verify fails.
TEST(KarvVerifyTest, JudgesATreeAsDovavureDoes) {
  struct row {
    const char* what;
    std::function<void(const temp_dir&)> make;  // makes src
    const char* archive;                        // where dovavure writes it
    bool archived;
    const char* reported;  // a part of verify's messages when not archived
  };
  const row kRows[] = {
      {"the archive inside the tree, which dovavure leaves out",
       [](const temp_dir& dir) {
         dir.write("src/a.txt", "alpha");
         dir.write("src/sub/b.txt", "beta");
       },
       "src/sub/a.karv", true, ""},
      {"a FIFO with a backslash in its name, skipped like any FIFO",
       [](const temp_dir& dir) {
         dir.write("src/a.txt", "alpha");
         ASSERT_EQ(mkfifo((dir / "src/p\\q").c_str(), 0666), 0);
       },
       "a.karv", true, ""},
      {"links that make the walk grow without end: each directory of 17 holds two links to "
       "the next",
       [](const temp_dir& dir) {
         for (int i = 0; i <= 16; ++i) dir.make_dir("d" + std::to_string(i));
         for (int i = 0; i < 16; ++i) {
           for (const char* link : {"a", "b"}) {
             fs::create_directory_symlink(dir / ("d" + std::to_string(i + 1)),
                                          dir / ("d" + std::to_string(i) + "/" + link));
           }
         }
         fs::create_directory_symlink(dir / "d0", dir / "src");
       },
       "a.karv", false, ": a walk enters at most 100000 directories"},
  };
  for (const row& r : kRows) {
    SCOPED_TRACE(r.what);
    temp_dir dir;
    r.make(dir);
    tool_options options;
    options.cwd = dir.path();
    options.tool = DOVAVURE_EXE;
    const tool_result built = run_tool({r.archive, "src"}, options);
    EXPECT_EQ(built.status, r.archived ? 0 : 1) << built.err;
    if (!r.archived) dir.write(r.archive, build_archive({}));
    const tool_result result = run_karv(dir, {"verify", r.archive, "src"});
    EXPECT_EQ(result.status, r.archived ? 0 : 1) << result.err;
    EXPECT_NE(result.err.find(r.reported), std::string::npos) << result.err;
    if (std::string(r.reported).find("a walk enters") != std::string::npos) {
      // A tree that cannot be walked whole is not compared, nor said to differ.
      EXPECT_NE(result.err.find("karv: cannot compare " + std::string(r.archive) +
                                " with src: the tree cannot be walked whole\n"),
                std::string::npos)
          << result.err;
      EXPECT_EQ(result.err.find("does not match"), std::string::npos) << result.err;
    }
  }
}

// One name that is a file and also a directory of other files, which no
// tree holds and no extraction can make, is reported; names equal only once
// case is folded are a tree's, which dovavure writes, and stay well formed.
TEST(KarvVerifyTest, ANameThatIsAFileAndADirectoryIsNotWellFormed) {
  const struct {
    std::vector<stored_file> files;
    int status;
    const char* reported;
  } kCases[] = {
      {{{"x", "1"}, {"x\\y", "2"}},
       1,
       "karv: a.karv: x is a file, and also the directory of x\\y\n"
       "karv: a.karv is not well formed: 1 name is both a file and a directory\n"},
      {{{"d\\x", "1"}, {"d\\x\\y\\z", "2"}, {"d\\x\\w", "3"}, {"d\\x\\y", "4"}},
       1,
       "karv: a.karv: d\\x is a file, and also the directory of d\\x\\w\n"
       "karv: a.karv: d\\x\\y is a file, and also the directory of d\\x\\y\\z\n"
       "karv: a.karv is not well formed: 2 names are both a file and a directory\n"},
      {{{"a", "1"}, {"A\\b", "2"}}, 0, ""},
      {{{"ab", "1"}, {"a\\b", "2"}, {"a\\bc\\d", "3"}}, 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.files.size());
    temp_dir dir;
    dir.write("a.karv", build_archive(c.files));
    const tool_result result = run_karv(dir, {"verify", "a.karv"});
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.err, c.reported);
  }
  // dovavure's archive of such a tree, against the tree.
  temp_dir dir;
  dir.write("src/a", "file a");
  dir.write("src/A/b", "below directory A");
  build_with_dovavure(dir, "a.karv", "src");
  const tool_result result = run_karv(dir, {"verify", "a.karv", "src"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "a.karv: 2 files, well formed, the same as src\n");
}

// dovavure leaves out the archive that it writes inside the tree it packs;
// verify leaves out that file, and only that file, whatever path names it.
TEST(KarvVerifyTest, LeavesOutTheArchiveInsideTheTree) {
  temp_dir dir;
  dir.write("src/a.txt", "alpha");
  dir.write("src/sub/b.txt", "beta");
  build_with_dovavure(dir, "src/sub/self.karv", "src");
  fs::create_symlink("src/sub/self.karv", dir / "link.karv");
  for (const std::string archive : {"src/sub/self.karv", "link.karv"}) {
    SCOPED_TRACE(archive);
    const tool_result result = run_karv(dir, {"verify", archive, "src"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, archive + ": 2 files, well formed, the same as src\n");
  }
  // A copy of the archive is a file of the tree like any other.
  fs::copy_file(dir / "src/sub/self.karv", dir / "src/copy.karv");
  const tool_result result = run_karv(dir, {"verify", "src/sub/self.karv", "src"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "karv: copy.karv is in src but not in src/sub/self.karv\n"
            "karv: src/sub/self.karv does not match src: 1 difference\n");
}

// A file of the tree that differs from its entry only past the entry's
// last byte, or only in its last byte, is a difference.
TEST(KarvVerifyTest, FindsADifferenceAtEitherEnd) {
  const struct {
    const char* what;
    std::string now;  // what src/b.txt holds when verified
    const char* reported;
  } kCases[] = {
      {"bytes added at the end", "beta and more",
       "karv: b.txt differs: src/b.txt has 13 bytes, the archive 4\n"},
      {"the last byte", "betA", "karv: b.txt differs: src/b.txt has other bytes from byte 3 on\n"},
      {"one byte less", "bet", "karv: b.txt differs: src/b.txt has 3 bytes, the archive 4\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    dir.write("src/a.txt", "alpha");
    dir.write("src/b.txt", "beta");
    build_with_dovavure(dir, "a.karv", "src");
    dir.write("src/b.txt", c.now);
    const tool_result result = run_karv(dir, {"verify", "a.karv", "src"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              std::string(c.reported) + "karv: a.karv does not match src: 1 difference\n");
  }
}

// A standard output that cannot take the bytes fails the command.
TEST(KarvTest, CatToAFullDeviceFails) {
  temp_dir dir;
  dir.write("a.karv", build_archive({{"a.txt", std::string(100000, 'a')}}));
  const std::string command =
      "cd '" + dir.path() + "' && '" + KARV_EXE + "' cat a.karv a.txt >/dev/full 2>err.txt";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(dir.read("err.txt"),
            "karv: cannot write to standard output: No space left on device\n");
}

// Links in the tree that lead to the archive's entry are the archive, as
// dovavure leaves them out; a hard link of the archive is a file of the tree
// that the archive does not hold, as dovavure would archive it.
TEST(KarvVerifyTest, JudgesLinksToTheArchiveAsDovavureDoes) {
  temp_dir dir;
  dir.write("src/a.txt", "alpha");
  fs::create_directories(dir / "src/sub");
  fs::create_symlink("real.karv", dir / "src/link.karv");
  fs::create_symlink("../link.karv", dir / "src/sub/up.karv");
  build_with_dovavure(dir, "src/link.karv", "src");
  for (const std::string archive : {"src/link.karv", "src/real.karv", "src/sub/up.karv"}) {
    SCOPED_TRACE(archive);
    const tool_result result = run_karv(dir, {"verify", archive, "src"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
  }
  fs::create_hard_link(dir / "src/real.karv", dir / "src/hard.karv");
  const tool_result result = run_karv(dir, {"verify", "src/real.karv", "src"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "karv: hard.karv is in src but not in src/real.karv\n"
            "karv: src/real.karv does not match src: 1 difference\n");
}

TEST(KarvVerifyTest, ReportsEveryProblemOfABrokenArchive) {
  temp_dir dir;
  dir.write("src/a.txt", "alpha");
  dir.write("src/b.txt", "beta");
  dir.write("src/c.txt", "gamma");
  build_with_dovavure(dir, "a.karv", "src");
  std::string bytes = dir.read("a.karv");
  put_u32(&bytes, entry_field(0, 12), 5);
  put_u32(&bytes, entry_field(2, 0), get_u32(bytes, entry_field(2, 0)) + 1);
  dir.write("a.karv", bytes);
  const tool_result result = run_karv(dir, {"verify", "a.karv", "src"});
  EXPECT_EQ(result.status, 1);
  const std::vector<std::string> reported = lines(result.err);
  ASSERT_EQ(reported.size(), 2u) << result.err;
  EXPECT_NE(reported[0].find("karv: a.karv: entry 0 ("), std::string::npos);
  EXPECT_NE(reported[0].find("): reserved word is 0x00000005, expected 0"), std::string::npos);
  EXPECT_NE(reported[1].find("karv: a.karv: entry 2 ("), std::string::npos);
  EXPECT_NE(reported[1].find("): hash is "), std::string::npos);
  // Nothing of a broken archive is served.
  EXPECT_EQ(run_karv(dir, {"extract", "a.karv", "out"}).status, 1);
  EXPECT_FALSE(dir.exists("out"));
}

TEST(ReaderMutationTest, SurvivesMutantsOfDovavureArchives) {
  temp_dir dir;
  generate_tree(dir, "src", 7);
  dir.write("small/a.txt", "alpha");
  dir.write("small/A.TXT", "twin");
  dir.write("small/sub/b", "");
  // A tree of small files only, so that mutants stay small.
  std::vector<std::string> corpus;
  build_with_dovavure(dir, "small.karv", "small");
  corpus.push_back(dir.read("small.karv"));
  fs::remove(dir / "src/linked");
  for (const auto& entry : fs::recursive_directory_iterator(dir / "src")) {
    if (entry.is_regular_file() && fs::file_size(entry.path()) > 300) fs::resize_file(entry, 300);
  }
  build_with_dovavure(dir, "src.karv", "src");
  corpus.push_back(dir.read("src.karv"));
  const std::size_t opened = run_reader_mutations(corpus, 99, 50000);
  std::printf("reader mutants of dovavure archives: 50000 run, %zu well formed\n", opened);
  EXPECT_GT(opened, 0u);
}

}  // namespace
}  // namespace dovavure_test
