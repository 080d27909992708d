// The walk of the source tree: every regular file below a directory, depth
// first, announced on the console and added to the entry table under its
// name relative to that directory.
#ifndef DOVAVURE_SCAN_WALKER_H_
#define DOVAVURE_SCAN_WALKER_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/entry_table.h"
#include "platform/file_system.h"

namespace dovavure {

struct walk_state {
  walk_state(file_system& fs, entry_table& table, std::FILE* out, std::FILE* err)
      : fs(fs), table(table), out(out), err(err) {}

  file_system& fs;
  entry_table& table;
  std::FILE* out;  // "adding file" lines
  std::FILE* err;  // problems and warnings
  // A file never to be packed: the archive itself, when it lies in the tree.
  bool has_excluded = false;
  node_id excluded;

  // Problems that make the tree impossible to archive as a whole.
  int errors = 0;
  // The sum of the lengths of the added files, as the listing gave them.
  std::int64_t data_size = 0;
  // The directories from the source directory down to the one being walked.
  std::vector<node_id> ancestors;
  bool reported_full = false;
};

// Walks the directory at `path`, whose files are named `prefix` followed by
// their own names. Every problem is reported on `state.err` and counted;
// the walk goes on past it so that one run shows all of them.
void walk_directory(walk_state& state, const std::string& path, const std::string& prefix);

}  // namespace dovavure

#endif  // DOVAVURE_SCAN_WALKER_H_
