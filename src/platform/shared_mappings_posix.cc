#include "platform/shared_mappings_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace dovavure {

namespace {

// Takes the field that starts `*rest`, up to the next space (or the end),
// and the spaces after it.
std::string_view next_field(std::string_view* rest) {
  const std::size_t end = std::min(rest->find(' '), rest->size());
  const std::string_view field = rest->substr(0, end);
  const std::size_t next = rest->find_first_not_of(' ', end);
  *rest = next == std::string_view::npos ? std::string_view() : rest->substr(next);
  return field;
}

// The whole of `text` as a number in `base` (16 or 10); false when it is
// empty, holds anything else or overflows 64 bits.
bool parse_number(std::string_view text, unsigned base, std::uint64_t* value) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return false;
    }
    if (v > (UINT64_MAX - digit) / base) return false;
    v = v * base + digit;
  }
  *value = v;
  return true;
}

}  // namespace

bool shared_mapping_in(std::string_view line, node_id* file) {
  std::string_view rest = line;
  const std::string_view range = next_field(&rest);
  const std::string_view perms = next_field(&rest);
  const std::string_view offset = next_field(&rest);
  const std::string_view device = next_field(&rest);
  const std::string_view inode = next_field(&rest);
  std::uint64_t number;
  if (range.find('-') == std::string_view::npos || perms.size() != 4 ||
      !parse_number(offset, 16, &number)) {
    return false;
  }
  if (perms[1] != 'w' || perms[3] != 's') return false;
  const std::size_t colon = device.find(':');
  std::uint64_t major, minor, index;
  if (colon == std::string_view::npos || !parse_number(device.substr(0, colon), 16, &major) ||
      !parse_number(device.substr(colon + 1), 16, &minor) || !parse_number(inode, 10, &index) ||
      major > 0xFFFFFFFF || minor > 0xFFFFFFFF) {
    return false;
  }
  if (index == 0) return false;  // anonymous: no file of a tree
  file->device = static_cast<std::uint64_t>(
      makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor)));
  file->index = index;
  return true;
}

void find_shared_mappings_in_proc(shared_mappings* found) {
  found->files.clear();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  constexpr std::size_t kBufferSize = 64 << 10;
  const std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  while (const struct dirent* ent = readdir(proc)) {
    const char* pid = ent->d_name;
    if (pid[0] < '0' || pid[0] > '9') continue;
    char path[sizeof ent->d_name + 8];
    std::snprintf(path, sizeof path, "%s/maps", pid);
    // A process that ends, or whose maps this one may not read, is passed.
    const int fd = openat(dirfd(proc), path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::size_t held = 0;  // bytes of a line not yet ended, at the buffer's start
    for (;;) {
      const ssize_t n = read(fd, buffer.get() + held, kBufferSize - held);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const std::string_view text(buffer.get(), held + static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos;
           start = end + 1) {
        node_id id;
        if (shared_mapping_in(text.substr(start, end - start), &id)) found->files.push_back(id);
      }
      held = text.size() - start;
      // No line of maps comes near the buffer's size (a path is at most
      // PATH_MAX): a text that does is not maps as this reads it.
      if (held == kBufferSize) break;
      std::memmove(buffer.get(), buffer.get() + start, held);
    }
    close(fd);
  }
  closedir(proc);
  std::sort(found->files.begin(), found->files.end());
  found->files.erase(std::unique(found->files.begin(), found->files.end()), found->files.end());
}

}  // namespace dovavure
