// The library's writer (karv_writer_* in karv.h, karv::writer): its rules
// for names and limits, archives identical to dovavure's whatever the order
// of the adds, nothing left behind by a discard, a failed commit or a kill,
// and memory that stays bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <karv.h>
#include <karv_writer.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "in_process.h"
#include "platform/file_system.h"
#include "test_support.h"
#include "tree_generator.h"

namespace {

using dovavure_test::read_file;
using dovavure_test::temp_dir;

// Runs `body` in a child process and returns its exit status, or 128 and
// the signal that ended it.
int in_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

dovavure_test::tool_result run_karv(const temp_dir& dir, const std::vector<std::string>& args) {
  dovavure_test::tool_options options;
  options.cwd = dir.path();
  options.tool = KARV_EXE;
  return dovavure_test::run_tool(args, options);
}

// The names and bytes of an archive, in table order.
std::vector<std::pair<std::string, std::string>> files_of(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> files;
  karv_reader* r = karv_open_file(path.c_str());
  if (r == nullptr) {
    ADD_FAILURE() << karv_last_error();
    return files;
  }
  for (size_t i = 0; i < karv_entry_count(r); ++i) {
    std::string bytes(karv_entry_size(r, i), '\0');
    EXPECT_EQ(karv_read_all(r, i, &bytes[0], bytes.size() + 1), 0);
    files.emplace_back(karv_entry_name(r, i), bytes);
  }
  karv_close(r);
  return files;
}

// Writes `files` (name, bytes) to `archive` in the order given; the writer
// must take every one.
void write_from_memory(const std::string& archive,
                       const std::vector<std::pair<std::string, std::string>>& files) {
  karv_writer* w = karv_writer_create(archive.c_str());
  ASSERT_NE(w, nullptr) << karv_last_error();
  for (const auto& f : files) {
    ASSERT_EQ(karv_writer_add(w, f.first.c_str(), f.second.data(), f.second.size()), 0)
        << f.first << ": " << karv_last_error();
  }
  ASSERT_EQ(karv_writer_commit(w), 0) << karv_last_error();
}

std::string dovavure_archive(const temp_dir& dir, const std::string& name,
                             const std::string& source) {
  const auto run =
      dovavure_test::run_in_process(dovavure::system_file_system(), dir / name, dir / source);
  EXPECT_EQ(run.status, 0) << run.err;
  return read_file(dir / name);
}

TEST(Writer, NamesAndDuplicatesAsATable) {
  const std::string long_name(255, 'n');
  struct name_case {
    const char* name;
    int code;            // KARV_OK when it is taken
    const char* stored;  // as the archive holds it
  };
  const std::string too_long = "d/" + std::string(254, 'x');
  const std::string longest = "d/" + std::string(253, 'x');
  const std::string longest_stored = "d\\" + std::string(253, 'x');
  const name_case cases[] = {
      {"a.txt", KARV_OK, "a.txt"},
      {"dir/sub/b.bin", KARV_OK, "dir\\sub\\b.bin"},
      {"dir\\c", KARV_OK, "dir\\c"},
      {".hidden/..x", KARV_OK, ".hidden\\..x"},
      // Names beginning with a dot, which a walk leaves out, are taken when
      // given by name.
      {".profile", KARV_OK, ".profile"},
      {"a/.hidden", KARV_OK, "a\\.hidden"},
      {long_name.c_str(), KARV_OK, long_name.c_str()},
      {longest.c_str(), KARV_OK, longest_stored.c_str()},
      {too_long.c_str(), KARV_ERR_LIMIT, nullptr},  // as a walk meets it
      {"", KARV_ERR_ARGUMENT, nullptr},
      {"/a", KARV_ERR_ARGUMENT, nullptr},
      {"\\a", KARV_ERR_ARGUMENT, nullptr},
      {"a/", KARV_ERR_ARGUMENT, nullptr},
      {"a//b", KARV_ERR_ARGUMENT, nullptr},
      {"a/\\b", KARV_ERR_ARGUMENT, nullptr},
      {"./a", KARV_ERR_ARGUMENT, nullptr},
      {"a/./b", KARV_ERR_ARGUMENT, nullptr},
      {"a/..", KARV_ERR_ARGUMENT, nullptr},
      {"../a", KARV_ERR_ARGUMENT, nullptr},
      {"..", KARV_ERR_ARGUMENT, nullptr},
      {"A.TXT", KARV_ERR_ARGUMENT, nullptr},           // a.txt, to a reader
      {"DIR/Sub\\B.bin", KARV_ERR_ARGUMENT, nullptr},  // dir\sub\b.bin
      {"dir/C", KARV_ERR_ARGUMENT, nullptr},
      {"a.txt2", KARV_OK, "a.txt2"},
  };
  temp_dir dir;
  karv_writer* w = karv_writer_create((dir / "out.karv").c_str());
  ASSERT_NE(w, nullptr) << karv_last_error();
  std::vector<std::pair<std::string, std::string>> expected;
  for (const name_case& c : cases) {
    SCOPED_TRACE(std::string("name \"") + c.name + "\"");
    const std::string bytes = std::string("bytes of ") + c.name;
    const int result = karv_writer_add(w, c.name, bytes.data(), bytes.size());
    if (c.code == KARV_OK) {
      EXPECT_EQ(result, 0) << karv_last_error();
      expected.emplace_back(c.stored, bytes);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(karv_last_error_code(), c.code) << karv_last_error();
      EXPECT_NE(std::string(karv_last_error()), "");
    }
  }
  EXPECT_EQ(karv_writer_add(w, nullptr, "", 0), -1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT);
  EXPECT_EQ(karv_writer_add(w, "x", nullptr, 1), -1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT);
  EXPECT_EQ(karv_writer_add(nullptr, "x", "", 0), -1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT);
  ASSERT_EQ(karv_writer_commit(w), 0) << karv_last_error();

  // Every name taken is there, spelled as stored, with its bytes; the
  // refused ones left no trace.
  auto got = files_of(dir / "out.karv");
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"out.karv"});
}

