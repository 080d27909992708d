#include "scan/walker.h"

#include <algorithm>
#include <vector>

#include "util/diagnostic.h"

namespace dovavure {

namespace {

class tree_walk {
 public:
  tree_walk(source_directories& directories, const excluded_entry* excluded, entry_table& table,
            std::FILE* out, std::FILE* err)
      : directories_(directories), excluded_(excluded), table_(table), out_(out), err_(err) {}

  // Walks the directory `name` of directory `parent`, whose on-disk path is
  // `path` and whose files are named `prefix` followed by their own names.
  void walk(std::uint32_t parent, const std::string& name, const std::string& path,
            const std::string& prefix);

  walk_result result() const { return result_; }

 private:
  void add_file(std::uint32_t dir, const std::string& path, const std::string& name);
  void problem() { ++result_.problems; }
  // Once the table is full or the bound on directories is reached, the run
  // cannot succeed: the rest of the tree is not walked.
  bool stopped() const { return reported_full_ || reported_bound_; }

  source_directories& directories_;
  const excluded_entry* excluded_;
  entry_table& table_;
  std::FILE* out_;
  std::FILE* err_;
  walk_result result_;
  // The directories from the source directory down to the one being walked.
  std::vector<node_id> ancestors_;
  int entered_ = 0;
  bool reported_full_ = false;
  bool reported_bound_ = false;
};

void tree_walk::add_file(std::uint32_t dir, const std::string& path, const std::string& name) {
  switch (table_.add_entry(name.c_str(), dir)) {
    case add_result::added:
      print_progress(out_, "adding file %s into KARV", name.c_str());
      return;
    case add_result::name_too_long:
      print_diagnostic(err_,
                       "cannot archive %s: its name is %zu bytes long, and a KARV archive holds "
                       "names of at most %zu bytes",
                       path.c_str(), name.size(), kMaxNameLength);
      break;
    case add_result::table_full:
      if (reported_full_) return;  // one problem, reported once
      print_diagnostic(err_,
                       "cannot archive %s and later files: a KARV archive holds at most %zu files",
                       path.c_str(), kMaxEntries);
      reported_full_ = true;
      break;
  }
  problem();
}

void tree_walk::walk(std::uint32_t parent, const std::string& name, const std::string& path,
                     const std::string& prefix) {
  if (ancestors_.size() >= static_cast<std::size_t>(kMaxWalkDepth)) {
    print_diagnostic(err_, "cannot list %s: a walk goes at most %d directories deep", path.c_str(),
                     kMaxWalkDepth);
    problem();
    return;
  }
  if (++entered_ > kMaxWalkedDirectories) {
    print_diagnostic(err_,
                     "cannot list %s and later directories: a walk enters at most %d directories",
                     path.c_str(), kMaxWalkedDirectories);
    reported_bound_ = true;
    problem();
    return;
  }
  std::uint32_t dir = 0;
  node_id self;
  std::string error;
  if (!directories_.enter(parent, name, path, &dir, &self, &error)) {
    print_diagnostic(err_, "cannot list %s: %s", path.c_str(), error.c_str());
    problem();
    return;
  }
  if (std::find(ancestors_.begin(), ancestors_.end(), self) != ancestors_.end()) {
    print_diagnostic(err_,
                     "warning: skipping %s: directory loop (it leads back to a directory that is "
                     "being walked)",
                     path.c_str());
    directories_.release(dir);
    return;
  }
  std::vector<dir_item> items;
  if (!directories_.list(dir, &items, &error)) {
    print_diagnostic(err_, "cannot list %s: %s", path.c_str(), error.c_str());
    problem();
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
  for (const dir_item& item : items) {
    if (stopped()) break;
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
      print_diagnostic(err_, "warning: skipping %s: it is the archive being written",
                       child.c_str());
      continue;
    }
    const bool archivable =
        item.info.kind == node_kind::regular || item.info.kind == node_kind::directory;
    if (archivable && !is_name_component(item.name)) {
      // On systems where a backslash is an ordinary character of a name.
      print_diagnostic(err_,
                       "cannot archive %s: its name holds a backslash, which separates the "
                       "components of names in a KARV archive",
                       child.c_str());
      problem();
      continue;
    }
    switch (item.info.kind) {
      case node_kind::regular:
        add_file(dir, child, prefix + item.name);
        break;
      case node_kind::directory:
        walk(dir, item.name, child, prefix + item.name + kNameSeparator);
        break;
      case node_kind::other:
        print_diagnostic(err_, "warning: skipping %s: not a regular file or directory",
                         child.c_str());
        break;
      case node_kind::unreadable:
        print_diagnostic(err_, "cannot read %s: %s", child.c_str(), item.info.error.c_str());
        problem();
        break;
    }
  }
  ancestors_.pop_back();
}

}  // namespace

walk_result walk_tree(source_directories& directories, const std::string& source,
                      const excluded_entry* excluded, entry_table& table, std::FILE* out,
                      std::FILE* err) {
  tree_walk walk(directories, excluded, table, out, err);
  walk.walk(source_directories::kNoParent, source, source, "");
  return walk.result();
}

}  // namespace dovavure
