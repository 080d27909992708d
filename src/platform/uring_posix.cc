/*
 * Sets up an io_uring ring checked for the operations a caller needs, hands out submission entries
 * tagged with result slots, and runs each step through run_uring_step.
 */
#include "platform/uring_posix.h"

#ifdef DOVAVURE_HAVE_LIBURING

#include "platform/uring_step_posix.h"

namespace dovavure {

std::unique_ptr<uring> uring::make(unsigned entries, std::initializer_list<int> ops) {
  std::unique_ptr<uring> r(new uring);
  if (io_uring_queue_init(entries, &r->ring_, 0) != 0) return nullptr;
  // Set right after the ring exists, so the nullptr returns below still exit it when r is
  // destroyed.
  r->live_ = true;
  io_uring_probe* probe = io_uring_get_probe_ring(&r->ring_);
  if (probe == nullptr) return nullptr;
  bool supported = true;
  for (const int op : ops) supported = supported && io_uring_opcode_supported(probe, op);
  io_uring_free_probe(probe);
  if (!supported) return nullptr;
  return r;
}

uring::~uring() {
  if (live_) io_uring_queue_exit(&ring_);
}

io_uring_sqe* uring::sqe(std::uint64_t slot) {
  io_uring_sqe* entry = io_uring_get_sqe(&ring_);
  io_uring_sqe_set_data64(entry, slot);
  return entry;
}

void uring::step(std::size_t count, int* results, std::size_t slots) {
  run_uring_step(&ring_, count, results, slots, &broken_);
}

}  // namespace dovavure

#endif  // DOVAVURE_HAVE_LIBURING