// A name that would be a file and a directory at once, refused whichever
// comes first, through add and add_file, also when the names are equal only
// once case is folded; names that merely begin alike are taken.
TEST(Writer, ANameIsAFileOrADirectoryNeverBoth) {
  struct clash_case {
    const char* first;
    const char* second;
    bool refused;
  };
  const clash_case cases[] = {
      {"x/y", "x", true},
      {"x", "x/y", true},
      {"dir", "DIR/f", true},
      {"DIR/f", "dir", true},
      {"a/b/c", "A/B", true},
      {"a/b", "a\\B/c/d", true},
      {"a/b/c/d", "a/b/c/d/e", true},
      {"ab", "a/b", false},
      {"a", "ab/c", false},
      {"a.b/c", "a", false},
      {"a/b", "a/c", false},
      {"a/bc", "a/b", false},
  };
  temp_dir dir;
  dir.write("file", "on disk");
  for (const bool from_file : {false, true}) {
    for (const clash_case& c : cases) {
      SCOPED_TRACE(std::string(c.first) + " then " + c.second +
                   (from_file ? ", from a file" : ", from memory"));
      karv_writer* w = karv_writer_create((dir / "out.karv").c_str());
      ASSERT_NE(w, nullptr) << karv_last_error();
      const auto add = [&](const char* name) {
        return from_file ? karv_writer_add_file(w, name, (dir / "file").c_str())
                         : karv_writer_add(w, name, "on disk", 7);
      };
      ASSERT_EQ(add(c.first), 0) << karv_last_error();
      if (c.refused) {
        EXPECT_EQ(add(c.second), -1);
        EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT) << karv_last_error();
        EXPECT_NE(std::string(karv_last_error()).find("a file and a directory of one name"),
                  std::string::npos)
            << karv_last_error();
      } else {
        EXPECT_EQ(add(c.second), 0) << karv_last_error();
      }
      // The writer goes on, and the refused name left nothing.
      ASSERT_EQ(karv_writer_add(w, "other", "", 0), 0) << karv_last_error();
      ASSERT_EQ(karv_writer_commit(w), 0) << karv_last_error();
      EXPECT_EQ(files_of(dir / "out.karv").size(), c.refused ? 2u : 3u);
    }
  }
}

// A walk keeps what the tree holds: a file `a` beside a directory `A`, on a
// file system that tells them apart, as dovavure archives them. The names
// of one add_directory are checked against those of earlier calls only.
TEST(Writer, AWalkKeepsAFileBesideADirectoryOfAnotherCase) {
  temp_dir dir;
  dir.write("top/a", "file a");
  dir.write("top/A/b", "file b below directory A");
  dir.write("top/Sub/x", "x");
  const std::string expected = dovavure_archive(dir, "dovavure.karv", "top");
  karv_writer* w = karv_writer_create((dir / "lib.karv").c_str());
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(karv_writer_add_directory(w, "", (dir / "top").c_str()), 0) << karv_last_error();
  // After the walk, by name: a directory where it has a file, and a file
  // where it has a directory, are refused, however spelled.
  for (const char* name : {"a/c", "A\\c", "sub", "SUB", "a/b/c"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(karv_writer_add(w, name, "", 0), -1);
    EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT) << karv_last_error();
  }
  ASSERT_EQ(karv_writer_commit(w), 0) << karv_last_error();
  EXPECT_TRUE(read_file(dir / "lib.karv") == expected);

  // A later walk whose names clash with earlier ones is refused whole, as
  // a later add is; one that clashes only with itself is not.
  dir.write("more/sub", "a file where a directory was added");
  dir.write("more/other", "fine");
  dir.write("plain/a/b", "a directory where a file was added");
  w = karv_writer_create((dir / "two.karv").c_str());
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(karv_writer_add(w, "sub/x", "x", 1), 0);
  ASSERT_EQ(karv_writer_add(w, "plain", "p", 1), 0);
  EXPECT_EQ(karv_writer_add_directory(w, "", (dir / "more").c_str()), -1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT) << karv_last_error();
  EXPECT_EQ(karv_last_problem_count(), 1u);
  EXPECT_EQ(karv_writer_add_directory(w, "PLAIN", (dir / "plain").c_str()), -1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT) << karv_last_error();
  ASSERT_EQ(karv_writer_add_directory(w, "top", (dir / "top").c_str()), 0) << karv_last_error();
  ASSERT_EQ(karv_writer_commit(w), 0) << karv_last_error();
  auto files = files_of(dir / "two.karv");
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::pair<std::string, std::string>>{
                       {"plain", "p"},
                       {"sub\\x", "x"},
                       {"top\\A\\b", "file b below directory A"},
                       {"top\\Sub\\x", "x"},
                       {"top\\a", "file a"}}));
}

TEST(Writer, LimitsRefuseTheAddThatCrossesThemAndTheWriterGoesOn) {
  temp_dir dir;
  karv_writer* w = karv_writer_create((dir / "many.karv").c_str());
  ASSERT_NE(w, nullptr) << karv_last_error();
  char name[32];
  for (int i = 0; i < 50000; ++i) {
    std::snprintf(name, sizeof name, "f%05d", i);
    ASSERT_EQ(karv_writer_add(w, name, "x", 1), 0) << karv_last_error();
  }
  EXPECT_EQ(karv_writer_add(w, "one.more", "", 0), -1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_LIMIT) << karv_last_error();
  ASSERT_EQ(karv_writer_commit(w), 0) << karv_last_error();
  karv_reader* r = karv_open_file((dir / "many.karv").c_str());
  ASSERT_NE(r, nullptr) << karv_last_error();
  EXPECT_EQ(karv_entry_count(r), 50000u);
  EXPECT_EQ(karv_find(r, "one.more"), KARV_NOT_FOUND);
  karv_close(r);

  // 2 GiB: the sizes are refused before a byte is read, so that a pointer
  // to one byte stands for them.
  w = karv_writer_create((dir / "big.karv").c_str());
  ASSERT_NE(w, nullptr);
  const std::string first(1 << 20, 'a');
  ASSERT_EQ(karv_writer_add(w, "first", first.data(), first.size()), 0);
  const char one = 'b';
  // What is left, header, two entries and the first file taken, and one more.
  const size_t over = 2147483647u - 16 - 2 * 272 - first.size() + 1;
  EXPECT_EQ(karv_writer_add(w, "second", &one, over), -1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_LIMIT) << karv_last_error();
  if (sizeof(size_t) > 4) {
    EXPECT_EQ(karv_writer_add(w, "huge", &one, static_cast<size_t>(5) << 30), -1);
    EXPECT_EQ(karv_last_error_code(), KARV_ERR_LIMIT);
  }
  ASSERT_EQ(karv_writer_add(w, "second", &one, 1), 0) << karv_last_error();
  ASSERT_EQ(karv_writer_commit(w), 0) << karv_last_error();
  EXPECT_EQ(files_of(dir / "big.karv").size(), 2u);
}

