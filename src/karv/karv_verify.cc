// karv verify: the archive's structure, and its files against a tree.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

#include "karv/karv_commands.h"
#include "karv/karv_files.h"
#include "platform/archive_file.h"
#include "scan/walker.h"

namespace karv {

namespace {

// The regular files of a tree as dovavure names them: by their path below
// the root, components joined by backslashes, leaving out every name that
// begins with a dot and all below it, and the archive itself where it lies
// in the tree; following links to directories, skipping a directory that
// leads back to one being walked, and within dovavure's bounds on the walk.
class tree_walk {
 public:
  // `archive`: the archive's own identity, or null; `archive_path`: its
  // path, or empty where it has none (standard input).
  tree_walk(console& io, const dir_node* archive, const std::string& archive_path)
      : io_(io), archive_(archive), archive_path_(archive_path) {}

  void walk(const std::string& path, const std::string& prefix) {
    if (ancestors_.size() >= static_cast<std::size_t>(dovavure::kMaxWalkDepth)) {
      io_.complain("cannot list %s: a walk goes at most %d directories deep", shown(path).c_str(),
                   dovavure::kMaxWalkDepth);
      ++problems;
      return;
    }
    if (++entered_ > dovavure::kMaxWalkedDirectories) {
      io_.complain("cannot list %s and later directories: a walk enters at most %d directories",
                   shown(path).c_str(), dovavure::kMaxWalkedDirectories);
      stopped_ = true;
      ++problems;
      return;
    }
    std::vector<dir_node> items;
    dir_node self;
    std::string error;
    if (!list_directory(path, &items, &self, &error)) {
      io_.complain("cannot list %s: %s", shown(path).c_str(), error.c_str());
      ++problems;
      return;
    }
    std::sort(items.begin(), items.end(),
              [](const dir_node& a, const dir_node& b) { return a.stored < b.stored; });
    ancestors_.push_back(self);
    for (const dir_node& item : items) {
      if (stopped_) break;
      if (item.name.empty() || item.name[0] == '.') continue;
      const std::string child = path + kDiskSeparator + item.name;
      const bool archivable = item.kind == node_kind::regular || item.kind == node_kind::directory;
      if (archivable && item.stored.find('\\') != std::string::npos) {
        io_.complain("%s: its name holds a backslash, so no KARV archive can hold it",
                     shown(child).c_str());
        ++problems;
        continue;
      }
      if (item.kind == node_kind::regular && archive_ != nullptr &&
          item.device == archive_->device && item.index == archive_->index &&
          (archive_path_.empty() || is_archive_entry(child, archive_path_))) {
        continue;  // dovavure does not archive the archive it writes, nor links to it
      }
      switch (item.kind) {
        case node_kind::regular:
          files[prefix + item.stored] = child;
          break;
        case node_kind::directory:
          if (std::none_of(ancestors_.begin(), ancestors_.end(), [&](const dir_node& a) {
                return a.device == item.device && a.index == item.index;
              })) {
            walk(child, prefix + item.stored + '\\');
          }
          break;
        case node_kind::other:
          break;
        case node_kind::unreadable:
          io_.complain("cannot read %s: %s", shown(child).c_str(), item.error.c_str());
          ++problems;
          break;
      }
    }
    ancestors_.pop_back();
  }

  std::map<std::string, std::string> files;  // name in the archive -> path
  int problems = 0;

