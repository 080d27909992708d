// Where a path leads once its symbolic links are followed to their end, as
// opening it for writing would: shared by dovavure, which leaves out of the
// archive every link that leads to the archive's own directory entry, and
// karv verify, which judges a tree as dovavure does.
#ifndef DOVAVURE_LIB_PLATFORM_POSIX_LINK_END_H_
#define DOVAVURE_LIB_PLATFORM_POSIX_LINK_END_H_

#include <cstdint>
#include <string>

namespace dovavure {

// A directory entry: the directory that holds it (device and inode) and its
// name there.
struct entry_place {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  std::string name;
  bool operator==(const entry_place& o) const {
    return device == o.device && index == o.index && name == o.name;
  }
};

// The directory entry that `path`, relative to the directory `dir`
// (AT_FDCWD: the working directory), names once each symbolic link on the
// way is followed, link after link, to an entry that is not a link or does
// not exist (yet): the entry that writing the path would create or
// replace. Links inside the path's directories are followed by the system.
// False when the links loop or cannot be read, or when the path ends in no
// name (a trailing slash, "." or "..").
bool find_link_end(int dir, const std::string& path, entry_place* end, std::string* error,
                   int* number = nullptr);

}  // namespace dovavure

#endif  // DOVAVURE_LIB_PLATFORM_POSIX_LINK_END_H_