// Two names of one hash (found by a search), which the table keeps in the
// order that dovavure's walk meets them.
constexpr const char* kSameHash[] = {"nidmovh", "bubanxn"};

TEST(Writer, ArchivesAreDovavuresWhateverTheOrderOfTheAdds) {
  ASSERT_EQ(karv_name_hash(kSameHash[0]), karv_name_hash(kSameHash[1]));
  temp_dir dir;
  dovavure_test::tree_shape shape;
  shape.files = 150;
  shape.max_depth = 6;
  shape.names = dovavure_test::name_bytes::raw_high;
  const auto paths = dovavure_test::generate_tree(dir, "data", 7031, shape);
  dir.write("data/" + std::string(kSameHash[0]), "first of one hash");
  dir.write("data/" + std::string(kSameHash[1]), "second of one hash");
  dir.write("data/d/" + std::string(kSameHash[0]) + "/x", "a directory of that name");
  const std::string expected = dovavure_archive(dir, "dovavure.karv", "data");

  // The files as dovavure stored them, added from memory in three orders.
  auto files = files_of(dir / "dovavure.karv");
  ASSERT_GT(files.size(), 50u);
  std::mt19937 random(5);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("order " + std::to_string(round));
    if (round == 1) std::reverse(files.begin(), files.end());
    if (round == 2) std::shuffle(files.begin(), files.end(), random);
    write_from_memory(dir / "memory.karv", files);
    EXPECT_TRUE(read_file(dir / "memory.karv") == expected);
  }
  // Each from its file, its name with '/'.
  std::shuffle(files.begin(), files.end(), random);
  karv_writer* w = karv_writer_create((dir / "files.karv").c_str());
  ASSERT_NE(w, nullptr);
  for (const auto& f : files) {
    std::string on_disk = f.first;
    std::replace(on_disk.begin(), on_disk.end(), '\\', '/');
    ASSERT_EQ(karv_writer_add_file(w, on_disk.c_str(), (dir / ("data/" + on_disk)).c_str()), 0)
        << karv_last_error();
  }
  ASSERT_EQ(karv_writer_commit(w), 0) << karv_last_error();
  EXPECT_TRUE(read_file(dir / "files.karv") == expected);
}

TEST(Writer, DirectoriesAreArchivedAsDovavureWalksThemCaseTwinsIncluded) {
  temp_dir dir;
  dovavure_test::tree_shape shape;
  shape.files = 80;
  const auto paths = dovavure_test::generate_tree(dir, "top/data", 99, shape);
  dir.write("top/data/Twin.txt", "upper");
  dir.write("top/data/twin.txt", "lower");
  dir.write("top/data/.dot/skipped", "never archived");
  dir.write("top/other/one", "1");
  dir.write("top/other/deep/er/still/two", "2");
  dir.write("top/z", "by hand");
  const std::string expected = dovavure_archive(dir, "dovavure.karv", "top");
  karv_writer* w = karv_writer_create((dir / "lib.karv").c_str());
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(karv_writer_add(w, "z", "by hand", 7), 0);
  ASSERT_EQ(karv_writer_add_directory(w, "other", (dir / "top/other").c_str()), 0)
      << karv_last_error();
  ASSERT_EQ(karv_writer_add_directory(w, "data", (dir / "top/data").c_str()), 0)
      << karv_last_error();
  // A name of it, or of the directory again, is refused whole: a reader
  // would find only the first.
  EXPECT_EQ(karv_writer_add(w, "DATA/TWIN.txt", "", 0), -1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT);
  EXPECT_EQ(karv_writer_add_directory(w, "Other", (dir / "top/other").c_str()), -1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT);
  EXPECT_EQ(karv_last_problem_count(), 2u);
  // Refused too, and nothing of it kept: a missing directory, a prefix
  // that is no name, a name too long behind the prefix.
  EXPECT_EQ(karv_writer_add_directory(w, "m", (dir / "missing").c_str()), -1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_IO);
  EXPECT_EQ(karv_writer_add_directory(w, "a/../b", (dir / "top/other").c_str()), -1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT);
  EXPECT_EQ(
      karv_writer_add_directory(w, std::string(250, 'p').c_str(), (dir / "top/other").c_str()), -1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_LIMIT) << karv_last_error();
  ASSERT_EQ(karv_writer_commit(w), 0) << karv_last_error();
  EXPECT_TRUE(read_file(dir / "lib.karv") == expected);

  // The whole tree, no prefix: the same again.
  w = karv_writer_create((dir / "whole.karv").c_str());
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(karv_writer_add_directory(w, "", (dir / "top").c_str()), 0) << karv_last_error();
  ASSERT_EQ(karv_writer_commit(w), 0) << karv_last_error();
  EXPECT_TRUE(read_file(dir / "whole.karv") == expected);
}

