// The search path: archives (from a file and from memory) and a directory
// overlaid, each name served by the right mount, listings, unmounting, and
// a directory read exactly as the archive that dovavure builds from it.
#include <gtest/gtest.h>
#include <karv.h>
#include <karv_reader.h>
#include <karv_search_path.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archive_bytes.h"
#include "format/archive_format.h"
#include "in_process.h"
#include "platform/file_system.h"
#include "scratch.h"

namespace dovavure_test {

namespace {

namespace fs = std::filesystem;

// A listing as "name/ mount" for directories and "name size mount" for
// files, one string each, so that a whole listing compares in one line.
std::vector<std::string> shown(const std::vector<karv::listed_name>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    out.push_back(n.is_directory ? n.name + "/ " + n.mount
                                 : n.name + " " + std::to_string(n.size) + " " + n.mount);
  }
  return out;
}

std::vector<std::string> listing(const karv::search_path& path, const std::string& directory) {
  std::vector<karv::listed_name> names;
  std::string error;
  EXPECT_TRUE(path.list(directory, &names, &error)) << directory << ": " << error;
  return shown(names);
}

// The bytes of `name` and the mount that served them, or "(error)" and the
// error.
std::pair<std::string, std::string> served(const karv::search_path& path, const std::string& name) {
  karv::file f;
  std::string error;
  std::string bytes;
  if (!path.open(name, &f, &error) || !f.read_all(&bytes, &error)) return {"(error)", error};
  return {bytes, f.mount()};
}

// A base archive in a file, a patch in memory that overrides two of its
// names and adds one, and a directory that overrides one more; looked up
// directory first, then patch, then base.
class overlay : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_.write("base.karv", build_archive({{"readme.txt", "base readme"},
                                            {"maps\\level1.dat", "base 1"},
                                            {"maps\\level2.dat", "base 2"},
                                            {"maps\\level3.dat", "base 3"},
                                            {"sounds\\boom.wav", "boom"}}));
    // Spelled otherwise than in the base: the patch's spelling shows.
    patch_ = build_archive({{"readme.txt", "patch readme"},
                            {"maps\\LEVEL1.dat", "patch 1"},
                            {"MAPS\\level4.dat", "patch 4"}});
    disk_.write("loose/maps/level2.dat", "loose 2");
    disk_.write("loose/.git/HEAD", "a dot-name: never mounted");
    base_ = disk_ / "base.karv";
    loose_ = disk_ / "loose";
    std::string error;
    ASSERT_TRUE(path_.mount_file(base_, karv::mount_at::last, &error)) << error;
    ASSERT_TRUE(
        path_.mount_memory(patch_.data(), patch_.size(), "patch", karv::mount_at::first, &error))
        << error;
    ASSERT_TRUE(path_.mount_directory(loose_, karv::mount_at::first, &error)) << error;
  }

  scratch disk_{"karv-search-path-"};
  std::string patch_;
  std::string base_, loose_;
  karv::search_path path_;
};

TEST_F(overlay, EveryNameIsServedByTheFirstMountThatHoldsIt) {
  EXPECT_EQ(path_.mounts(), (std::vector<std::string>{loose_, "patch", base_}));
  struct row {
    const char* name;
    std::string bytes, mount;
  };
  const row rows[] = {
      {"readme.txt", "patch readme", "patch"}, {"maps/level1.dat", "patch 1", "patch"},
      {"MAPS\\LEVEL2.DAT", "loose 2", loose_}, {"maps/level3.dat", "base 3", base_},
      {"Maps/Level4.dat", "patch 4", "patch"}, {"sounds/boom.wav", "boom", base_},
  };
  for (const row& r : rows) {
    EXPECT_EQ(served(path_, r.name), std::make_pair(r.bytes, r.mount)) << r.name;
  }
}

