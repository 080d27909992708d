#include "scan/walker.h"

#include <algorithm>

#include "util/diagnostic.h"

namespace dovavure {

namespace {

void add_file(walk_state& state, const std::string& path, const std::string& name,
              const node_info& info) {
  if (state.has_excluded && info.id == state.excluded) {
    print_diagnostic(state.err, "warning: skipping %s: it is the archive being written",
                     path.c_str());
    return;
  }
  if (info.size > kMaxArchiveSize) {
    print_diagnostic(state.err,
                     "cannot archive %s: it is larger than a KARV archive can hold (%lld bytes)",
                     path.c_str(), static_cast<long long>(kMaxArchiveSize));
    ++state.errors;
    return;
  }
  switch (state.table.add_entry(name.c_str())) {
    case add_result::added:
      std::fprintf(state.out, "adding file %s into KARV\n", name.c_str());
      state.data_size += info.size;
      return;
    case add_result::name_too_long:
      print_diagnostic(state.err,
                       "cannot archive %s: its name is %zu bytes long, and a KARV archive holds "
                       "names of at most %zu bytes",
                       path.c_str(), name.size(), kMaxNameLength);
      break;
    case add_result::table_full:
      if (state.reported_full) return;  // one problem, reported once
      print_diagnostic(state.err,
                       "cannot archive %s and later files: a KARV archive holds at most %zu files",
                       path.c_str(), kMaxEntries);
      state.reported_full = true;
      break;
  }
  ++state.errors;
}

}  // namespace

void walk_directory(walk_state& state, const std::string& path, const std::string& prefix) {
  std::vector<dir_item> items;
  node_id self;
  std::string error;
  if (!state.fs.list_directory(path, &items, &self, &error)) {
    print_diagnostic(state.err, "cannot list %s: %s", path.c_str(), error.c_str());
    ++state.errors;
    return;
  }
  // Platforms list in orders of their own (case-blind on NTFS, creation
  // order on FAT, hash order on ext4): byte order makes every run over the
  // same tree, on any system, announce and archive it alike.
  std::sort(items.begin(), items.end(),
            [](const dir_item& a, const dir_item& b) { return a.name < b.name; });
  state.ancestors.push_back(self);
  std::string child;
  for (const dir_item& item : items) {
    // Names that begin with a dot are never archived, nor is anything below them.
    if (item.name.empty() || item.name[0] == '.') continue;
    child.assign(path).append(1, kPathSeparator).append(item.name);
    const bool archivable =
        item.info.kind == node_kind::regular || item.info.kind == node_kind::directory;
    if (archivable && item.name.find(kNameSeparator) != std::string::npos) {
      // On systems where a backslash is an ordinary character of a name.
      print_diagnostic(state.err,
                       "cannot archive %s: its name holds a backslash, which separates the "
                       "components of names in a KARV archive",
                       child.c_str());
      ++state.errors;
      continue;
    }
    switch (item.info.kind) {
      case node_kind::regular:
        add_file(state, child, prefix + item.name, item.info);
        break;
      case node_kind::directory:
        if (std::find(state.ancestors.begin(), state.ancestors.end(), item.info.id) !=
            state.ancestors.end()) {
          print_diagnostic(state.err,
                           "warning: skipping %s: directory loop (it leads back to a directory "
                           "that is being walked)",
                           child.c_str());
        } else {
          walk_directory(state, child, prefix + item.name + kNameSeparator);
        }
        break;
      case node_kind::other:
        print_diagnostic(state.err, "warning: skipping %s: not a regular file or directory",
                         child.c_str());
        break;
      case node_kind::unreadable:
        print_diagnostic(state.err, "cannot read %s: %s", child.c_str(), item.info.error.c_str());
        ++state.errors;
        break;
    }
  }
  state.ancestors.pop_back();
}

}  // namespace dovavure