// Files of 1 MiB and more, which the system copies from file to file, land
// where the table says, after the bytes of smaller files and of files given
// from memory: karv pack and the writer write dovavure's archive.
TEST(Writer, FilesOfAMegabyteOrMoreLandWhereDovavurePutsThem) {
  temp_dir dir;
  std::mt19937 random(40);
  const auto noise = [&random](std::size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
  };
  dir.write("top/a small one", noise(100));
  dir.write("top/lone", noise((2 << 20) + 5));
  dir.write("top/data/exactly 1 MiB", noise(1 << 20));
  dir.write("top/data/between", noise(3000));
  dir.write("top/data/more/3 MiB and some", noise((3 << 20) + 17));
  dir.write("top/data/more/after", noise(1));
  const std::string expected = dovavure_archive(dir, "dovavure.karv", "top");

  const auto packed = run_karv(dir, {"pack", "karv.karv", "top"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_TRUE(read_file(dir / "karv.karv") == expected);

  karv_writer* w = karv_writer_create((dir / "lib.karv").c_str());
  ASSERT_NE(w, nullptr);
  const std::string small = read_file(dir / "top/a small one");
  ASSERT_EQ(karv_writer_add(w, "a small one", small.data(), small.size()), 0);
  ASSERT_EQ(karv_writer_add_file(w, "lone", (dir / "top/lone").c_str()), 0) << karv_last_error();
  ASSERT_EQ(karv_writer_add_directory(w, "data", (dir / "top/data").c_str()), 0)
      << karv_last_error();
  ASSERT_EQ(karv_writer_commit(w), 0) << karv_last_error();
  EXPECT_TRUE(read_file(dir / "lib.karv") == expected);
}

// A file that the copy refuses after bytes of it were taken: the bytes added
// before it, still in the writer's buffer, and those after it stay whole.
TEST(Writer, AFileThatFailsItsCopyLeavesTheOthersWhole) {
  temp_dir dir;
  karv_writer* w = karv_writer_create((dir / "out.karv").c_str());
  ASSERT_NE(w, nullptr);
  const std::string before(3000, 'b');
  ASSERT_EQ(karv_writer_add(w, "before", before.data(), before.size()), 0);
  // Its length says 0 bytes; it holds more.
  EXPECT_EQ(karv_writer_add_file(w, "status", "/proc/self/status"), -1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_IO);
  EXPECT_EQ(karv_last_errno(), EIO) << karv_last_error();  // no system call failed
  EXPECT_NE(std::string(karv_last_error()).find("/proc/self/status"), std::string::npos)
      << karv_last_error();
  const std::string after(5000, 'a');
  ASSERT_EQ(karv_writer_add(w, "after", after.data(), after.size()), 0);
  ASSERT_EQ(karv_writer_commit(w), 0) << karv_last_error();
  auto files = files_of(dir / "out.karv");
  std::sort(files.begin(), files.end());
  EXPECT_TRUE(files == (std::vector<std::pair<std::string, std::string>>{{"after", after},
                                                                         {"before", before}}));
}

// A directory of several batches of files is added whole, and the thread
// that opens the next batch beside the copy ends with the call: a program
// keeps no thread of the library's between its calls.
TEST(Writer, AddingALargeDirectoryLeavesNoThreadBehind) {
  temp_dir dir;
  std::vector<std::pair<std::string, std::string>> want;
  for (int i = 0; i < 700; ++i) {
    const std::string name = "f" + std::to_string(i);
    want.emplace_back(name, std::string(static_cast<std::size_t>(i % 50), 'a' + i % 26));
    dir.write("tree/" + name, want.back().second);
  }
  // The program's threads, not the kernel's io_uring workers (iou-wrk-N),
  // which the system keeps for a ring while it lives.
  const auto threads = [] {
    std::size_t count = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      if (read_file((e.path() / "comm").string()).rfind("iou-", 0) != 0) ++count;
    }
    return count;
  };
  // A sanitizer starts a thread of its own with a program's first.
  std::thread([] {}).join();
  const std::size_t before = threads();
  karv_writer* w = karv_writer_create((dir / "out.karv").c_str());
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(karv_writer_add_directory(w, "", (dir / "tree").c_str()), 0) << karv_last_error();
  // A thread that was joined may still be listed while the system ends it.
  std::size_t after = threads();
  for (int waited = 0; waited < 10000 && after != before; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    after = threads();
  }
  EXPECT_EQ(after, before);
  ASSERT_EQ(karv_writer_commit(w), 0) << karv_last_error();
  auto files = files_of(dir / "out.karv");
  std::sort(files.begin(), files.end());
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(files == want);
}

TEST(Writer, AddFileRefusesWhatIsNoFileAndGoesOn) {
  temp_dir dir;
  dir.write("f", "file bytes");
  dir.make_dir("sub");
  karv_writer* w = karv_writer_create((dir / "out.karv").c_str());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(karv_writer_add_file(w, "m", (dir / "missing").c_str()), -1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_IO);
  EXPECT_EQ(karv_last_errno(), ENOENT);
  EXPECT_NE(std::string(karv_last_error()).find("missing"), std::string::npos);
  EXPECT_EQ(karv_writer_add_file(w, "s", (dir / "sub").c_str()), -1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT);
  ASSERT_EQ(karv_writer_add_file(w, "in/f", (dir / "f").c_str()), 0) << karv_last_error();
  EXPECT_EQ(karv_writer_add_file(w, "IN/F", (dir / "f").c_str()), -1);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT);
  ASSERT_EQ(karv_writer_commit(w), 0);
  const auto files = files_of(dir / "out.karv");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].first, "in\\f");
  EXPECT_EQ(files[0].second, "file bytes");
  // Nothing where no archive can go.
  EXPECT_EQ(karv_writer_create((dir / "sub").c_str()), nullptr);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT);
  EXPECT_EQ(karv_writer_create((dir / "no/such/dir.karv").c_str()), nullptr);
  EXPECT_EQ(karv_last_error_code(), KARV_ERR_IO);
  EXPECT_EQ(karv_last_errno(), ENOENT);
}