TEST_F(overlay, ListingsHoldEachNameOnceWithItsMount) {
  EXPECT_EQ(listing(path_, ""), (std::vector<std::string>{"maps/ " + loose_, "readme.txt 12 patch",
                                                          "sounds/ " + base_}));
  const std::vector<std::string> maps = {"LEVEL1.dat 7 patch", "level2.dat 7 " + loose_,
                                         "level3.dat 6 " + base_, "level4.dat 7 patch"};
  for (const char* name : {"maps", "MAPS/", "/maps", "Maps\\"})
    EXPECT_EQ(listing(path_, name), maps);
  EXPECT_EQ(listing(path_, "sounds"), (std::vector<std::string>{"boom.wav 4 " + base_}));

  karv::listed_name found;
  ASSERT_TRUE(path_.lookup("MAPS", &found));
  EXPECT_TRUE(found.is_directory);
  EXPECT_EQ(found.name, "maps");
  EXPECT_EQ(found.mount, loose_);
  ASSERT_TRUE(path_.lookup("maps/level4.dat", &found));
  EXPECT_FALSE(found.is_directory);
  EXPECT_EQ(found.name, "MAPS\\level4.dat");
  EXPECT_EQ(found.size, 7u);
  EXPECT_FALSE(path_.lookup(".git/HEAD", &found));
}

TEST_F(overlay, UnmountingRestoresWhatWasHidden) {
  std::string error;
  ASSERT_TRUE(path_.unmount(loose_, &error)) << error;
  EXPECT_EQ(served(path_, "maps/level2.dat"), std::make_pair(std::string("base 2"), base_));
  // The patch is now the first to hold the directory, and spells it.
  EXPECT_EQ(listing(path_, ""),
            (std::vector<std::string>{"MAPS/ patch", "readme.txt 12 patch", "sounds/ " + base_}));

  ASSERT_TRUE(path_.unmount("patch", &error)) << error;
  EXPECT_EQ(served(path_, "readme.txt"), std::make_pair(std::string("base readme"), base_));
  EXPECT_EQ(served(path_, "maps/level1.dat"), std::make_pair(std::string("base 1"), base_));
  EXPECT_EQ(served(path_, "maps/level4.dat").first, "(error)");
  EXPECT_EQ(listing(path_, "maps"),
            (std::vector<std::string>{"level1.dat 6 " + base_, "level2.dat 6 " + base_,
                                      "level3.dat 6 " + base_}));
  EXPECT_EQ(path_.mounts(), (std::vector<std::string>{base_}));
}

TEST_F(overlay, RefusalsNameTheirReason) {
  std::vector<karv::listed_name> names;
  karv::file f;
  std::vector<std::string> problems;
  const std::string broken = "not an archive";
  const std::string missing = disk_ / "missing";
  struct row {
    const char* what;
    std::function<bool(std::string*)> call;
    const char* expected;
  };
  const row rows[] = {
      {"open a missing name", [&](std::string* e) { return path_.open("maps/level9.dat", &f, e); },
       "maps/level9.dat: no such file"},
      {"open a directory", [&](std::string* e) { return path_.open("Maps", &f, e); },
       "Maps: it is a directory"},
      {"open the root", [&](std::string* e) { return path_.open("", &f, e); }, "it is a directory"},
      {"list a file", [&](std::string* e) { return path_.list("readme.txt", &names, e); },
       "readme.txt: it is a file, not a directory"},
      {"list a missing name", [&](std::string* e) { return path_.list("music", &names, e); },
       "music: no such directory"},
      {"unmount what is not mounted", [&](std::string* e) { return path_.unmount("other", e); },
       "other: it is not mounted"},
      {"mount a name twice",
       [&](std::string* e) { return path_.mount_file(base_, karv::mount_at::last, e); },
       "base.karv: it is mounted already"},
      {"mount a broken archive",
       [&](std::string* e) {
         return path_.mount_memory(broken.data(), broken.size(), "broken", karv::mount_at::first, e,
                                   &problems);
       },
       "broken: the archive is 14 bytes long"},
      {"mount a missing directory",
       [&](std::string* e) { return path_.mount_directory(missing, karv::mount_at::first, e); },
       "cannot list"},
      // A C string would cut these at the NUL, and so name a mount that
      // is there already.
      {"mount a file whose path holds a NUL",
       [&](std::string* e) {
         return path_.mount_file(base_ + std::string(1, '\0') + "x", karv::mount_at::last, e);
       },
       "a path cannot hold a NUL byte"},
      {"mount a directory whose path holds a NUL",
       [&](std::string* e) {
         return path_.mount_directory(loose_ + std::string(1, '\0') + "x", karv::mount_at::last, e);
       },
       "a path cannot hold a NUL byte"},
  };
  for (const row& r : rows) {
    std::string error;
    EXPECT_FALSE(r.call(&error)) << r.what;
    EXPECT_NE(error.find(r.expected), std::string::npos) << r.what << ": " << error;
    EXPECT_FALSE(r.call(nullptr)) << r.what << ", without an error string";
  }
  EXPECT_FALSE(problems.empty());
  EXPECT_FALSE(f.is_open());
  // Nothing of a refused mount stays.
  EXPECT_EQ(path_.mounts(), (std::vector<std::string>{loose_, "patch", base_}));
}

