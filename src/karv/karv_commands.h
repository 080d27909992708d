// The commands of karv over an archive, each returning the exit status.
#ifndef DOVAVURE_KARV_KARV_COMMANDS_H_
#define DOVAVURE_KARV_KARV_COMMANDS_H_

#include <string>
#include <vector>

#include "karv/karv_console.h"

namespace karv {

enum class list_format { sizes, long_format, names_only };

// Every entry in table order, then the count and total size.
int list(console& io, const std::string& path, list_format format);
// The entry of `name`: hash, offset, size, name.
int find(console& io, const std::string& path, const std::string& name);
// The bytes of `name` on standard output.
int cat(console& io, const std::string& path, const std::string& name);

struct extract_options {
  bool verbose = false;  // name each file written, then the count
  bool keep = false;     // keep files that exist
};

// Every file, or those `names` select, written below `directory`.
int extract(console& io, const std::string& path, const std::string& directory,
            const std::vector<std::string>& names, const extract_options& options);

// The archive's structure, and with `directory`, that it holds exactly the
// directory's files, byte for byte.
int verify(console& io, const std::string& arg, const std::string* directory);

}  // namespace karv

#endif  // DOVAVURE_KARV_KARV_COMMANDS_H_