// Files added one by one, from one directory and then another, of
// different lengths (none among them): each keeps its own bytes, whatever
// the calls before it copied.
TEST(Writer, AddFileKeepsEachFilesOwnBytesAcrossCalls) {
  temp_dir dir;
  const std::vector<std::pair<std::string, std::string>> sources = {
      {"one/a", "first file, the longest of them"},
      {"one/b", "second"},
      {"one/empty", ""},
      {"two/c", "third, elsewhere"},
      {"one/d", "back in one"}};
  for (const auto& s : sources) dir.write(s.first, s.second);
  karv_writer* w = karv_writer_create((dir / "out.karv").c_str());
  ASSERT_NE(w, nullptr);
  for (const auto& s : sources) {
    ASSERT_EQ(karv_writer_add_file(w, s.first.c_str(), (dir / s.first).c_str()), 0)
        << s.first << ": " << karv_last_error();
  }
  ASSERT_EQ(karv_writer_commit(w), 0) << karv_last_error();
  auto files = files_of(dir / "out.karv");
  std::sort(files.begin(), files.end());
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& s : sources) {
    std::string stored = s.first;
    std::replace(stored.begin(), stored.end(), '/', '\\');
    want.emplace_back(stored, s.second);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files, want);
}

// Discards and failed commits, with unnamed files and with temporary names.
TEST(Writer, DiscardAndFailedCommitsLeaveOnlyWhatWasThere) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "temporary names" : "unnamed files");
    temp_dir dir;
    dir.write("out.karv", "the old archive");
    const int status = in_child([&] {
      if (named && !dovavure_test::refuse_unnamed_files()) return 20;
      const std::string bytes(100000, 'q');
      karv_writer* w = karv_writer_create((dir / "out.karv").c_str());
      if (w == nullptr || karv_writer_add(w, "a", bytes.data(), bytes.size()) != 0) return 21;
      karv_writer_discard(w);
      // Room for the files, not for the archive: the commit's writes fail.
      w = karv_writer_create((dir / "out.karv").c_str());
      for (int i = 0; i < 3; ++i) {
        const std::string name = "f" + std::to_string(i);
        if (w == nullptr || karv_writer_add(w, name.c_str(), bytes.data(), bytes.size()) != 0)
          return 22;
      }
      signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {300100, 300100};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 23;
      if (karv_writer_commit(w) != -1) return 24;
      if (karv_last_error_code() != KARV_ERR_IO || karv_last_errno() != EFBIG) return 25;
      // A directory where the archive goes, by the commit.
      const struct rlimit none = {RLIM_INFINITY, RLIM_INFINITY};
      setrlimit(RLIMIT_FSIZE, &none);
      w = karv_writer_create((dir / "later").c_str());
      if (w == nullptr || karv_writer_add(w, "a", "b", 1) != 0) return 26;
      if (mkdir((dir / "later").c_str(), 0755) != 0) return 27;
      if (karv_writer_commit(w) != -1 || karv_last_error_code() != KARV_ERR_ARGUMENT) return 28;
      // The spool gone under the writer (/dev/null in its place, which
      // takes every write and reads nothing): its files cannot be read back.
      w = karv_writer_create((dir / "out.karv").c_str());
      if (w == nullptr || karv_writer_add(w, "a", bytes.data(), bytes.size()) != 0) return 29;
      int cut = 0;
      for (int fd = 3; fd < 64; ++fd) {
        char target[4096];
        const ssize_t n =
            readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string link(target, static_cast<std::size_t>(n));
        const int null = open("/dev/null", O_RDWR);
        if (link.rfind(dir.path(), 0) == 0 && link.find("(deleted)") != std::string::npos &&
            null >= 0 && dup2(null, fd) == fd)
          ++cut;
        if (null >= 0) close(null);
      }
      if (cut != 1) return 30;
      if (karv_writer_commit(w) != -1 || karv_last_error_code() != KARV_ERR_IO) return 31;
      if (std::strstr(karv_last_error(), "cannot read back its files") == nullptr) return 32;
      return 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"later", "out.karv"}));
    EXPECT_EQ(dir.list("later"), std::vector<std::string>{});
    EXPECT_EQ(dir.read("out.karv"), "the old archive");
  }
}

// A writer killed at any moment of its commit leaves the old archive or
// the whole new one, and nothing beside it.
TEST(Writer, AKillDuringTheCommitLeavesTheOldArchiveOrTheNew) {
  temp_dir dir;
  dir.write("out.karv", "the old archive");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    const std::string bytes(1 << 20, 'k');
    karv_writer* w = karv_writer_create((dir / "out.karv").c_str());
    for (int i = 0; i < 64 && w != nullptr; ++i) {
      karv_writer_add(w, ("f" + std::to_string(i)).c_str(), bytes.data(), bytes.size());
    }
    const char c = 'c';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    karv_writer_commit(w);
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"out.karv"});
  const std::string now = dir.read("out.karv");
  if (now != "the old archive") {
    EXPECT_EQ(files_of(dir / "out.karv").size(), 64u);
  }
}

TEST(Writer, MemoryStaysBoundedWhateverTheDataSize) {
  temp_dir dir;
  // 20,000 files of 8 KiB, 160 MiB in all, from one buffer.
  const int status = in_child([&] {
    std::vector<char> bytes(8192, 'm');
    karv_writer* w = karv_writer_create((dir / "out.karv").c_str());
    if (w == nullptr) return 30;
    char name[32];
    for (int i = 0; i < 20000; ++i) {
      std::snprintf(name, sizeof name, "d%02d/f%05d", i % 50, i);
      bytes[0] = static_cast<char>(i);
      if (karv_writer_add(w, name, bytes.data(), bytes.size()) != 0) return 31;
    }
    if (karv_writer_commit(w) != 0) return 32;
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer's shadow and quarantine are no memory of the writer.
    return 0;
#else
    // ru_maxrss is in KiB.
    return usage.ru_maxrss < 64 * 1024 ? 0 : 33;
#endif
  });
  EXPECT_EQ(status, 0);
  karv_reader* r = karv_open_file((dir / "out.karv").c_str());
  ASSERT_NE(r, nullptr) << karv_last_error();
  EXPECT_EQ(karv_entry_count(r), 20000u);
  const size_t i = karv_find(r, "d07/f12357");
  ASSERT_NE(i, KARV_NOT_FOUND);
  char first = 0;
  ASSERT_EQ(karv_read(r, i, 0, &first, 1, nullptr), 0);
  EXPECT_EQ(first, static_cast<char>(12357));
  karv_close(r);
}