TEST_F(overlay, AnOpenFileOutlivesItsMountAndReadsAtAnyPosition) {
  karv::file f;
  std::string error;
  ASSERT_TRUE(path_.open("readme.txt", &f, &error)) << error;
  karv::file g;
  ASSERT_TRUE(path_.open("maps/level2.dat", &g, &error)) << error;
  ASSERT_TRUE(path_.unmount("patch", &error));
  ASSERT_TRUE(path_.unmount(loose_, &error));
  struct row {
    const karv::file* file;
    std::uint64_t position;
    std::size_t count;
    std::string expected;
  };
  for (const row& r :
       {row{&f, 0, 100, "patch readme"}, row{&g, 0, 100, "loose 2"}, row{&g, 6, 100, "2"},
        row{&g, 7, 10, ""}, row{&g, 1000, 10, ""}, row{&g, 2, 3, "ose"}}) {
    std::string buffer(r.count, '?');
    std::size_t got = 99;
    ASSERT_TRUE(r.file->read(r.position, &buffer[0], r.count, &got, &error)) << error;
    EXPECT_EQ(buffer.substr(0, got), r.expected) << r.position << "+" << r.count;
  }
  EXPECT_EQ(g.size(), 7u);
  EXPECT_EQ(g.name(), "maps\\level2.dat");
}

// A name that is a file in one mount and a directory in another is what the
// first of them holds, for lookups, opens and listings alike.
TEST(search_path_kinds, AFileAndADirectoryOfOneNameFollowTheFirstMount) {
  const std::string as_file = build_archive({{"doc", "a file"}});
  const std::string as_directory = build_archive({{"DOC\\x.txt", "inside"}});
  struct row {
    bool directory_first;
    bool is_directory;
    std::string root_listing, opened;
  };
  for (const row& r :
       {row{true, true, "DOC/ dir", "(error)"}, row{false, false, "doc 6 file", "a file"}}) {
    karv::search_path path;
    std::string error;
    ASSERT_TRUE(
        path.mount_memory(as_file.data(), as_file.size(), "file", karv::mount_at::last, &error));
    ASSERT_TRUE(path.mount_memory(as_directory.data(), as_directory.size(), "dir",
                                  r.directory_first ? karv::mount_at::first : karv::mount_at::last,
                                  &error));
    karv::listed_name found;
    ASSERT_TRUE(path.lookup("doc", &found));
    EXPECT_EQ(found.is_directory, r.is_directory);
    EXPECT_EQ(listing(path, ""), std::vector<std::string>{r.root_listing});
    EXPECT_EQ(served(path, "doc").first, r.opened);
    // What lies below the directory is found either way.
    EXPECT_EQ(served(path, "doc/x.txt"), std::make_pair(std::string("inside"), std::string("dir")));
  }
}

