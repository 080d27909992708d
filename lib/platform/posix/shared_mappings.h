// The files that processes hold mapped shared, as Linux lists every
// process's mappings in /proc/PID/maps.
#ifndef DOVAVURE_LIB_PLATFORM_POSIX_SHARED_MAPPINGS_H_
#define DOVAVURE_LIB_PLATFORM_POSIX_SHARED_MAPPINGS_H_

#include <string_view>

#include "platform/file_system.h"

namespace dovavure {

// Whether the line `line` of a maps file (without its newline) is a shared
// writable mapping of a file, and then which: "start-end perms offset
// major:minor inode [path]", the device in hexadecimal, the mapping
// writable where the second letter of perms is 'w' and shared where the
// fourth is 's'. False for private, read-only and anonymous (inode 0)
// mappings, and for a line that is not of that form.
bool shared_mapping_in(std::string_view line, node_id* file);

// One pass over /proc/*/maps: every file that a process whose maps may be
// read holds mapped shared and writable. None where /proc cannot be listed.
// Where `query`, the kernel is asked for those mappings alone where it can
// be (Linux 6.11 on); otherwise the text of every mapping is read.
void find_shared_mappings_in_proc(shared_mappings* found, bool query = true);

}  // namespace dovavure

#endif  // DOVAVURE_LIB_PLATFORM_POSIX_SHARED_MAPPINGS_H_