TEST(Writer, CppWriterOverTheCInterface) {
  temp_dir dir;
  dir.write("src/a", "A");
  karv::writer w;
  std::string error;
  EXPECT_FALSE(w.add("x", "y", &error));  // not created
  ASSERT_TRUE(w.create(dir / "out.karv", &error)) << error;
  EXPECT_TRUE(w.add("b/c", std::string("bee"), &error)) << error;
  EXPECT_FALSE(w.add("B\\C", std::string("again"), &error));
  EXPECT_NE(error.find("B\\C"), std::string::npos) << error;
  EXPECT_TRUE(w.add_directory("s", dir / "src", &error)) << error;
  karv::writer moved(std::move(w));
  EXPECT_FALSE(w.is_open());
  ASSERT_TRUE(moved.commit(&error)) << error;
  EXPECT_FALSE(moved.is_open());
  auto files = files_of(dir / "out.karv");
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files,
            (std::vector<std::pair<std::string, std::string>>{{"b\\c", "bee"}, {"s\\a", "A"}}));
  {
    karv::writer dropped;
    ASSERT_TRUE(dropped.create(dir / "dropped.karv", &error));
    ASSERT_TRUE(dropped.add("a", std::string("a"), &error));
  }
  EXPECT_FALSE(dir.exists("dropped.karv"));
}

// karv patch takes the names of the new tree as the tree holds them: a file
// beside a directory whose name differs from it in case alone, from a
// directory or from its archive, is no name refused.
TEST(Writer, APatchKeepsAFileBesideADirectoryOfAnotherCase) {
  temp_dir dir;
  dir.write("old/x", "x");
  dir.write("new/x", "x");
  dir.write("new/a", "file a");
  dir.write("new/A/b", "below directory A");
  dovavure_archive(dir, "new.karv", "new");
  for (const std::string from : {"new", "new.karv"}) {
    SCOPED_TRACE(from);
    const auto r = run_karv(dir, {"patch", "old", from, "patch.karv"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto files = files_of(dir / "patch.karv");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::pair<std::string, std::string>>{
                         {"A\\b", "below directory A"}, {"a", "file a"}}));
  }
}

// Arguments that can never make an archive are refused at the call, with
// KARV_ERR_ARGUMENT, not at the commit: an empty path; in C++, a path or a
// name with a NUL inside, which a C string would cut short and so name
// another file.
TEST(Writer, ArgumentsThatAreNoneAreRefusedAtTheCall) {
  temp_dir dir;
  dir.write("src/a", "A");
  dir.write("src/b", "B");
  const auto expect_argument = [](bool done, const char* what) {
    EXPECT_FALSE(done) << what;
    EXPECT_EQ(karv_last_error_code(), KARV_ERR_ARGUMENT) << what << ": " << karv_last_error();
  };
  const auto plant_other_failure = [] {
    karv_close(karv_open_memory("not an archive", 14));
    ASSERT_EQ(karv_last_error_code(), KARV_ERR_FORMAT);
  };
  plant_other_failure();
  expect_argument(karv_writer_create("") != nullptr, "an empty path");

  using namespace std::string_literals;
  const std::string cut_short = dir / "src/a";  // where each path below would be cut
  karv::writer w;
  std::string error;
  plant_other_failure();
  expect_argument(w.create(dir / "out.karv\0.txt"s, &error), "create");
  EXPECT_EQ(error, "a path cannot hold a NUL byte");
  EXPECT_FALSE(w.is_open());
  ASSERT_TRUE(w.create(dir / "out.karv", &error)) << error;
  struct refused_call {
    const char* what;
    std::function<bool(std::string*)> call;
    const char* error;
  };
  const refused_call calls[] = {
      {"add_file of a path", [&](std::string* e) { return w.add_file("f", cut_short + "\0b"s, e); },
       "a path cannot hold a NUL byte"},
      {"add_directory of a path",
       [&](std::string* e) { return w.add_directory("d", dir / "src\0/b"s, e); },
       "a path cannot hold a NUL byte"},
      {"add of a name", [&](std::string* e) { return w.add("a\0b"s, "x", e); },
       "a name cannot hold a NUL byte"},
      {"add_file of a name", [&](std::string* e) { return w.add_file("a\0b"s, cut_short, e); },
       "a name cannot hold a NUL byte"},
      {"add_directory of a prefix",
       [&](std::string* e) { return w.add_directory("p\0q"s, dir / "src", e); },
       "a name cannot hold a NUL byte"},
  };
  for (const refused_call& c : calls) {
    plant_other_failure();
    error.clear();
    expect_argument(c.call(&error), c.what);
    EXPECT_EQ(error, c.error) << c.what;
  }
  ASSERT_TRUE(w.commit(&error)) << error;
  EXPECT_TRUE(files_of(dir / "out.karv").empty());
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"out.karv", "src"}));

  // The reader's open likewise: the archive before the NUL is not opened.
  karv::reader r;
  plant_other_failure();
  expect_argument(r.open_file(dir / "out.karv\0junk"s, &error), "open_file");
  EXPECT_EQ(error, "a path cannot hold a NUL byte");
  EXPECT_FALSE(r.is_open());
}

}  // namespace

