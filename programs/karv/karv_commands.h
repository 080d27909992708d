// The commands of karv over an archive, each returning the exit status.
#ifndef DOVAVURE_PROGRAMS_KARV_KARV_COMMANDS_H_
#define DOVAVURE_PROGRAMS_KARV_KARV_COMMANDS_H_

#include <string>
#include <vector>

#include "karv/karv_console.h"
#include "platform/file_system.h"
#include "walk/walker.h"

namespace karv {

enum class list_format { sizes, long_format, names_only };

// Every entry in table order, then the count and total size.
int list(console& io, const std::string& path, list_format format);
// The entry of `name`: hash, offset, size, name.
int find(console& io, const std::string& path, const std::string& name);
// The bytes of `name` on standard output.
int cat(console& io, const std::string& path, const std::string& name);

struct extract_options {
  bool verbose = false;   // name each file written, then the count
  bool keep = false;      // keep files that exist
  bool progress = false;  // show how far it has come (on a terminal, without -v)
};

// Every file, or those `names` select, written below `directory`.
int extract(console& io, const std::string& path, const std::string& directory,
            const std::vector<std::string>& names, const extract_options& options);

struct pack_options {
  bool quiet = false;                      // nothing on standard output
  bool terminal = false;                   // standard output is a terminal: a display
  const std::string* depfile = nullptr;    // where to write the depfile, if anywhere
  dovavure::file_system* files = nullptr;  // the files it reads and writes, the system's if null
};

// The archive of `directory` at `archive`, as dovavure writes it.
int pack(console& io, const std::string& archive, const std::string& directory,
         const pack_options& options);

// The depfile of `target` made of `prerequisites`, in the rule syntax that
// Make and Ninja read, each path escaped; false, with the reason, for a
// path that no depfile can name.
bool depfile_text(const std::string& target, const std::vector<std::string>& prerequisites,
                  std::string* text, std::string* error);

// The archive's structure, and with `directory`, that it holds exactly the
// directory's files, byte for byte.
int verify(console& io, const std::string& arg, const std::string* directory);

// Compares `archive`, named `label` in messages, with the tree at
// `directory` that `fs` holds, walked as dovavure walks it: `excluded`, the
// archive's own entry, and the file that is `input`, the archive read from
// standard input, are left out where they are not null. Reports each
// difference, and each problem that keeps dovavure from archiving the tree,
// and returns how many there were. A tree too large to be walked whole (see
// walk_tree) is not compared at all: that is reported, counted among the
// problems, and `*whole`, when given, is set to false.
int compare_with_tree(console& io, const core::reader& archive, const std::string& label,
                      const std::string& directory, dovavure::file_system& fs,
                      const dovavure::excluded_entry* excluded, const dovavure::node_id* input,
                      bool* whole = nullptr);

}  // namespace karv

#endif  // DOVAVURE_PROGRAMS_KARV_KARV_COMMANDS_H_
