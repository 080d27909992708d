// One io_uring ring, as dovavure's copy and karv's extraction use it: set
// up once, its entries prepared by the caller and then submitted and
// waited for in steps, so that nothing is left in flight between calls.
#ifndef DOVAVURE_LIB_PLATFORM_POSIX_URING_H_
#define DOVAVURE_LIB_PLATFORM_POSIX_URING_H_

#ifdef DOVAVURE_HAVE_LIBURING

#include <liburing.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>

namespace dovavure {

// A result that no operation gives: the entry was never submitted.
constexpr int kNotRun = INT_MIN;

class uring {
 public:
  // Null where the kernel or a seccomp profile refuses io_uring
  // (io_uring_queue_init fails), or where the kernel lacks one of `ops`
  // (IORING_OP_* values).
  static std::unique_ptr<uring> make(unsigned entries, std::initializer_list<int> ops);
  ~uring();
  uring(const uring&) = delete;
  uring& operator=(const uring&) = delete;

  // The next submission entry of the step being prepared; its result goes
  // to results[slot] of the step. Once broken (or in a child process that
  // inherited the ring), an entry of its own that nothing submits.
  io_uring_sqe* sqe(std::uint64_t slot);

  // Submits the `count` entries prepared since the last step and waits for
  // all of them; each result lands in `results` at its entry's slot (below
  // `slots`, which all start as kNotRun). The kernel documents errors of
  // io_uring_enter that say "not now" (EINTR, EAGAIN, EBUSY): the call is
  // made again, the entries not yet taken with it. Any other error, or one
  // of those that persists, means that the ring cannot go on: it is broken,
  // what was submitted is waited for, and the entries never submitted keep
  // kNotRun, for the caller to do one call at a time (but where even the
  // wait fails with entries out: then each entry left fails with EIO).
  // Entries never submitted would go with the next submission, so a broken
  // ring submits nothing more: its steps leave every slot kNotRun.
  void step(std::size_t count, int* results, std::size_t slots);

  // True once entering the ring has failed in a way that is not transient,
  // and in a child process that inherited it, once it takes a step.
  bool broken() const { return broken_; }

  io_uring* raw() { return &ring_; }

 private:
  uring() = default;

  io_uring ring_;
  bool live_ = false;     // set up: taken down with the object
  pid_t owner_ = 0;       // the process that set it up
  bool checked_ = false;  // the process was checked in the step being prepared
  bool broken_ = false;
  io_uring_sqe scratch_;  // where a broken ring's entries are prepared
};

}  // namespace dovavure

#endif  // DOVAVURE_HAVE_LIBURING

#endif  // DOVAVURE_LIB_PLATFORM_POSIX_URING_H_
