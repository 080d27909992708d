// karv's listing of a tree on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "karv/karv_files.h"
#include "platform/link_end_posix.h"
#include "platform/stat_posix.h"

namespace karv {

namespace {

// Turns the current errno into the reason and returns false, so it must run before any other call
// that can change errno; the paths below that close the descriptor first save errno in err for
// that reason.
bool fail(std::string* error) {
  *error = std::strerror(errno);
  return false;
}

// The kind and identity of the node that `st` describes.
void describe_stat(const struct stat& st, dir_node* node) {
  // Any kind the platform layer reports other than regular or directory, such as a device or a
  // pipe, becomes other, which the tree walk skips without complaint.
  const dovavure::node_info info = dovavure::info_from_stat(st);
  node->kind = info.kind == dovavure::node_kind::regular     ? node_kind::regular
               : info.kind == dovavure::node_kind::directory ? node_kind::directory
                                                             : node_kind::other;
  node->device = info.id.device;
  node->index = info.id.index;
}

}  // namespace

bool list_directory(const std::string& path, std::vector<dir_node>* items, dir_node* self,
                    std::string* error) {
  items->clear();
  // O_DIRECTORY makes a path to a plain file fail here with "Not a directory"; O_CLOEXEC keeps the
  // descriptor from child processes.
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(error);
  struct stat st;
  // The identity is taken from the descriptor being listed, so it describes the very directory
  // whose entries follow.
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    *error = std::strerror(err);
    return false;
  }
  self->kind = node_kind::directory;
  self->device = static_cast<std::uint64_t>(st.st_dev);
  self->index = static_cast<std::uint64_t>(st.st_ino);
  // On success fdopendir owns fd and closedir closes it; on failure fd is still ours, hence the
  // close.
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    const int err = errno;
    close(fd);
    *error = std::strerror(err);
    return false;
  }
  bool ok = true;
  for (;;) {
    // Readdir returns null both at the end and on error; clearing errno first tells the two apart.
    errno = 0;
    const struct dirent* ent = readdir(listing);
    if (ent == nullptr) {
      // Entries read before the error stay in items, but the call still fails.
      if (errno != 0) ok = fail(error);
      break;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    dir_node item;
    item.name = ent->d_name;
    item.stored = item.name;
    // Flags 0 follow symbolic links, so a link to a directory is listed as a directory; a dangling
    // link keeps kind unreadable and records why.
    if (fstatat(fd, ent->d_name, &st, 0) == 0) {
      describe_stat(st, &item);
    } else {
      item.error = std::strerror(errno);
    }
    items->push_back(std::move(item));
  }
  closedir(listing);
  return ok;
}

bool describe_path(const std::string& path, dir_node* node, std::string* error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return fail(error);
  describe_stat(st, node);
  return true;
}

std::string disk_name(const std::string& stored) { return stored; }

bool describe_standard_input(dir_node* node) {
  struct stat st;
  if (fstat(0, &st) != 0) return false;
  describe_stat(st, node);
  return true;
}

// Follows each path's chain of links to the directory entry it ends at; only the same final entry
// counts, so a hard link gives false, as does any failure to resolve.
bool is_archive_entry(const std::string& path, const std::string& archive) {
  dovavure::entry_place entry, archive_entry;
  std::string error;
  return dovavure::find_link_end(AT_FDCWD, path, &entry, &error) &&
         dovavure::find_link_end(AT_FDCWD, archive, &archive_entry, &error) &&
         entry == archive_entry;
}

}  // namespace karv
