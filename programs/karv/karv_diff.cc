#include "karv/karv_diff.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "build/builder.h"
#include "format/archive_format.h"
#include "format/entry_table.h"
#include "platform/file_system.h"
#include "walk/source_directories.h"
#include "walk/table_visitor.h"
#include "walk/walker.h"

namespace karv {

namespace {

// One name of a tree, as a reader finds it: of names that are one to a
// reader, the first in the table's order.
struct tree_file {
  std::string folded;  // the name as a reader compares it
  std::string name;    // as stored
  std::size_t index;   // the archive's entry, or the directory table's record
};

// The walk of a directory into dovavure's table; problems are reported.
class tree_visitor : public dovavure::table_visitor {
 public:
  tree_visitor(dovavure::entry_table& table, console& io) : table_visitor(table), io_(io) {}

 private:
  void added(const std::string&) override {}
  void warned(const std::string&) override {}
  void refused(const std::string& message) override { io_.complain("%s", message.c_str()); }

  console& io_;
};

// An archive, or a directory as dovavure would archive it.
class tree {
 public:
  explicit tree(dovavure::file_system& fs) : fs_(fs), directories_(fs_) {}

  // Opens the tree at `path`, leaving out the entry `excluded` of a
  // directory's walk where it is not null; reports trouble.
  bool open(console& io, const std::string& path, const dovavure::excluded_entry* excluded) {
    label_ = archive_label(path);
    dovavure::archive_target target;
    dovavure::system_error error;
    is_directory_ = path != "-" && fs_.locate_archive(path, &target, &error) && target.exists &&
                    target.info.kind == dovavure::node_kind::directory;
    if (!is_directory_) {
      if (!open_archive(io, &archive_, path, &memory_)) return false;
      for (std::size_t i = 0; i < archive_.entry_count(); ++i) {
        const std::string name(archive_.entry_at(i).name);
        files.push_back(tree_file{dovavure::folded_name(name), name, i});
      }
    } else {
      tree_visitor visitor(table_, io);
      dovavure::walk_tree(directories_, path, excluded, visitor);
      if (visitor.problems() > 0) return false;
      table_.sort_entries();
      for (std::size_t i = 0; i < table_.entry_count(); ++i) {
        const std::string name = table_[i].name();
        files.push_back(tree_file{dovavure::folded_name(name), name, i});
      }
    }
    // The first of each name in table order is the one that a reader finds.
    std::stable_sort(files.begin(), files.end(),
                     [](const tree_file& a, const tree_file& b) { return a.folded < b.folded; });
    files.erase(
        std::unique(files.begin(), files.end(),
                    [](const tree_file& a, const tree_file& b) { return a.folded == b.folded; }),
        files.end());
    return true;
  }

  bool is_directory() const { return is_directory_; }

  // Opens a file for reading; its length in `*size`.
  bool open_file(console& io, const tree_file& f, std::int64_t* size) {
    if (!is_directory_) {
      *size = archive_.entry_at(f.index).size;
      return true;
    }
    dovavure::system_error error;
    dovavure::source_file opened;
    if (!directories_.open_file(table_.tag(f.index), dovavure::last_component(f.name.c_str()),
                                &opened, &error)) {
      io.complain("cannot open %s: %s", shown(path_of(f)).c_str(), error.text.c_str());
      return false;
    }
    handle_ = opened.handle;
    *size = opened.version.size;
    return true;
  }
  // Reads `count` bytes at `offset` of the file opened last; all of them.
  bool read(console& io, const tree_file& f, std::int64_t offset, void* buffer, std::size_t count) {
    std::string error;
    if (!is_directory_) {
      std::size_t got = 0;
      if (!archive_.read(f.index, static_cast<std::uint64_t>(offset), buffer, count, &got,
                         &error)) {
        io.complain("%s", error.c_str());
        return false;
      }
      if (got == count) return true;
      io.complain("%s: %s ended early", label_.c_str(), shown(f.name).c_str());
      return false;
    }
    for (std::size_t done = 0; done < count;) {
      std::size_t got = 0;
      auto* at = static_cast<char*>(buffer) + done;
      dovavure::system_error failed;
      if (!fs_.read_at(handle_, offset + static_cast<std::int64_t>(done), at, count - done, &got,
                       &failed)) {
        io.complain("cannot read %s: %s", shown(path_of(f)).c_str(), failed.text.c_str());
        return false;
      }
      if (got == 0) {
        io.complain("%s changed as it was read", shown(path_of(f)).c_str());
        return false;
      }
      done += got;
    }
    return true;
  }
  void close_file() {
    if (handle_ != -1) fs_.close_file(handle_);
    handle_ = -1;
  }