// Within one mount, a file comes before a directory of the same name (doc
// and DOC\x.txt), as find does; what lies below the directory is found.
TEST(search_path_kinds, WithinOneMountAFileComesBeforeADirectory) {
  const std::string both = build_archive({{"DOC\\x.txt", "inside"}, {"doc", "a file"}});
  karv::search_path path;
  std::string error;
  ASSERT_TRUE(path.mount_memory(both.data(), both.size(), "one", karv::mount_at::last, &error));
  karv::listed_name found;
  ASSERT_TRUE(path.lookup("DOC", &found));
  EXPECT_FALSE(found.is_directory);
  EXPECT_EQ(found.name, "doc");
  EXPECT_EQ(listing(path, ""), std::vector<std::string>{"doc 6 one"});
  EXPECT_EQ(served(path, "doc").first, "a file");
  EXPECT_EQ(served(path, "doc/x.txt").first, "inside");
}

// Stored names that no tree of directories can show (an empty, "." or ".."
// component, a '/' inside one) are left out of the listings.
TEST(search_path_kinds, NamesThatMakeNoTreeAreLeftOutOfListings) {
  const std::string odd = build_archive({{"a\\..\\b", "1"},
                                         {"\\lead", "2"},
                                         {"x\\\\y", "3"},
                                         {".\\c", "4"},
                                         {"e/f", "5"},
                                         {"trail\\", "6"},
                                         {"ok\\d.txt", "7"}});
  karv::search_path path;
  std::string error;
  ASSERT_TRUE(path.mount_memory(odd.data(), odd.size(), "odd", karv::mount_at::last, &error))
      << error;
  EXPECT_EQ(listing(path, ""), std::vector<std::string>{"ok/ odd"});
  EXPECT_EQ(listing(path, "ok"), std::vector<std::string>{"d.txt 1 odd"});
}

// A file of a mounted directory that changes or goes after the mount is an
// error, never served in its new state: at the open, and at a read of a
// file opened before the change.
TEST(search_path_directory, AChangedOrVanishedFileIsAnError) {
  struct row {
    const char* what;
    bool open_first;  // opened before the change, read after it
    void (*change)(const std::string& path);
  };
  static const auto later = [](const std::string& p) {
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(10));
  };
  const row rows[] = {
      {"rewritten, same length", false,
       [](const std::string& p) {
         std::ofstream(p, std::ios::binary | std::ios::trunc) << "OTHER";
         later(p);
       }},
      {"made longer", false,
       [](const std::string& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; }},
      {"removed", false, [](const std::string& p) { fs::remove(p); }},
      {"replaced by a directory", false,
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
       }},
      {"rewritten after the open", true,
       [](const std::string& p) {
         std::ofstream(p, std::ios::binary | std::ios::trunc) << "OTHER";
         later(p);
       }},
      {"cut after the open", true, [](const std::string& p) { fs::resize_file(p, 2); }},
  };
  for (const row& r : rows) {
    scratch disk("karv-search-path-");
    disk.write("tree/sub/a.txt", "first");
    disk.write("tree/b.txt", "untouched");
    karv::search_path path;
    std::string error;
    ASSERT_TRUE(path.mount_directory(disk / "tree", karv::mount_at::first, &error)) << error;
    karv::file f;
    if (r.open_first) {
      ASSERT_TRUE(path.open("sub/a.txt", &f, &error)) << r.what << ": " << error;
    }
    r.change(disk / "tree/sub/a.txt");
    std::string bytes;
    if (!r.open_first) {
      // Refused at the open already.
      EXPECT_FALSE(path.open("sub/a.txt", &f, &error)) << r.what;
    }
    char buffer[16];
    std::size_t got = 0;
    const bool ok = f.is_open() && f.read(0, buffer, sizeof buffer, &got, &error);
    EXPECT_FALSE(ok) << r.what << ": served \"" << std::string(buffer, got) << "\"";
    EXPECT_EQ(got, 0u) << r.what;
    EXPECT_NE(error.find("a.txt"), std::string::npos) << r.what << ": " << error;
    // The other files are still served.
    EXPECT_EQ(served(path, "b.txt").first, "untouched") << r.what;
  }
}