 private:
  console& io_;
  const dir_node* archive_;
  const std::string archive_path_;
  std::vector<dir_node> ancestors_;
  int entered_ = 0;
  bool stopped_ = false;  // the bound on directories is reached
};

// Compares the entry at `index` with the file at `path`; reports a
// difference and returns false.
bool same_file(console& io, const reader& archive, std::size_t index, const std::string& path,
               char* archive_buffer, char* file_buffer) {
  const entry e = archive.entry_at(index);
  dovavure::archive_file file = -1;
  std::int64_t length = 0;
  std::string error;
  if (!dovavure::open_archive_file(path, &file, &length, &error)) {
    io.complain("cannot open %s: %s", shown(path).c_str(), error.c_str());
    return false;
  }
  bool same = true;
  if (length != e.size) {
    io.complain("%s differs: %s has %lld bytes, the archive %u", shown(e.name).c_str(),
                shown(path).c_str(), static_cast<long long>(length), static_cast<unsigned>(e.size));
    same = false;
  }
  for (std::uint64_t position = 0; same && position < e.size;) {
    std::size_t from_archive = 0;
    std::size_t from_file = 0;
    if (!archive.read(index, position, archive_buffer, kBufferSize, &from_archive, &error)) {
      io.complain("%s", error.c_str());
      same = false;
    } else if (!dovavure::read_archive_file(file, static_cast<std::int64_t>(position), file_buffer,
                                            from_archive, &from_file, &error)) {
      io.complain("cannot read %s: %s", shown(path).c_str(), error.c_str());
      same = false;
    } else if (from_file != from_archive ||
               std::memcmp(archive_buffer, file_buffer, from_archive) != 0) {
      std::size_t at = 0;
      while (at < from_file && archive_buffer[at] == file_buffer[at]) ++at;
      io.complain("%s differs: %s has other bytes from byte %llu on", shown(e.name).c_str(),
                  shown(path).c_str(), static_cast<unsigned long long>(position + at));
      same = false;
    }
    position += from_archive;
  }
  dovavure::close_archive_file(file);
  return same;
}

}  // namespace

int verify(console& io, const std::string& arg, const std::string* directory) {
  reader archive;
  std::vector<char> memory;
  std::string error;
  std::vector<std::string> problems;
  if (!open_archive(&archive, arg, &memory, &error, &problems)) {
    for (const std::string& p : problems) io.complain("%s", p.c_str());
    return 1;
  }
  const std::string label = archive_label(arg);
  const char* const path = label.c_str();
  if (directory == nullptr) {
    // The format holds no checksum of the data: say what was checked.
    std::fprintf(io.out,
                 "%s: %zu %s, well formed in structure (the format holds no checksum of the "
                 "data)\n",
                 path, archive.entry_count(), archive.entry_count() == 1 ? "file" : "files");
    return io.finish(0);
  }

  dir_node self;
  std::string ignored;
  const bool from_input = arg == "-";
  const bool known =
      from_input ? describe_standard_input(&self) : describe_path(arg, &self, &ignored);
  // An archive read from standard input has no path: its identity alone
  // tells it, hard links included.
  tree_walk tree(io, known ? &self : nullptr, from_input ? std::string() : arg);
  tree.walk(*directory, std::string());
  int differences = tree.problems;
  std::unique_ptr<char[]> archive_buffer(new char[kBufferSize]);
  std::unique_ptr<char[]> file_buffer(new char[kBufferSize]);
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    const entry e = archive.entry_at(i);
    const auto found = tree.files.find(std::string(e.name));
    if (found == tree.files.end()) {
      io.complain("%s is in %s but not in %s", shown(e.name).c_str(), path, directory->c_str());
      ++differences;
      continue;
    }
    if (!same_file(io, archive, i, found->second, archive_buffer.get(), file_buffer.get())) {
      ++differences;
    }
    tree.files.erase(found);
  }
  for (const auto& left : tree.files) {
    io.complain("%s is in %s but not in %s", shown(left.first).c_str(), directory->c_str(), path);
    ++differences;
  }
  if (differences > 0) {
    io.complain("%s does not match %s: %d %s", path, directory->c_str(), differences,
                differences == 1 ? "difference" : "differences");
    return io.finish(1);
  }
  std::fprintf(io.out, "%s: %zu %s, well formed, the same as %s\n", path, archive.entry_count(),
               archive.entry_count() == 1 ? "file" : "files", directory->c_str());
  return io.finish(0);
}

}  // namespace karv
