// karv mount: archives shown as one read-only file system, through FUSE.
#ifndef DOVAVURE_PROGRAMS_KARV_KARV_MOUNT_H_
#define DOVAVURE_PROGRAMS_KARV_KARV_MOUNT_H_

#include <cstdio>
#include <string>
#include <vector>

namespace karv {

// Runs `karv mount [-f] MOUNTPOINT ARCHIVE...`; `args` are the words after
// "mount". Returns the exit status: 0 once the file system was mounted and
// has been unmounted again (or, without -f, once it is mounted and served
// in the background), 1 after a failure, 2 for a command line that is not
// understood. Where FUSE is missing, or karv was built without it, it says
// so and returns 1.
int mount(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace karv

#endif  // DOVAVURE_PROGRAMS_KARV_KARV_MOUNT_H_