// A directory that dovavure could not archive is not mounted: the same
// bounds hold.
TEST(search_path_directory, ATreeThatCannotBeArchivedIsRefused) {
  scratch disk("karv-search-path-");
  // 300 bytes below the tree: longer than a name in an archive can be.
  disk.write("tree/" + std::string(200, 'd') + "/" + std::string(99, 'f'), "x");
  disk.write("tree/fine.txt", "fine");
  karv::search_path path;
  std::string error;
  std::vector<std::string> problems;
  EXPECT_FALSE(path.mount_directory(disk / "tree", karv::mount_at::first, &error, &problems));
  EXPECT_NE(error.find("at most 255 bytes"), std::string::npos) << error;
  EXPECT_EQ(problems.size(), 1u);
  EXPECT_TRUE(path.mounts().empty());
}

// Every directory of `path` below `directory`, listed, as one text per
// directory; and every file's bytes.
void collect(const karv::search_path& path, const std::string& directory,
             std::vector<std::string>* listings, std::vector<std::string>* files) {
  std::vector<karv::listed_name> names;
  std::string error;
  ASSERT_TRUE(path.list(directory, &names, &error)) << error;
  std::string text = directory + ":";
  for (const auto& n : names) {
    text += " " + n.name + (n.is_directory ? "/" : "=" + std::to_string(n.size));
    const std::string child = directory.empty() ? n.name : directory + "\\" + n.name;
    if (n.is_directory) {
      collect(path, child, listings, files);
    } else {
      karv::listed_name found;
      ASSERT_TRUE(path.lookup(child, &found));
      files->push_back(found.name + "=" + served(path, child).first);
    }
  }
  listings->push_back(text);
}

// A program sees the same names, the same one of two names equal but for
// case, and the same bytes in a directory and in the archive built from it.
TEST(search_path_directory, ReadsAsTheArchiveBuiltFromIt) {
  scratch disk("karv-search-path-");
  disk.write("tree/a.txt", "alpha");
  disk.write("tree/empty", "");
  disk.write("tree/data/maps/b.dat", std::string("\0\1\2\xFF", 4));
  disk.write("tree/data/big.bin", std::string(300000, 'b'));
  disk.write("tree/.hidden/x", "never");
  disk.write("tree/data/.dot", "never");
  // Two names of one hash.
  disk.write("tree/l98cu", "first of one hash");
  disk.write("tree/pvdba", "second of one hash");
#ifndef _WIN32
  // Names equal but for case, in a file and in a directory, and links.
  disk.write("tree/README", "upper");
  disk.write("tree/readme", "lower");
  disk.write("tree/Data/c.txt", "other spelling");
  fs::create_symlink("a.txt", disk / "tree/link.txt");
  fs::create_directory_symlink("data/maps", disk / "tree/linked");
  // What dovavure skips with a warning, and archives the rest: a loop and
  // a FIFO.
  fs::create_directory_symlink("..", disk / "tree/data/up");
  ASSERT_EQ(mkfifo((disk / "tree/fifo").c_str(), 0644), 0);
#endif
  const captured_run built =
      run_in_process(dovavure::system_file_system(), disk / "tree.karv", disk / "tree");
  ASSERT_EQ(built.status, 0) << built.err;

  karv::search_path from_dir, from_archive;
  std::string error;
  ASSERT_TRUE(from_dir.mount_directory(disk / "tree", karv::mount_at::first, &error)) << error;
  ASSERT_TRUE(from_archive.mount_file(disk / "tree.karv", karv::mount_at::first, &error)) << error;

  std::vector<std::string> dir_listings, dir_files, archive_listings, archive_files;
  collect(from_dir, "", &dir_listings, &dir_files);
  collect(from_archive, "", &archive_listings, &archive_files);
  EXPECT_EQ(dir_listings, archive_listings);
  EXPECT_EQ(dir_files, archive_files);
#ifndef _WIN32
  EXPECT_EQ(dir_files.size(), 10u);  // readme hidden by README
#endif

  // Every name of the archive, in any case, is found in both, as the same
  // stored name.
  karv::reader archive;
  ASSERT_TRUE(archive.open_file(disk / "tree.karv", &error)) << error;
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    std::string name(archive.entry_at(i).name);
    for (std::string asked : {name, dovavure::folded_name(name)}) {
      karv::listed_name a, b;
      ASSERT_TRUE(from_archive.lookup(asked, &a)) << asked;
      ASSERT_TRUE(from_dir.lookup(asked, &b)) << asked;
      EXPECT_EQ(a.name, b.name) << asked;
      EXPECT_EQ(served(from_archive, asked),
                std::make_pair(served(from_dir, asked).first, disk / "tree.karv"))
          << asked;
    }
  }
}

