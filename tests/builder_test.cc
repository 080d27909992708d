// The library's builder through the file system seam: walked trees copied
// once, straight into the archive (no more room taken than the archive's),
// walked and spooled entries mixed in one archive, the scan for shared
// mappings made once per builder, and the kind of each failure taken from
// the failure itself, whatever its path says.
#include "build/builder.h"

#include <gtest/gtest.h>
#include <karv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "format/archive_format.h"
#include "in_process.h"
#include "memory_file_system.h"
#include "platform/file_system.h"
#include "test_support.h"

namespace {

using dovavure::file_system;
using dovavure_test::temp_dir;

// Forwards every call to `base`, and counts what the builder's promises
// are about: the scans for shared mappings, and the bytes written, to the
// archive and to the spool alike. Past `budget` bytes a write fails with
// ENOSPC, as a full disk's does. Where `unsteady`, every version of a file
// learned after its open shows a new change time: the file changes as it
// is read.
class counting_file_system : public file_system {
 public:
  explicit counting_file_system(file_system& base) : base_(base) {}

  std::int64_t budget = INT64_MAX;
  std::int64_t written = 0;
  int scans = 0;
  bool unsteady = false;

  bool locate_archive(const std::string& path, dovavure::archive_target* target,
                      dovavure::system_error* error) override {
    return base_.locate_archive(path, target, error);
  }
  bool open_directory(const dovavure::directory* parent, const std::string& name,
                      dovavure::directory_ptr* dir, dovavure::node_id* id,
                      dovavure::system_error* error) override {
    return base_.open_directory(parent, name, dir, id, error);
  }
  bool list_directory(const dovavure::directory& dir, std::vector<dovavure::dir_item>* items,
                      dovavure::system_error* error) override {
    return base_.list_directory(dir, items, error);
  }
  bool link_end(const dovavure::directory& dir, const std::string& name, dovavure::node_id* holder,
                std::string* end_name, dovavure::system_error* error) override {
    return base_.link_end(dir, name, holder, end_name, error);
  }
  bool open_file(const dovavure::directory& dir, const char* name, dovavure::source_file* file,
                 dovavure::system_error* error) override {
    return base_.open_file(dir, name, file, error);
  }
  bool read_at(dovavure::file_handle file, std::int64_t offset, void* buffer, std::size_t count,
               std::size_t* got, dovavure::system_error* error) override {
    return base_.read_at(file, offset, buffer, count, got, error);
  }
  bool version_of(dovavure::file_handle file, dovavure::file_version* version,
                  dovavure::system_error* error) override {
    if (!base_.version_of(file, version, error)) return false;
    if (unsteady) version->changed += ++changes_;
    return true;
  }
  void close_file(dovavure::file_handle file) override { base_.close_file(file); }
  bool identify(dovavure::file_handle file, dovavure::node_id* id,
                dovavure::system_error* error) override {
    return base_.identify(file, id, error);
  }
  bool read_clock(dovavure::clock_reading* now) override { return base_.read_clock(now); }
  bool unchanged_since(const dovavure::directory& dir, const dovavure::file_version& now,
                       const dovavure::clock_reading& opened,
                       const dovavure::clock_reading& checked) override {
    return base_.unchanged_since(dir, now, opened, checked);
  }
  void find_shared_mappings(dovavure::shared_mappings* found) override {
    ++scans;
    base_.find_shared_mappings(found);
  }
  bool create_temporary(const dovavure::archive_target& target, dovavure::output_file* file,
                        dovavure::system_error* error) override {
    return base_.create_temporary(target, file, error);
  }
  bool write_at(const dovavure::output_file& file, std::int64_t offset, const void* data,
                std::size_t count, dovavure::system_error* error) override {
    if (!take(count, error)) return false;
    return base_.write_at(file, offset, data, count, error);
  }
  std::size_t copy_range(dovavure::file_handle from, std::int64_t offset,
                         const dovavure::output_file& to, std::int64_t to_offset,
                         std::size_t count) override {
    dovavure::system_error unused;
    if (!take(count, &unused)) return 0;  // the copy writes them itself then
    const std::size_t copied = base_.copy_range(from, offset, to, to_offset, count);
    written -= static_cast<std::int64_t>(count - copied);
    return copied;
  }
  bool commit(const dovavure::output_file& file, const dovavure::archive_target& target,
              dovavure::system_error* error) override {
    return base_.commit(file, target, error);
  }
  void discard(const dovavure::output_file& file) override { base_.discard(file); }

