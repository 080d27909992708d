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

// The directory entry that the walk leaves out: the one that the archive
// will take.
struct excluded_entry {
  node_id directory;
  std::string name;
};

// Bounds that no real tree reaches, so that links leading into each other
// cannot make a walk run for hours or recurse without end.
constexpr int kMaxWalkedDirectories = 100000;
constexpr int kMaxWalkDepth = 1000;

struct walk_result {
  // Problems that make the tree impossible to archive as a whole. The
  // lengths of the files are not among them: the copy learns those when it
  // opens each file.
  int problems = 0;
};

// Walks the directory at `source`, recording each directory it enters in
// `directories` and adding each file to `table`, tagged with the index of
// its directory there. The entry `excluded`, when not null, is left out with
// a warning. "adding file" lines go to `out`; every problem is reported on
// `err` and counted, and the walk goes on past it so that one run shows all
// of them, until the table is full or the walk reaches its bound on
// directories: then the outcome is known and the walk stops.
walk_result walk_tree(source_directories& directories, const std::string& source,
                      const excluded_entry* excluded, entry_table& table, std::FILE* out,
                      std::FILE* err);

}  // namespace dovavure

#endif  // DOVAVURE_SCAN_WALKER_H_
