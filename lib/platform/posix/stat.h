// What a POSIX stat says of a node, in the platform layer's terms: the one
// mapping from a file's mode to its kind.
#ifndef DOVAVURE_LIB_PLATFORM_POSIX_STAT_H_
#define DOVAVURE_LIB_PLATFORM_POSIX_STAT_H_

#include <sys/stat.h>

#include "platform/file_system.h"

namespace dovavure {

inline node_info info_from_stat(const struct stat& st) {
  node_info info;
  info.kind = S_ISREG(st.st_mode)   ? node_kind::regular
              : S_ISDIR(st.st_mode) ? node_kind::directory
                                    : node_kind::other;
  info.id.device = static_cast<std::uint64_t>(st.st_dev);
  info.id.index = static_cast<std::uint64_t>(st.st_ino);
  info.size = static_cast<std::int64_t>(st.st_size);
  return info;
}

}  // namespace dovavure

#endif  // DOVAVURE_LIB_PLATFORM_POSIX_STAT_H_