 private:
  bool take(std::size_t count, dovavure::system_error* error) {
    if (written + static_cast<std::int64_t>(count) > budget) {
      *error = dovavure::system_error{ENOSPC, std::strerror(ENOSPC)};
      return false;
    }
    written += static_cast<std::int64_t>(count);
    return true;
  }

  file_system& base_;
  std::int64_t changes_ = 0;
};

// A tree of small files, files that fill the copy buffer, and one that the
// system may copy from file to file; 2.3 MiB in all.
void write_tree(const temp_dir& dir, const std::string& top) {
  for (int i = 0; i < 40; ++i) {
    dir.write(top + "/small/f" + std::to_string(i), std::string(i * 37 + 1, char('a' + i % 26)));
  }
  dir.write(top + "/mid/a", std::string(300000, 'm'));
  dir.write(top + "/mid/b", std::string(200001, 'n'));
  std::string big(1800000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  dir.write(top + "/big", big);
}

// The same tree by dovavure, in this process: the archive's bytes.
std::string dovavures_archive(const temp_dir& dir, const std::string& top) {
  const auto run =
      dovavure_test::run_in_process(dovavure::system_file_system(), dir / "ref.karv", dir / top);
  EXPECT_EQ(run.status, 0) << run.err;
  return dir.read("ref.karv");
}

// A builder over an archive (no spool at create, as the programs make it).
bool build(file_system& fs, const std::string& archive, const std::string& tree, bool walked,
           karv::core::failure* why) {
  karv::core::builder b(fs);
  if (!b.create(archive, why, karv::core::builder::spool::when_needed)) return false;
  const bool added =
      walked ? b.add_tree("", tree, why, nullptr) : b.add_directory("", tree, why, nullptr);
  return added && b.commit(why);
}

TEST(Builder, AWalkedTreeTakesNoMoreRoomThanItsArchive) {
  temp_dir dir;
  write_tree(dir, "src");
  const std::string expected = dovavures_archive(dir, "src");
  const auto size = static_cast<std::int64_t>(expected.size());
  struct row {
    const char* what;
    bool walked;
    std::int64_t budget;
    bool fits;
  };
  const row kRows[] = {
      {"walked, room for the archive alone", true, size, true},
      {"walked, a byte short", true, size - 1, false},
      {"spooled, room for the archive alone", false, size, false},
      {"spooled, room for both", false, 2 * size, true},
  };
  for (const row& r : kRows) {
    SCOPED_TRACE(r.what);
    dir.write("out.karv", "the archive before");
    counting_file_system fs(dovavure::system_file_system());
    fs.budget = r.budget;
    karv::core::failure why;
    const bool built = build(fs, dir / "out.karv", dir / "src", r.walked, &why);
    EXPECT_EQ(built, r.fits) << why.message;
    if (r.fits) {
      EXPECT_TRUE(dir.read("out.karv") == expected);
    } else {
      EXPECT_EQ(why.code, KARV_ERR_IO);
      EXPECT_EQ(why.number, ENOSPC) << why.message;
      EXPECT_NE(why.message.find(std::strerror(ENOSPC)), std::string::npos) << why.message;
      EXPECT_EQ(dir.read("out.karv"), "the archive before");
    }
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"out.karv", "ref.karv", "src"}));
  }
}