// The C interface over the same search path.
TEST(search_path_c, MountsFindsListsAndReads) {
  scratch disk("karv-search-path-");
  disk.write("base.karv", build_archive({{"a.txt", "base a"}, {"dir\\b.txt", "base b"}}));
  const std::string patch = build_archive({{"A.TXT", "patch a"}});
  karv_search_path* path = karv_search_path_new();
  ASSERT_NE(path, nullptr);
  const std::string base = disk / "base.karv";
  ASSERT_EQ(karv_mount_file(path, base.c_str(), KARV_MOUNT_LAST), 0) << karv_last_error();
  ASSERT_EQ(karv_mount_memory(path, patch.data(), patch.size(), "patch", KARV_MOUNT_FIRST), 0)
      << karv_last_error();

  uint64_t size = 0;
  EXPECT_EQ(karv_lookup(path, "a.txt", &size), KARV_IS_FILE);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(karv_lookup(path, "DIR", &size), KARV_IS_DIRECTORY);
  EXPECT_EQ(karv_lookup(path, "nothing", &size), 0);

  karv_file* f = karv_file_open(path, "a.txt");
  ASSERT_NE(f, nullptr) << karv_last_error();
  char buffer[16] = {};
  size_t got = 0;
  ASSERT_EQ(karv_file_read(f, 2, buffer, sizeof buffer, &got), 0) << karv_last_error();
  EXPECT_EQ(std::string(buffer, got), "tch a");
  EXPECT_EQ(karv_file_size(f), 7u);
  karv_file_close(f);

  karv_listing* root = karv_list(path, "");
  ASSERT_NE(root, nullptr) << karv_last_error();
  ASSERT_EQ(karv_listing_count(root), 2u);
  EXPECT_STREQ(karv_listing_name(root, 0), "A.TXT");
  EXPECT_STREQ(karv_listing_mount(root, 0), "patch");
  EXPECT_EQ(karv_listing_is_directory(root, 0), 0);
  EXPECT_EQ(karv_listing_size(root, 0), 7u);
  EXPECT_STREQ(karv_listing_name(root, 1), "dir");
  EXPECT_EQ(karv_listing_is_directory(root, 1), 1);
  EXPECT_EQ(karv_listing_name(root, 2), nullptr);
  karv_listing_free(root);

  EXPECT_EQ(karv_unmount(path, "patch"), 0);
  f = karv_file_open(path, "A.txt");
  ASSERT_NE(f, nullptr) << karv_last_error();
  ASSERT_EQ(karv_file_read(f, 0, buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "base a");
  karv_file_close(f);

  // Failures: -1 or NULL, and the reason in karv_last_error.
  EXPECT_EQ(karv_file_open(path, "dir"), nullptr);
  EXPECT_NE(std::string(karv_last_error()).find("directory"), std::string::npos);
  EXPECT_EQ(karv_unmount(path, "patch"), -1);
  EXPECT_NE(std::string(karv_last_error()).find("not mounted"), std::string::npos);
  EXPECT_EQ(karv_mount_file(path, base.c_str(), 7), -1);
  EXPECT_EQ(karv_list(path, "a.txt"), nullptr);
  EXPECT_EQ(karv_mount_file(nullptr, base.c_str(), KARV_MOUNT_LAST), -1);
  EXPECT_EQ(karv_file_open(nullptr, "a.txt"), nullptr);
  karv_search_path_free(path);
  karv_search_path_free(nullptr);
  karv_file_close(nullptr);
  karv_listing_free(nullptr);
}

}  // namespace

}  // namespace dovavure_test
