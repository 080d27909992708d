// The walk of a source tree: every regular file below a directory, depth
// first, in byte order of the names in each directory, named as an archive
// of the tree stores it. The walk decides what belongs to the tree and
// reports it to a visitor: dovavure's fills the entry table, karv verify's
// compares the tree with an archive. It neither fills a table nor prints.
#ifndef DOVAVURE_LIB_WALK_WALKER_H_
#define DOVAVURE_LIB_WALK_WALKER_H_

#include <cstdint>
#include <string>

#include "platform/file_system.h"
#include "walk/source_directories.h"

namespace dovavure {

// The directory entry that the walk leaves out: the one that the archive
// takes.
struct excluded_entry {
  node_id directory;
  std::string name;
};

// Bounds that no real tree reaches, so that links leading into each other
// cannot make a walk run for hours or recurse without end.
constexpr int kMaxWalkedDirectories = 100000;
constexpr int kMaxWalkDepth = 1000;

// A regular file of the tree.
struct walked_file {
  std::uint32_t directory;  // its directory's index in the walk's source_directories
  const std::string& name;  // below the source directory, components joined by backslashes
  const std::string& path;  // on disk, for messages
  const node_info& info;    // as the listing gave it
};

// What the walk finds. Messages name the path on disk and the reason, and
// carry no program name or "warning:": the visitor prints them its way.
class walk_visitor {
 public:
  virtual ~walk_visitor() = default;
  // A regular file of the tree. Returns false once the outcome is known (a
  // full table, say): then the walk stops.
  virtual bool file(const walked_file& file) = 0;
  // An entry left out that leaves the tree whole: a FIFO or device, a link
  // back into the walk, the archive itself.
  virtual void warning(const std::string& message) = 0;
  // What makes the tree impossible to archive as a whole. The walk goes on
  // past it, so that one run shows all of them, but for its bound on
  // directories: there it stops.
  virtual void problem(const std::string& message) = 0;
  // The same where a call of the system failed with error `number`; the
  // default tells `message` alone.
  virtual void problem_with(const std::string& message, int number) {
    static_cast<void>(number);
    problem(message);
  }
};

// Walks the directory at `source`, recording each directory it enters in
// `directories`, and reports what it finds to `visitor`. The entry
// `excluded`, when not null, and every link that leads to it are left out
// with a warning. Returns false when the walk stopped at its bound on
// directories, the rest of the tree not walked: what it did not find may
// still be there.
bool walk_tree(source_directories& directories, const std::string& source,
               const excluded_entry* excluded, walk_visitor& visitor);

}  // namespace dovavure

#endif  // DOVAVURE_LIB_WALK_WALKER_H_
