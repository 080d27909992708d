// The descriptors that a process may hold open at once.
#ifndef DOVAVURE_PLATFORM_DESCRIPTORS_POSIX_H_
#define DOVAVURE_PLATFORM_DESCRIPTORS_POSIX_H_

#include <sys/resource.h>

namespace dovavure {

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

#endif  // DOVAVURE_PLATFORM_DESCRIPTORS_POSIX_H_