// Entries of both kinds in one archive, in any order of the calls: the
// archive is dovavure's of the tree that holds them all, whichever kind
// each entry's bytes came from.
TEST(Builder, WalkedAndSpooledEntriesMixInTableOrder) {
  temp_dir dir;
  write_tree(dir, "all/w1");
  write_tree(dir, "all/s1");
  for (int i = 0; i < 30; ++i) dir.write("all/w2/g" + std::to_string(i), std::to_string(i * i));
  dir.write("all/one", std::string(250000, 'o'));
  dir.write("all/mem", "from memory");
  const std::string expected = dovavures_archive(dir, "all");
  counting_file_system fs(dovavure::system_file_system());
  karv::core::builder b(fs);
  karv::core::failure why;
  ASSERT_TRUE(b.create(dir / "out.karv", &why)) << why.message;
  ASSERT_TRUE(b.add_tree("w1", dir / "all/w1", &why, nullptr)) << why.message;
  ASSERT_TRUE(b.add_directory("s1", dir / "all/s1", &why, nullptr)) << why.message;
  ASSERT_TRUE(b.add("mem", "from memory", 11, &why)) << why.message;
  ASSERT_TRUE(b.add_tree("w2", dir / "all/w2", &why, nullptr)) << why.message;
  ASSERT_TRUE(b.add_file("one", dir / "all/one", &why)) << why.message;
  // A name of a walked tree is taken: a later add of it is refused.
  EXPECT_FALSE(b.add("w1/big", "x", 1, &why));
  EXPECT_EQ(why.code, KARV_ERR_ARGUMENT) << why.message;
  EXPECT_FALSE(b.add("W2/G3/below", "x", 1, &why));
  EXPECT_EQ(why.code, KARV_ERR_ARGUMENT) << why.message;
  EXPECT_EQ(b.entry_count(), 2 * 43 + 30 + 2u);
  ASSERT_TRUE(b.commit(&why)) << why.message;
  EXPECT_TRUE(dir.read("out.karv") == expected);

  // One tree and one file beside it, given before the tree or after it.
  write_tree(dir, "two/tree");
  dir.write("two/file", "beside the tree");
  const std::string two = dovavures_archive(dir, "two");
  for (const bool file_first : {true, false}) {
    SCOPED_TRACE(file_first ? "the file first" : "the tree first");
    ASSERT_TRUE(b.create(dir / "out.karv", &why)) << why.message;
    const auto add_file = [&] { return b.add("file", "beside the tree", 15, &why); };
    if (file_first) {
      ASSERT_TRUE(add_file()) << why.message;
    }
    ASSERT_TRUE(b.add_tree("tree", dir / "two/tree", &why, nullptr)) << why.message;
    if (!file_first) {
      ASSERT_TRUE(add_file()) << why.message;
    }
    ASSERT_TRUE(b.commit(&why)) << why.message;
    EXPECT_TRUE(dir.read("out.karv") == two);
  }
}

TEST(Builder, ScansForSharedMappingsOncePerBuilderBeforeTheFirstFileIsRead) {
  temp_dir dir;
  for (int i = 0; i < 5; ++i) dir.write("src/f" + std::to_string(i), std::to_string(i));
  dir.write("src/sub/g", "g");
  counting_file_system fs(dovavure::system_file_system());
  karv::core::failure why;
  {
    karv::core::builder b(fs);
    ASSERT_TRUE(b.create(dir / "a.karv", &why)) << why.message;
    ASSERT_TRUE(b.add("m", "bytes", 5, &why));
    EXPECT_EQ(fs.scans, 0) << "no file read yet";
    for (int i = 0; i < 5; ++i) {
      const std::string name = "f" + std::to_string(i);
      ASSERT_TRUE(b.add_file(name.c_str(), dir / ("src/" + name), &why)) << why.message;
    }
    EXPECT_EQ(fs.scans, 1);
    ASSERT_TRUE(b.add_directory("d", dir / "src", &why, nullptr)) << why.message;
    ASSERT_TRUE(b.add_tree("t", dir / "src", &why, nullptr)) << why.message;
    ASSERT_TRUE(b.commit(&why)) << why.message;
    EXPECT_EQ(fs.scans, 1);
    // The next archive of the same builder is another run.
    ASSERT_TRUE(b.create(dir / "b.karv", &why)) << why.message;
    ASSERT_TRUE(b.add_tree("", dir / "src", &why, nullptr)) << why.message;
    ASSERT_TRUE(b.commit(&why)) << why.message;
    EXPECT_EQ(fs.scans, 2);
  }
  // dovavure: one.
  fs.scans = 0;
  const auto run = dovavure_test::run_in_process(fs, dir / "c.karv", dir / "src");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(fs.scans, 1);
}