namespace {

// An old and a new tree: every kind of difference, and likenesses that are
// none (a name whose case changed, a case twin that no reader finds).
void lay_out_old_and_new(const temp_dir& dir) {
  dir.write("old/same", "unchanged");
  dir.write("old/deep/er/same too", "unchanged as well");
  dir.write("old/Readme", "case changed only");
  dir.write("old/gone", "deleted");
  dir.write("old/sub/gone\x01too", "deleted, its name escaped");
  dir.write("old/edited", "12345");
  dir.write("old/grown", "small");
  dir.write("old/appended", "abc");
  dir.write("old/twin", "the twin that a reader finds");
  dir.write("new/same", "unchanged");
  dir.write("new/deep/er/same too", "unchanged as well");
  dir.write("new/README", "case changed only");
  dir.write("new/edited", "12346");
  dir.write("new/grown", "larger now");
  dir.write("new/appended", "abcdef");
  dir.write("new/Twin", "the twin that a reader finds");
  dir.write("new/twin", "other bytes, found by no reader");
  dir.write("new/added", "new");
  dir.write("new/deep/Added too", "new as well");
}

TEST(KarvDiff, LinesAndStatusesForArchivesAndDirectories) {
  temp_dir dir;
  lay_out_old_and_new(dir);
  dovavure_archive(dir, "old.karv", "old");
  dovavure_archive(dir, "new.karv", "new");
  const std::vector<std::string> expected = {
      "A added", "M appended", "A deep\\Added too",   "M edited",
      "D gone",  "M grown",    "D sub\\gone\\x01too",
  };
  for (const auto& pair : std::vector<std::pair<std::string, std::string>>{
           {"old", "new"}, {"old.karv", "new.karv"}, {"old", "new.karv"}, {"old.karv", "new"}}) {
    SCOPED_TRACE(pair.first + " " + pair.second);
    const auto r = run_karv(dir, {"diff", pair.first, pair.second});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(dovavure_test::lines(r.out), expected);
    EXPECT_EQ(r.err, "");
  }
  for (const auto& pair : std::vector<std::pair<std::string, std::string>>{
           {"new", "new.karv"}, {"new.karv", "new"}, {"old", "old"}}) {
    const auto r = run_karv(dir, {"diff", pair.first, pair.second});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
  auto r = run_karv(dir, {"diff", "old", "missing.karv"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("missing.karv"), std::string::npos) << r.err;
  dir.write("broken.karv", "not an archive");
  r = run_karv(dir, {"diff", "broken.karv", "new"});
  EXPECT_EQ(r.status, 2);
  r = run_karv(dir, {"diff", "old"});
  EXPECT_EQ(r.status, 2);
}

// What a search path serves with `patch` mounted before `base`: every file
// of `expected` (name as stored, bytes) with its bytes.
void expect_served(const std::string& patch, const std::string& base,
                   const std::vector<std::pair<std::string, std::string>>& expected) {
  karv_search_path* path = karv_search_path_new();
  ASSERT_EQ(karv_mount_file(path, base.c_str(), KARV_MOUNT_LAST), 0) << karv_last_error();
  ASSERT_EQ(karv_mount_file(path, patch.c_str(), KARV_MOUNT_FIRST), 0) << karv_last_error();
  for (const auto& f : expected) {
    karv_file* file = karv_file_open(path, f.first.c_str());
    ASSERT_NE(file, nullptr) << f.first;
    std::string bytes(karv_file_size(file), '\0');
    size_t got = 0;
    EXPECT_EQ(karv_file_read(file, 0, &bytes[0], bytes.size(), &got), 0);
    EXPECT_EQ(got, bytes.size());
    EXPECT_EQ(bytes, f.second) << f.first;
    karv_file_close(file);
  }
  karv_search_path_free(path);
}

TEST(KarvPatch, PatchMountedBeforeItsBaseServesTheNewTree) {
  temp_dir dir;
  lay_out_old_and_new(dir);
  dovavure_archive(dir, "old.karv", "old");
  dovavure_archive(dir, "new.karv", "new");
  // Every file of the new tree as a reader finds it: dovavure's archive of it.
  std::vector<std::pair<std::string, std::string>> wanted;
  {
    karv_reader* r = karv_open_file((dir / "new.karv").c_str());
    ASSERT_NE(r, nullptr);
    for (size_t i = 0; i < karv_entry_count(r); ++i) {
      if (karv_find(r, karv_entry_name(r, i)) != i) continue;  // a twin no reader finds
      std::string bytes(karv_entry_size(r, i), '\0');
      karv_read_all(r, i, &bytes[0], bytes.size() + 1);
      wanted.emplace_back(karv_entry_name(r, i), bytes);
    }
    karv_close(r);
  }
  for (const std::string& from : {std::string("new"), std::string("new.karv")}) {
    SCOPED_TRACE(from);
    const auto r = run_karv(dir, {"patch", "old.karv", from, "patch.karv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        dovavure_test::lines(r.err),
        (std::vector<std::string>{
            "karv: warning: gone is in old.karv but not in " + from + ": a patch cannot hide it",
            "karv: warning: sub\\gone\\x01too is in old.karv but not in " + from +
                ": a patch cannot hide it"}));
    auto patched = files_of(dir / "patch.karv");
    std::sort(patched.begin(), patched.end());
    EXPECT_EQ(patched,
              (std::vector<std::pair<std::string, std::string>>{{"added", "new"},
                                                                {"appended", "abcdef"},
                                                                {"deep\\Added too", "new as well"},
                                                                {"edited", "12346"},
                                                                {"grown", "larger now"}}));
    expect_served(dir / "patch.karv", dir / "old.karv", wanted);
  }
  // A patch written into the new tree is no file of it.
  auto r = run_karv(dir, {"patch", "old", "new", "new/patch.karv"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_karv(dir, {"patch", "old", "new", "new/patch.karv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files_of(dir / "new/patch.karv").size(), 5u);
  std::remove((dir / "new/patch.karv").c_str());

  // Nothing changed: an empty archive, and a line that says so.
  r = run_karv(dir, {"patch", "new.karv", "new", "empty.karv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dovavure_test::lines(r.err),
            std::vector<std::string>{"karv: nothing to patch: every file of new is in new.karv "
                                     "with the same bytes; empty.karv holds no files"});
  EXPECT_EQ(read_file(dir / "empty.karv"), std::string("\0\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0", 16));

  // Trouble writes nothing, and an archive that the patch is made of is
  // never written over.
  r = run_karv(dir, {"patch", "missing", "new", "none.karv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(dir.exists("none.karv"));
  const std::string old_bytes = read_file(dir / "old.karv");
  ASSERT_EQ(symlink("old.karv", (dir / "link.karv").c_str()), 0);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"patch", "old.karv", "new", "old.karv"}, {"patch", "new", "old.karv", "./link.karv"}}) {
    r = run_karv(dir, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("which the patch is made of"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(read_file(dir / "old.karv") == old_bytes);
}

// Names equal but for case, one a file and one a directory, across BASE
// and NEW (as a case-sensitive file system holds them): the patch mounted
// before BASE serves every file of NEW with NEW's bytes, reached as NEW
// alone reaches it, and a name that NEW lacks is not served, or the patch
// warned about it.
TEST(KarvPatch, ServesTheNewTreeWhereFilesAndDirectoriesClashInCase) {
  using files = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* what;
    files base, fresh;                 // on disk, '/' between components
    std::vector<std::string> patched;  // the patch's names, sorted
    std::vector<std::string> warned;   // names that NEW lacks and the patch cannot hide
  } cases[] = {
      {"a new directory hides a file that NEW keeps",
       {{"a", "1"}},
       {{"a", "1"}, {"A/b", "2"}},
       {"A\\b", "a"},
       {}},
      {"a new directory of a deeper name hides a file that NEW keeps",
       {{"d/a", "1"}, {"e", "3"}},
       {{"d/a", "1"}, {"D/A/b", "2"}, {"e", "3"}},
       {"D\\A\\b", "d\\a"},
       {}},
      {"a new file beside a directory that NEW keeps",
       {{"a/b", "1"}},
       {{"a/b", "1"}, {"A", "2"}},
       {"A"},
       {}},
      {"a new directory hides a file that NEW lacks", {{"a", "1"}}, {{"A/b", "2"}}, {"A\\b"}, {}},
      {"a file that NEW lacks stands where NEW keeps a directory",
       {{"x", "1"}, {"X/y", "2"}},
       {{"X/y", "2"}},
       {"X\\y"},
       {}},
      {"a file carried makes a directory that hides another",
       {{"x", "1"}, {"X/b", "2"}, {"X/B/c", "3"}},
       {{"x", "1"}, {"X/B/c", "3"}},
       {"X\\B\\c", "x"},
       {}},
      {"a file that NEW lacks and no directory hides",
       {{"a", "1"}, {"b/c", "2"}},
       {{"b/c", "2"}, {"B/d", "4"}},
       {"B\\d"},
       {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    for (const auto& f : c.base) dir.write("base/" + f.first, f.second);
    for (const auto& f : c.fresh) dir.write("new/" + f.first, f.second);
    dovavure_archive(dir, "base.karv", "base");
    dovavure_archive(dir, "new.karv", "new");
    for (const std::string& from : {std::string("new"), std::string("new.karv")}) {
      SCOPED_TRACE(from);
      std::remove((dir / "patch.karv").c_str());
      const auto r = run_karv(dir, {"patch", "base.karv", from, "patch.karv"});
      ASSERT_EQ(r.status, 0) << r.err;
      std::vector<std::string> warnings;
      for (const std::string& name : c.warned) {
        warnings.push_back("karv: warning: " + name + " is in base.karv but not in " + from +
                           ": a patch cannot hide it");
      }
      EXPECT_EQ(dovavure_test::lines(r.err), warnings);
      std::vector<std::string> patched;
      for (const auto& f : files_of(dir / "patch.karv")) patched.push_back(f.first);
      std::sort(patched.begin(), patched.end());
      EXPECT_EQ(patched, c.patched);

      karv_search_path* alone = karv_search_path_new();
      karv_search_path* path = karv_search_path_new();
      ASSERT_EQ(karv_mount_file(alone, (dir / "new.karv").c_str(), KARV_MOUNT_LAST), 0);
      ASSERT_EQ(karv_mount_file(path, (dir / "base.karv").c_str(), KARV_MOUNT_LAST), 0);
      ASSERT_EQ(karv_mount_file(path, (dir / "patch.karv").c_str(), KARV_MOUNT_FIRST), 0);
      for (const auto& f : c.fresh) {
        karv_file* file = karv_file_open(path, f.first.c_str());
        if (file == nullptr) {
          ADD_FAILURE() << f.first << ": " << karv_last_error();
          continue;
        }
        std::string bytes(karv_file_size(file), '\0');
        size_t got = 0;
        EXPECT_EQ(karv_file_read(file, 0, &bytes[0], bytes.size(), &got), 0);
        EXPECT_EQ(bytes.substr(0, got), f.second) << f.first;
        karv_file_close(file);
        // Each directory on the way, as a mount walks to the file, where
        // NEW alone makes it one.
        for (std::size_t at = f.first.find('/'); at != std::string::npos;
             at = f.first.find('/', at + 1)) {
          const std::string parent = f.first.substr(0, at);
          if (karv_lookup(alone, parent.c_str(), nullptr) != KARV_IS_DIRECTORY) continue;
          EXPECT_EQ(karv_lookup(path, parent.c_str(), nullptr), KARV_IS_DIRECTORY)
              << f.first << " through " << parent;
        }
      }
      for (const auto& f : c.base) {
        if (karv_lookup(alone, f.first.c_str(), nullptr) != 0) continue;  // NEW holds it
        const bool warned = std::find(c.warned.begin(), c.warned.end(), f.first) != c.warned.end();
        karv_file* file = karv_file_open(path, f.first.c_str());
        EXPECT_EQ(file != nullptr, warned) << f.first;
        if (file != nullptr) karv_file_close(file);
      }
      karv_search_path_free(alone);
      karv_search_path_free(path);
    }
  }
}

}  // namespace
