/*
 * Follows the path's own symbolic links one by one, each checked with fstatat without following
 * and read with readlinkat, until the entry is not a link or is absent. It then splits the final
 * path into a parent and a last name, and identifies the parent by device and inode. Failures come
 * back as text, and as an errno number where one applies and `number` is given.
 */
#include "platform/posix/link_end.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dovavure {

namespace {

// As many links as the system itself follows in one path.
constexpr int kMaxLinks = 40;

// Returns false so that callers can return its result directly; the number is stored only when
// asked for.
bool fail(int err, std::string* error, int* number) {
  *error = std::strerror(err);
  if (number != nullptr) *number = err;
  return false;
}

}  // namespace

bool find_link_end(int dir, const std::string& path, entry_place* end, std::string* error,
                   int* number) {
  std::string current = path;
  struct stat st;
  for (int links = 0;; ++links) {
    if (fstatat(dir, current.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      break;  // the end: an entry that is no link, or none (yet)
    }
    // `links` counts the links already followed, so a 41st link on the chain fails with ELOOP.
    if (links == kMaxLinks) return fail(ELOOP, error, number);
    // One byte more than lstat reported: a read that fills the buffer means the link grew between
    // the two calls.
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t length = readlinkat(dir, current.c_str(), &target[0], target.size());
    if (length < 0) return fail(errno, error, number);
    if (static_cast<std::size_t>(length) >= target.size()) {
      *error = "the link changed while it was read";
      return false;
    }
    target.resize(static_cast<std::size_t>(length));
    // A relative target is relative to the directory that holds the link.
    const std::size_t slash = current.find_last_of('/');
    // Example: "a/b" leading to "c" becomes "a/c"; "/x" stands as it is.
    current = target[0] == '/' || slash == std::string::npos
                  ? target
                  : current.substr(0, slash + 1) + target;
  }
  const std::size_t slash = current.find_last_of('/');
  end->name = slash == std::string::npos ? current : current.substr(slash + 1);
  if (end->name.empty() || end->name == "." || end->name == "..") {
    *error = "it names a directory";
    return false;
  }
  // Example: "/f" gives "/", "f" gives ".", and "d/f" gives "d".
  const std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : current.substr(0, slash);
  // This call follows links, so a parent that is a link to a directory yields that directory's
  // identity.
  if (fstatat(dir, parent.c_str(), &st, 0) != 0) return fail(errno, error, number);
  if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR, error, number);
  end->device = static_cast<std::uint64_t>(st.st_dev);
  end->index = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

}  // namespace dovavure
