#include "walk/walker.h"

#include <algorithm>
#include <vector>

#include "format/archive_format.h"

namespace dovavure {

namespace {

class tree_walk {
 public:
  tree_walk(source_directories& directories, const excluded_entry* excluded, walk_visitor& visitor)
      : directories_(directories), excluded_(excluded), visitor_(visitor) {}

  // Walks the directory `name` of directory `parent`, whose on-disk path is
  // `path` and whose files are named `prefix` followed by their own names.
  void walk(std::uint32_t parent, const std::string& name, const std::string& path,
            const std::string& prefix);
  // Whether the walk stopped at its bound on directories.
  bool bounded() const { return entered_ > kMaxWalkedDirectories; }

 private:
  source_directories& directories_;
  const excluded_entry* excluded_;
  walk_visitor& visitor_;
  // The directories from the source directory down to the one being walked.
  std::vector<node_id> ancestors_;
  int entered_ = 0;
  // The visitor knows the outcome, or the bound on directories is reached:
  // the rest of the tree is not walked.
  bool stopped_ = false;
};

void tree_walk::walk(std::uint32_t parent, const std::string& name, const std::string& path,
                     const std::string& prefix) {
  if (ancestors_.size() >= static_cast<std::size_t>(kMaxWalkDepth)) {
    visitor_.problem("cannot list " + path + ": a walk goes at most " +
                     std::to_string(kMaxWalkDepth) + " directories deep");
    return;
  }
  if (++entered_ > kMaxWalkedDirectories) {
    stopped_ = true;
    visitor_.problem("cannot list " + path + " and later directories: a walk enters at most " +
                     std::to_string(kMaxWalkedDirectories) + " directories");
    return;
  }
  std::uint32_t dir = 0;
  node_id self;
  system_error error;
  if (!directories_.enter(parent, name, path, &dir, &self, &error)) {
    visitor_.problem_with("cannot list " + path + ": " + error.text, error.number);
    return;
  }
  if (std::find(ancestors_.begin(), ancestors_.end(), self) != ancestors_.end()) {
    visitor_.warning("skipping " + path +
                     ": directory loop (it leads back to a directory that is being walked)");
    directories_.release(dir);
    return;
  }
  std::vector<dir_item> items;
  if (!directories_.list(dir, &items, &error)) {
    visitor_.problem_with("cannot list " + path + ": " + error.text, error.number);
    return;
  }
  // Platforms list in orders of their own (case-blind on NTFS, creation
  // order on FAT, hash order on ext4): byte order makes every run over the
  // same tree, on any system, announce and archive it alike.
  std::sort(items.begin(), items.end(),
            [](const dir_item& a, const dir_item& b) { return a.name < b.name; });
  ancestors_.push_back(self);
  const bool holds_archive = excluded_ != nullptr && excluded_->directory == self;
  std::string child;
  std::string name_of_file;
  for (const dir_item& item : items) {
    if (stopped_) break;
    // Names that begin with a dot are never archived, nor is anything below them.
    if (item.name.empty() || item.name[0] == '.') continue;
    child.assign(path).append(1, kPathSeparator).append(item.name);
    // A link that leads to the archive's entry, whether the archive exists
    // yet or not, would archive the previous archive (or fail on the first
    // run, dangling): it is the archive too. A hard link is a file of its
    // own.
    const bool archive_link =
        excluded_ != nullptr && item.link && item.info.kind != node_kind::directory &&
        directories_.link_leads_to(dir, item.name, excluded_->directory, excluded_->name);
    if ((holds_archive && item.name == excluded_->name) || archive_link) {
      // The previous archive, or one that another run has just put there.
      visitor_.warning("skipping " + child + ": it is the archive being written");
      continue;
    }
    const bool archivable =
        item.info.kind == node_kind::regular || item.info.kind == node_kind::directory;
    if (archivable && !is_name_component(item.name)) {
      // On systems where a backslash is an ordinary character of a name.
      visitor_.problem("cannot archive " + child +
                       ": its name holds a backslash, which separates the components of names "
                       "in a KARV archive");
      continue;
    }
    switch (item.info.kind) {
      case node_kind::regular:
        name_of_file.assign(prefix).append(item.name);
        if (!visitor_.file(walked_file{dir, name_of_file, child, item.info})) stopped_ = true;
        break;
      case node_kind::directory:
        walk(dir, item.name, child, prefix + item.name + kNameSeparator);
        break;
      case node_kind::other:
        visitor_.warning("skipping " + child + ": not a regular file or directory");
        break;
      case node_kind::unreadable:
        visitor_.problem_with("cannot read " + child + ": " + item.info.error.text,
                              item.info.error.number);
        break;
    }
  }
  ancestors_.pop_back();
}

}  // namespace

bool walk_tree(source_directories& directories, const std::string& source,
               const excluded_entry* excluded, walk_visitor& visitor) {
  tree_walk walk(directories, excluded, visitor);
  walk.walk(source_directories::kNoParent, source, source, "");
  return !walk.bounded();
}

}  // namespace dovavure
