// The descriptors that a process may hold open at once.
#ifndef DOVAVURE_LIB_PLATFORM_POSIX_DESCRIPTORS_H_
#define DOVAVURE_LIB_PLATFORM_POSIX_DESCRIPTORS_H_

#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace dovavure {

// How a run shares the descriptors that it may hold between the directories
// it keeps open and the files of a batch, each open at once.
struct descriptor_budget {
  std::size_t directories;
  std::size_t batch;
};

// The share for a process that may hold `limit` descriptors, `reserved` of
// them for what it always holds (the standard streams, the archive, a ring,
// a directory being opened, a file written on its own): a quarter of the
// rest for a batch, at most `most_batch`, and half of what then remains for
// the directories, at most `most_directories`; at least one of each, so
// that a run goes on, one file and one directory at a time, however low
// the limit.
constexpr descriptor_budget share_descriptors(std::size_t limit, std::size_t reserved,
                                              std::size_t most_batch,
                                              std::size_t most_directories) {
  const std::size_t spare = limit > reserved ? limit - reserved : 0;
  const std::size_t batch = std::min(most_batch, std::max<std::size_t>(1, spare / 4));
  const std::size_t rest = spare > batch ? spare - batch : 0;
  return {std::min(most_directories, std::max<std::size_t>(1, rest / 2)), batch};
}

// The soft limit of open descriptors; `unlimited` where there is none or it
// cannot be read.
inline std::size_t descriptor_limit(std::size_t unlimited) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return unlimited;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// The share of the descriptors that this process may hold now, for
// dovavure's copy and karv's extraction alike: a batch of files opened at
// once (at most 256, the batch of their rings) and the directories held
// open, beside what either always holds: the standard streams (3), the
// archive, the ring, the directory of the tree (the output directory, or
// the listing of a source directory), a directory being opened below one
// held, and one to spare.
inline descriptor_budget process_descriptors() {
  constexpr std::size_t kReserved = 3 + 1 + 1 + 1 + 1 + 1;
  constexpr std::size_t kMostBatch = 256;
  constexpr std::size_t kMostDirectories = 65536;
  return share_descriptors(descriptor_limit(SIZE_MAX), kReserved, kMostBatch, kMostDirectories);
}

// Raises the soft limit of open descriptors, often 1,024, to the hard one,
// so that a program that keeps a handle on each directory of a tree can do
// so on trees of thousands of directories. Nothing changes where it fails.
inline void raise_descriptor_limit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace dovavure

#endif  // DOVAVURE_LIB_PLATFORM_POSIX_DESCRIPTORS_H_