  // Adds the file `f` to `out`, named as stored here: from a directory
  // with dovavure's copy, from an archive through its reader.
  bool add_to(console& io, core::builder& out, const tree_file& f) {
    core::failure why;
    bool ok = false;
    if (is_directory_) {
      ok = out.add_walked(f.name.c_str(), directories_, table_.tag(f.index),
                          dovavure::last_component(f.name.c_str()), &why);
    } else {
      ok = out.add_from(
          f.name.c_str(), archive_.entry_at(f.index).size,
          [&](void* buffer, std::uint64_t offset, std::size_t count, core::error_out error) {
            std::string message;
            std::size_t got = 0;
            if (archive_.read(f.index, offset, buffer, count, &got, &message) && got == count)
              return true;
            error.set(KARV_ERR_IO,
                      message.empty() ? label_ + ": " + f.name + " ended early" : message);
            return false;
          },
          &why);
    }
    if (!ok) io.complain("%s", why.message.c_str());
    return ok;
  }

  std::vector<tree_file> files;  // sorted by folded name

 private:
  std::string path_of(const tree_file& f) const {
    return directories_.path(table_.tag(f.index)) + dovavure::kPathSeparator +
           dovavure::last_component(f.name.c_str());
  }

  dovavure::file_system& fs_;
  std::string label_;
  bool is_directory_ = false;
  core::reader archive_;
  std::vector<char> memory_;
  dovavure::source_directories directories_;
  dovavure::entry_table table_;
  dovavure::file_handle handle_ = -1;
};

enum class change { same, added, deleted, modified };

// Whether the file `a` of `older` and `b` of `newer` hold the same bytes;
// false with `*trouble` set when one cannot be read.
bool same_bytes(console& io, tree& older, const tree_file& a, tree& newer, const tree_file& b,
                std::vector<char>& left, std::vector<char>& right, bool* trouble) {
  std::int64_t size_a = 0;
  std::int64_t size_b = 0;
  if (!older.open_file(io, a, &size_a)) {
    *trouble = true;
    return false;
  }
  bool same = false;
  if (newer.open_file(io, b, &size_b)) {
    same = size_a == size_b;
    for (std::int64_t done = 0; same && done < size_a;) {
      const std::size_t chunk =
          static_cast<std::size_t>(std::min<std::int64_t>(size_a - done, left.size()));
      if (!older.read(io, a, done, left.data(), chunk) ||
          !newer.read(io, b, done, right.data(), chunk)) {
        *trouble = true;
        same = false;
        break;
      }
      same = std::memcmp(left.data(), right.data(), chunk) == 0;
      done += static_cast<std::int64_t>(chunk);
    }
    newer.close_file();
  } else {
    *trouble = true;
  }
  older.close_file();
  return same;
}

// Walks the two trees' names side by side, calling `each` with every name
// that differs (the file of the tree that holds it, the newer one's where
// both do); false on trouble.
template <typename Each>
bool compare(console& io, tree& older, tree& newer, Each each) {
  std::vector<char> left(kBufferSize / 2);
  std::vector<char> right(kBufferSize / 2);
  std::size_t i = 0;
  std::size_t k = 0;
  bool trouble = false;
  while (i < older.files.size() || k < newer.files.size()) {
    if (k == newer.files.size() ||
        (i < older.files.size() && older.files[i].folded < newer.files[k].folded)) {
      each(change::deleted, older.files[i++]);
    } else if (i == older.files.size() || newer.files[k].folded < older.files[i].folded) {
      each(change::added, newer.files[k++]);
    } else {
      if (!same_bytes(io, older, older.files[i], newer, newer.files[k], left, right, &trouble)) {
        if (trouble) return false;
        each(change::modified, newer.files[k]);
      }
      ++i;
      ++k;
    }
  }
  return true;
}

// The directories (folded names) that the files of `files` marked in
// `carried` make.
std::unordered_set<std::string> patch_directories(const std::vector<tree_file>& files,
                                                  const std::vector<bool>& carried) {
  std::unordered_set<std::string> directories;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!carried[i]) continue;
    const std::string& name = files[i].folded;
    for (std::size_t at = name.find(dovavure::kNameSeparator); at != std::string::npos;
         at = name.find(dovavure::kNameSeparator, at + 1)) {
      directories.insert(name.substr(0, at));
    }
  }
  return directories;
}

// Marks in `carried` the files of NEW that the patch must hold although
// BASE holds them with the same bytes. A search path serves a name from the
// first archive that holds it, as a file or as a directory, so a patch
// mounted before BASE hides BASE's file `a` once one of its files makes
// `A` a directory: such a file goes into the patch. And a file `x\y` is
// reached through the directory `x`, which BASE's file `X` (that NEW
// lacks) would hide where the patch makes no directory `x`: that file goes
// into the patch too, whose directory then hides BASE's `X`. Each file
// carried can make new directories, so this goes on until none does.
void carry_hidden_files(const std::vector<tree_file>& base, const std::vector<tree_file>& newer,
                        std::vector<bool>* carried) {
  std::unordered_set<std::string> base_files;
  for (const tree_file& f : base) base_files.insert(f.folded);
  std::unordered_set<std::string> new_files;
  for (const tree_file& f : newer) new_files.insert(f.folded);
  for (bool more = true; more;) {
    more = false;
    const std::unordered_set<std::string> directories = patch_directories(newer, *carried);
    for (std::size_t i = 0; i < newer.size(); ++i) {
      if ((*carried)[i]) continue;
      const std::string& name = newer[i].folded;
      bool hidden = directories.count(name) != 0;
      for (std::size_t at = name.find(dovavure::kNameSeparator); !hidden && at != std::string::npos;
           at = name.find(dovavure::kNameSeparator, at + 1)) {
        const std::string parent = name.substr(0, at);
        // A parent that NEW holds as a file hides the name in NEW as well.
        hidden = directories.count(parent) == 0 && base_files.count(parent) != 0 &&
                 new_files.count(parent) == 0;
      }
      if (hidden) {
        (*carried)[i] = true;
        more = true;
      }
    }
  }
}

}  // namespace

