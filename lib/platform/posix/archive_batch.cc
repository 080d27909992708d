// Batches of reads of an archive file on POSIX systems: through io_uring on
// Linux, one pread at a time elsewhere. An object of its own, which only
// karv_read_many needs.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/archive_input.h"
#include "platform/posix/uring.h"

namespace dovavure {

#ifdef DOVAVURE_HAVE_LIBURING

namespace {

// Reads a step submits: a step of 256 small reads costs about what one
// read does in system calls, and the ring takes 24 KiB.
constexpr std::size_t kStep = 256;
// The most that one read is asked for: io_uring's length is 32 bits, and
// an entry is shorter than 2 GiB anyway.
constexpr std::size_t kLargestRead = std::size_t{1} << 30;

}  // namespace

class read_queue {
 public:
  std::unique_ptr<uring> ring;
  bool tried = false;  // the ring was asked for: null means refused
  pid_t owner = 0;     // the process that asked for it
  int results[kStep];
};

namespace {

void free_read_queue(read_queue* queue) { delete queue; }

}  // namespace

bool read_archive_batch(archive_file file, archive_read* reads, std::size_t count,
                        read_queue_ptr* queue, bool batched) {
  if (!batched || count == 0) {
    read_archive_each(file, reads, count);
    return false;
  }
  if (*queue == nullptr) *queue = read_queue_ptr(new read_queue, read_queue_free{free_read_queue});
  read_queue& q = **queue;
  // A child process that inherited the queue shares its ring's memory with
  // its parent: it lets its view of that ring go, untouched, and asks for
  // one of its own.
  const pid_t self = getpid();
  if (q.tried && q.owner != self) {
    q.ring.reset();
    q.tried = false;
  }
  if (!q.tried) {
    q.tried = true;
    q.owner = self;
    q.ring = uring::make(kStep, {IORING_OP_READ});
  }
  if (q.ring == nullptr || q.ring->broken()) {
    read_archive_each(file, reads, count);
    return false;
  }
  const int fd = static_cast<int>(file);
  for (std::size_t start = 0; start < count; start += kStep) {
    const std::size_t n = std::min(kStep, count - start);
    archive_read* step = reads + start;
    for (std::size_t k = 0; k < n; ++k) {
      io_uring_prep_read(q.ring->sqe(k), fd, step[k].buffer,
                         static_cast<unsigned>(std::min(step[k].count, kLargestRead)),
                         static_cast<std::uint64_t>(step[k].position));
    }
    q.ring->step(n, q.results, n);
    for (std::size_t k = 0; k < n; ++k) {
      archive_read& r = step[k];
      const int result = q.results[k];
      r.got = 0;
      r.error = 0;
      if (result == kNotRun || result == -EINTR || result == -EAGAIN) {
        // Never run (a broken ring), or refused for now: read here.
        read_archive_each(file, &r, 1);
      } else if (result < 0) {
        r.error = -result;
      } else if (static_cast<std::size_t>(result) < r.count && result > 0) {
        // Short, which a regular file is only at its end: read on to it,
        // as read_archive_file does.
        archive_read rest = r;
        rest.position += result;
        rest.buffer = static_cast<char*>(r.buffer) + result;
        rest.count -= static_cast<std::size_t>(result);
        read_archive_each(file, &rest, 1);
        r.error = rest.error;
        r.got = rest.error == 0 ? static_cast<std::size_t>(result) + rest.got : 0;
      } else {
        r.got = static_cast<std::size_t>(result);
      }
    }
  }
  return true;
}

#else

class read_queue {};

bool read_archive_batch(archive_file file, archive_read* reads, std::size_t count,
                        read_queue_ptr* /*queue*/, bool /*batched*/) {
  read_archive_each(file, reads, count);
  return false;
}

#endif

}  // namespace dovavure
