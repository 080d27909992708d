#include "platform/posix/shared_mappings.h"

#include <dirent.h>
#include <fcntl.h>
#ifdef __linux__
#include <sys/ioctl.h>
#endif
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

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

#ifdef __linux__
// The kernel's query of a process's mappings through its maps file (Linux
// 6.11 on), as <linux/fs.h> declares it there; older headers lack it.
struct procmap_query {
  std::uint64_t size;
  std::uint64_t query_flags;
  std::uint64_t query_addr;
  std::uint64_t vma_start;
  std::uint64_t vma_end;
  std::uint64_t vma_flags;
  std::uint64_t vma_page_size;
  std::uint64_t vma_offset;
  std::uint64_t inode;
  std::uint32_t dev_major;
  std::uint32_t dev_minor;
  std::uint32_t vma_name_size;
  std::uint32_t build_id_size;
  std::uint64_t vma_name_addr;
  std::uint64_t build_id_addr;
};
static_assert(sizeof(procmap_query) == 104, "the kernel's layout");
constexpr unsigned long kProcmapQuery = _IOWR('f', 17, procmap_query);
constexpr std::uint64_t kQueryWritable = 0x02;
constexpr std::uint64_t kQueryShared = 0x08;
constexpr std::uint64_t kQueryCoveringOrNext = 0x10;
constexpr std::uint64_t kQueryFileBacked = 0x20;

// Asks the kernel for the shared writable file mappings of the process
// whose maps file is `fd`, one call a mapping found, with no text made:
// a few calls a process, where the text of its maps costs one line a
// mapping. False when the kernel does not answer such a query.
bool query_mappings(int fd, std::vector<node_id>* files) {
  for (std::uint64_t from = 0;;) {
    procmap_query q;
    std::memset(&q, 0, sizeof q);
    q.size = sizeof q;
    q.query_flags = kQueryCoveringOrNext | kQueryFileBacked | kQueryWritable | kQueryShared;
    q.query_addr = from;
    if (ioctl(fd, kProcmapQuery, &q) != 0) {
      // ENOENT: no mapping from there on; ESRCH: the process ended.
      return errno == ENOENT || errno == ESRCH || from != 0;
    }
    if (q.inode != 0) files->push_back(node_id{makedev(q.dev_major, q.dev_minor), q.inode});
    if (q.vma_end <= from) return true;
    from = q.vma_end;
  }
}
#endif

// Takes every shared writable file mapping from the text of the maps file
// `fd`, through `buffer` of `size` bytes.
void read_mappings(int fd, char* buffer, std::size_t size, std::vector<node_id>* files) {
  std::size_t held = 0;  // bytes of a line not yet ended, at the buffer's start
  for (;;) {
    const ssize_t n = read(fd, buffer + held, size - held);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const std::string_view text(buffer, held + static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos;
         start = end + 1) {
      node_id id;
      if (shared_mapping_in(text.substr(start, end - start), &id)) files->push_back(id);
    }
    held = text.size() - start;
    // No line of maps comes near the buffer's size (a path is at most
    // PATH_MAX): a text that does is not maps as this reads it.
    if (held == size) return;
    std::memmove(buffer, buffer + start, held);
  }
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

void find_shared_mappings_in_proc(shared_mappings* found, bool query) {
  found->files.clear();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  constexpr std::size_t kBufferSize = 64 << 10;
  std::unique_ptr<char[]> buffer;
  while (const struct dirent* ent = readdir(proc)) {
    const char* pid = ent->d_name;
    if (pid[0] < '0' || pid[0] > '9') continue;
    char path[sizeof ent->d_name + 8];
    std::snprintf(path, sizeof path, "%s/maps", pid);
    // A process that ends, or whose maps this one may not read, is passed.
    const int fd = openat(dirfd(proc), path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
#ifdef __linux__
    // A kernel that does not answer the query for one process answers it
    // for none: the text is read from then on.
    if (query && !query_mappings(fd, &found->files)) query = false;
#else
    query = false;
#endif
    if (!query) {
      if (!buffer) buffer.reset(new char[kBufferSize]);
      read_mappings(fd, buffer.get(), kBufferSize, &found->files);
    }
    close(fd);
  }
  closedir(proc);
  std::sort(found->files.begin(), found->files.end());
  found->files.erase(std::unique(found->files.begin(), found->files.end()), found->files.end());
}

}  // namespace dovavure
