// One io_uring ring, set up once and entered in steps: every entry of a step
// prepared, submitted and waited for (see run_uring_step).
#ifndef DOVAVURE_PLATFORM_URING_POSIX_H_
#define DOVAVURE_PLATFORM_URING_POSIX_H_

#ifdef DOVAVURE_HAVE_LIBURING

#include <liburing.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>

namespace dovavure {

class uring {
 public:
  // Null without liburing, where the kernel or a seccomp profile refuses
  // io_uring, or where the kernel lacks one of `ops` (IORING_OP_* values).
  static std::unique_ptr<uring> make(unsigned entries, std::initializer_list<int> ops);
  ~uring();
  uring(const uring&) = delete;
  uring& operator=(const uring&) = delete;

  // The next submission entry, its user data `slot`; at most `entries`
  // between two steps.
  io_uring_sqe* sqe(std::uint64_t slot);
  // Submits the `count` entries prepared since the last step and waits for
  // all of them; results[slot] as run_uring_step gives them (kNotRun for an
  // entry that a broken ring never ran).
  void step(std::size_t count, int* results, std::size_t slots);
  // True once entering the ring failed for good: it is not used again.
  bool broken() const { return broken_; }
  io_uring* raw() { return &ring_; }

 private:
  uring() = default;

  io_uring ring_;
  bool live_ = false;  // set up: exited on destruction
  bool broken_ = false;
};

}  // namespace dovavure

#endif  // DOVAVURE_HAVE_LIBURING

#endif  // DOVAVURE_PLATFORM_URING_POSIX_H_
