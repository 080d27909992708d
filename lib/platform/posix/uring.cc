#include "platform/posix/uring.h"

#ifdef DOVAVURE_HAVE_LIBURING

#include <unistd.h>

#include <cerrno>

namespace dovavure {

std::unique_ptr<uring> uring::make(unsigned entries, std::initializer_list<int> ops) {
  std::unique_ptr<uring> r(new uring);
  if (io_uring_queue_init(entries, &r->ring_, 0) != 0) return nullptr;
  r->live_ = true;
  r->owner_ = getpid();
  io_uring_probe* probe = io_uring_get_probe_ring(&r->ring_);
  bool supported = probe != nullptr;
  for (const int op : ops) supported = supported && io_uring_opcode_supported(probe, op);
  if (probe != nullptr) io_uring_free_probe(probe);
  if (!supported) return nullptr;
  return r;
}

uring::~uring() {
  if (live_) io_uring_queue_exit(&ring_);
}

io_uring_sqe* uring::sqe(std::uint64_t slot) {
  // Once a step, at its first entry: a child process that inherited the
  // ring shares its entries' memory with its parent, and writes none there.
  if (!checked_) {
    checked_ = true;
    if (getpid() != owner_) broken_ = true;
  }
  // A broken ring submits nothing more: its entries, which would fill the
  // queue and leave none to get, are prepared where they go nowhere.
  if (broken_) {
    scratch_ = io_uring_sqe{};
    return &scratch_;
  }
  io_uring_sqe* entry = io_uring_get_sqe(&ring_);
  io_uring_sqe_set_data64(entry, slot);
  return entry;
}

void uring::step(std::size_t count, int* results, std::size_t slots) {
  constexpr int kMaxRefusals = 1000;  // transient errors in a row
  for (std::size_t i = 0; i < slots; ++i) results[i] = kNotRun;
  // A child process that inherited the ring shares its queues with its
  // parent, which keeps its own view of them: entering it from both would
  // mix their entries and completions. The child takes the ring as broken.
  if (!checked_ && getpid() != owner_) broken_ = true;
  checked_ = false;
  // A broken ring submits nothing: the entries prepared since go nowhere.
  if (broken_) return;
  std::size_t done = 0;
  std::size_t submitted = 0;  // the kernel takes the entries in order
  int refused = 0;
  while (done < (broken_ ? submitted : count)) {
    int result = 0;
    if (broken_) {
      io_uring_cqe* cqe = nullptr;
      result = io_uring_wait_cqe_nr(&ring_, &cqe, static_cast<unsigned>(submitted - done));
      if (result > 0) result = 0;
    } else {
      result = io_uring_submit_and_wait(&ring_, static_cast<unsigned>(count - done));
    }
    if (result >= 0) {
      if (!broken_) submitted += static_cast<std::size_t>(result);
      refused = 0;
    } else if ((result == -EINTR || result == -EAGAIN || result == -EBUSY) &&
               ++refused < kMaxRefusals) {
      // Made again below, once the completions are taken (EBUSY: the
      // completion queue is full).
    } else if (!broken_) {
      broken_ = true;
      refused = 0;
    } else {
      // Not even waiting works: what is still out is lost, and fails. The
      // entries still kNotRun are those never submitted and those lost
      // (the slots need not follow the order of submission): where any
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
    io_uring_for_each_cqe(&ring_, head, cqe) {
      results[io_uring_cqe_get_data64(cqe)] = cqe->res;
      ++seen;
    }
    io_uring_cq_advance(&ring_, seen);
    done += seen;
  }
}

}  // namespace dovavure

#endif  // DOVAVURE_HAVE_LIBURING
