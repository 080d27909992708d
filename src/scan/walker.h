// The walk of the source tree: every regular file below a directory, depth
// first, announced on the console and added to the entry table under its
// name relative to that directory.
#ifndef DOVAVURE_SCAN_WALKER_H_
#define DOVAVURE_SCAN_WALKER_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "archive/entry_table.h"
#include "platform/file_system.h"
#include "scan/source_directories.h"

namespace dovavure {

struct walk_result {
  // Problems that make the tree impossible to archive as a whole.
  int problems = 0;
  // The sum of the lengths of the added files, as the listing gave them.
  std::int64_t data_size = 0;
};

// Walks the directory at `source`, recording each directory it enters in
// `directories` and adding each file to `table`, tagged with the index of
// its directory there. The file identified by `excluded`, when not null, is
// left out with a warning. "adding file" lines go to `out`; every problem is
// reported on `err` and counted, and the walk goes on past it so that one
// run shows all of them.
walk_result walk_tree(source_directories& directories, const std::string& source,
                      const node_id* excluded, entry_table& table, std::FILE* out, std::FILE* err);

}  // namespace dovavure

#endif  // DOVAVURE_SCAN_WALKER_H_