// The kind of a failure and its error number come from the failure, not
// from its words: a path that holds the words of another kind changes
// nothing. Files whose bytes are taken at the add, from disk.
TEST(Builder, AFailureOfAnAddKeepsItsKindWhateverItsPathSays) {
  temp_dir dir;
  dir.write("than a KARV archive can hold", "a file, no directory");
  dir.write("changed as we read it/file", "abc");
  dir.write("than a KARV archive can hold, too/file", "abc");
  struct row {
    const char* path;
    bool directory;  // add_directory, else add_file
    bool unsteady;
    int code;
    int number;
  };
  const row kRows[] = {
      {"changed as we read it/missing", false, false, KARV_ERR_IO, ENOENT},
      {"than a KARV archive can hold/file", false, false, KARV_ERR_IO, ENOTDIR},
      {"than a KARV archive can hold, missing", true, false, KARV_ERR_IO, ENOENT},
      {"than a KARV archive can hold, too/file", false, true, KARV_ERR_CHANGED, 0},
      {"than a KARV archive can hold, too", true, true, KARV_ERR_CHANGED, 0},
  };
  for (const row& r : kRows) {
    SCOPED_TRACE(r.path);
    counting_file_system fs(dovavure::system_file_system());
    fs.unsteady = r.unsteady;
    karv::core::builder b(fs);
    karv::core::failure why;
    ASSERT_TRUE(b.create(dir / "out.karv", &why)) << why.message;
    const bool added = r.directory ? b.add_directory("d", dir / r.path, &why, nullptr)
                                   : b.add_file("f", dir / r.path, &why);
    EXPECT_FALSE(added);
    EXPECT_EQ(why.code, r.code) << why.message;
    EXPECT_EQ(why.number, r.number) << why.message;
    // The builder goes on.
    EXPECT_TRUE(b.add("g", "g", 1, &why)) << why.message;
    EXPECT_EQ(b.entry_count(), 1u);
  }
}

// The same for the files of walked trees, which the commit copies: a read
// that fails, a file that changes as it is read, one that no archive holds.
TEST(Builder, AFailureOfTheCommitsCopyKeepsItsKindWhateverItsPathSays) {
  dovavure_test::memory_file_system memory;
  memory.add_file("changed as we read it/bad", std::string(5000, 'b'));
  memory.fail_reads_from("changed as we read it/bad", 100);
  memory.add_file("than a KARV archive can hold/moving", std::string(300000, 'm'));
  memory.add_sized_file("changed as we read it, too/huge", dovavure::kMaxArchiveSize + 1);
  struct row {
    const char* tree;
    bool unsteady;
    int code;
    int number;
    const char* words;
  };
  const row kRows[] = {
      {"changed as we read it", false, KARV_ERR_IO, EIO, "cannot read"},
      {"than a KARV archive can hold", true, KARV_ERR_CHANGED, 0, "moving changed as we read it"},
      {"changed as we read it, too", false, KARV_ERR_LIMIT, 0, "larger than a KARV archive"},
  };
  for (const row& r : kRows) {
    SCOPED_TRACE(r.tree);
    counting_file_system fs(memory);
    fs.unsteady = r.unsteady;
    karv::core::builder b(fs);
    karv::core::failure why;
    ASSERT_TRUE(b.create("out.karv", &why, karv::core::builder::spool::when_needed)) << why.message;
    std::vector<std::string> problems;
    ASSERT_TRUE(b.add_tree("", r.tree, &why, &problems)) << why.message;
    EXPECT_FALSE(b.commit(&why, &problems));
    EXPECT_EQ(why.code, r.code) << why.message;
    EXPECT_EQ(why.number, r.number) << why.message;
    EXPECT_NE(why.message.find(r.words), std::string::npos) << why.message;
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems.front(), why.message);
    EXPECT_FALSE(memory.has_output("out.karv"));
  }
}

}  // namespace
