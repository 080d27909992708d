// One step of batched calls through io_uring, as dovavure's copy and karv's
// extraction make them: every entry prepared, submitted and waited for.
#ifndef DOVAVURE_PLATFORM_URING_STEP_POSIX_H_
#define DOVAVURE_PLATFORM_URING_STEP_POSIX_H_

#ifdef DOVAVURE_HAVE_LIBURING

#include <liburing.h>

#include <cerrno>
#include <climits>
#include <cstddef>

namespace dovavure {

// A result that no operation gives: the entry was never submitted.
constexpr int kNotRun = INT_MIN;

// Submits the `count` entries prepared on `ring`, and waits for all of
// them; each result lands in `results` at the entry's user data (below
// `slots`, which all start as kNotRun). The kernel documents errors of
// io_uring_enter that say "not now" (EINTR, EAGAIN, EBUSY): the call is
// made again, the entries not yet taken with it. Any other error, or one of
// those that persists, means that the ring cannot go on: `*broken` is set,
// what was submitted is waited for, and the entries never submitted keep
// kNotRun, for the caller to do one call at a time (but where even the
// wait fails with entries out: then each entry left fails with EIO).
// Entries never submitted would go with the next submission, so a broken
// ring is not used again: nothing is submitted while `*broken`.
inline void run_uring_step(io_uring* ring, std::size_t count, int* results, std::size_t slots,
                           bool* broken) {
  constexpr int kMaxRefusals = 1000;  // transient errors in a row
  for (std::size_t i = 0; i < slots; ++i) results[i] = kNotRun;
  std::size_t done = 0;
  std::size_t submitted = 0;  // the kernel takes the entries in order
  int refused = 0;
  while (done < (*broken ? submitted : count)) {
    int result = 0;
    if (*broken) {
      io_uring_cqe* cqe = nullptr;
      result = io_uring_wait_cqe_nr(ring, &cqe, static_cast<unsigned>(submitted - done));
      if (result > 0) result = 0;
    } else {
      result = io_uring_submit_and_wait(ring, static_cast<unsigned>(count - done));
    }
    if (result >= 0) {
      if (!*broken) submitted += static_cast<std::size_t>(result);
      refused = 0;
    } else if ((result == -EINTR || result == -EAGAIN || result == -EBUSY) &&
               ++refused < kMaxRefusals) {
      // Made again below, once the completions are taken (EBUSY: the
      // completion queue is full).
    } else if (!*broken) {
      *broken = true;
      refused = 0;
    } else {
      // Not even waiting works: what is still out is lost, and fails. The
      // entries still kNotRun are those never submitted and those lost
      // (the user data need not follow the order of submission): where any
      // was submitted, all of them fail, as one of them may have run.
      if (submitted > done) {
        for (std::size_t i = 0; i < slots; ++i) {
          if (results[i] == kNotRun) results[i] = -EIO;
        }
      }
      break;
    }
    io_uring_cqe* cqe = nullptr;
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_for_each_cqe(ring, head, cqe) {
      results[io_uring_cqe_get_data64(cqe)] = cqe->res;
      ++seen;
    }
    io_uring_cq_advance(ring, seen);
    done += seen;
  }
}

}  // namespace dovavure

#endif  // DOVAVURE_HAVE_LIBURING

#endif  // DOVAVURE_PLATFORM_URING_STEP_POSIX_H_