int diff(console& io, dovavure::file_system& fs, const std::string& old_path,
         const std::string& new_path) {
  tree older(fs);
  tree newer(fs);
  if (!older.open(io, old_path, nullptr) || !newer.open(io, new_path, nullptr)) {
    io.finish(2);
    return 2;  // trouble, whatever the output did
  }
  bool differ = false;
  const bool ok = compare(io, older, newer, [&](change c, const tree_file& f) {
    differ = true;
    const char tag = c == change::added ? 'A' : c == change::deleted ? 'D' : 'M';
    std::fprintf(io.out, "%c %s\n", tag, shown(f.name).c_str());
  });
  const int status = !ok ? 2 : differ ? 1 : 0;
  return io.finish(status) == status ? status : 2;
}

bool compare_trees(console& io, const std::string& old_path, const std::string& new_path,
                   tree_changes* changes) {
  *changes = tree_changes();
  dovavure::file_system& fs = dovavure::utf8_path_file_system();
  tree older(fs);
  tree newer(fs);
  if (!older.open(io, old_path, nullptr) || !newer.open(io, new_path, nullptr)) return false;
  return compare(io, older, newer, [&](change c, const tree_file& f) {
    auto& list = c == change::added     ? changes->added
                 : c == change::deleted ? changes->deleted
                                        : changes->modified;
    list.push_back(f.name);
  });
}

int patch(console& io, dovavure::file_system& fs, const std::string& base_path,
          const std::string& new_path, const std::string& patch_path) {
  // A patch written over the archive it is made of would lose that
  // archive.
  for (const std::string* tree_path : {&base_path, &new_path}) {
    if (*tree_path != "-" && same_file(fs, patch_path, *tree_path)) {
      io.complain("cannot write %s: it is %s, which the patch is made of", patch_path.c_str(),
                  tree_path->c_str());
      return io.finish(1);
    }
  }
  core::builder out(fs);
  core::failure why;
  if (!out.create(patch_path, &why)) {
    io.complain("%s", why.message.c_str());
    return io.finish(1);
  }
  // The patch is not a file of the trees it is made of, as dovavure leaves
  // its own archive out.
  dovavure::archive_target target;
  dovavure::system_error error;
  const bool located = fs.locate_archive(patch_path, &target, &error) && target.has_directory;
  const dovavure::excluded_entry excluded{target.directory, target.name};
  tree base(fs);
  tree newer(fs);
  if (!base.open(io, base_path, located ? &excluded : nullptr) ||
      !newer.open(io, new_path, located ? &excluded : nullptr)) {
    return io.finish(1);
  }
  // What differs: the files of NEW that the patch holds, and the names of
  // BASE that NEW lacks.
  std::vector<bool> carried(newer.files.size(), false);
  std::vector<const tree_file*> deleted;
  std::size_t k = 0;
  const bool ok = compare(io, base, newer, [&](change c, const tree_file& f) {
    if (c == change::deleted) {
      deleted.push_back(&f);
      return;
    }
    while (&newer.files[k] != &f) ++k;
    carried[k] = true;
  });
  if (!ok) return io.finish(1);
  carry_hidden_files(base.files, newer.files, &carried);
  for (std::size_t i = 0; i < newer.files.size(); ++i) {
    if (carried[i] && !newer.add_to(io, out, newer.files[i])) return io.finish(1);
  }
  // A directory of the patch hides a file of BASE of the same name.
  const std::unordered_set<std::string> directories = patch_directories(newer.files, carried);
  for (const tree_file* f : deleted) {
    if (directories.count(f->folded) != 0) continue;
    io.complain("warning: %s is in %s but not in %s: a patch cannot hide it",
                shown(f->name).c_str(), archive_label(base_path).c_str(),
                archive_label(new_path).c_str());
  }
  if (out.entry_count() == 0) {
    io.complain(
        "nothing to patch: every file of %s is in %s with the same bytes; %s holds no "
        "files",
        archive_label(new_path).c_str(), archive_label(base_path).c_str(), patch_path.c_str());
  }
  if (!out.commit(&why)) {
    io.complain("%s", why.message.c_str());
    return io.finish(1);
  }
  return io.finish(0);
}

}  // namespace karv
