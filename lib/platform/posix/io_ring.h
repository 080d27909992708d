// The copy's batch calls through Linux's io_uring: the opens of a batch are
// one submission, its reads another and its closes a third, one system call
// each for up to kFiles files, served by the kernel side by side. The POSIX
// file system uses it where the kernel allows it, and makes one call at a
// time where it does not, or once the ring breaks.
#ifndef DOVAVURE_LIB_PLATFORM_POSIX_IO_RING_H_
#define DOVAVURE_LIB_PLATFORM_POSIX_IO_RING_H_

#include <cstddef>
#include <memory>

#include "platform/file_system.h"

namespace dovavure {

class io_ring {
 public:
  static constexpr std::size_t kFiles = 256;

  // Null where the program was built without liburing, where the system
  // refuses io_uring (an old kernel, or a seccomp profile that forbids it),
  // or where it lacks an operation that the batches need.
  static std::unique_ptr<io_ring> make();
  virtual ~io_ring() = default;

  // See file_system::open_files, read_files and close_files: up to kFiles
  // files each. open_files leaves the files unmeasured; read_files reads a
  // measured file, and any that the ring could not reach, through `fs`.
  virtual std::size_t open_files(batch_file* batch, std::size_t count) = 0;
  virtual void read_files(file_system& fs, batch_file* batch, std::size_t count) = 0;
  virtual void close_files(const batch_file* batch, std::size_t count) = 0;

  // True once io_uring_enter has failed in a way that is not transient:
  // the ring is not entered again, and the calls go one at a time.
  virtual bool broken() const = 0;
};

}  // namespace dovavure

#endif  // DOVAVURE_LIB_PLATFORM_POSIX_IO_RING_H_
