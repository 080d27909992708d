// karv's on-disk names on POSIX systems: the stored bytes.
#include "karv/karv_files.h"

namespace karv {

std::string disk_name(const std::string& stored) { return stored; }

}  // namespace karv
