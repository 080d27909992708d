// karv diff and karv patch: two trees, each an archive or a directory read
// as dovavure would archive it, compared name by name as a reader finds
// them.
#ifndef DOVAVURE_PROGRAMS_KARV_KARV_DIFF_H_
#define DOVAVURE_PROGRAMS_KARV_KARV_DIFF_H_

#include <string>
#include <vector>

#include "karv/karv_console.h"
#include "platform/file_system.h"

namespace karv {

// One line for each name that differs, sorted by folded name: "A name"
// (only in `new_path`), "D name" (only in `old_path`), "M name" (other
// bytes). 0 when the trees hold the same names with the same bytes, 1 when
// they differ, 2 on trouble. Directories are read through `fs`.
int diff(console& io, dovavure::file_system& fs, const std::string& old_path,
         const std::string& new_path);

// The names that differ, as stored, each list in the order in which diff
// prints them (by folded name).
struct tree_changes {
  std::vector<std::string> added;
  std::vector<std::string> modified;
  std::vector<std::string> deleted;
};

// Fills `changes` with what diff would print; false, with the trouble
// reported on `io`, when a tree cannot be read.
bool compare_trees(console& io, const std::string& old_path, const std::string& new_path,
                   tree_changes* changes);

// Writes the archive `patch_path` of the files of `new_path` that
// `base_path` lacks or holds with other bytes; warns about each name of
// `base_path` that `new_path` lacks. 0 when the patch is in place, else 1.
// Directories are read, and the patch written, through `fs`.
int patch(console& io, dovavure::file_system& fs, const std::string& base_path,
          const std::string& new_path, const std::string& patch_path);

}  // namespace karv

#endif  // DOVAVURE_PROGRAMS_KARV_KARV_DIFF_H_
