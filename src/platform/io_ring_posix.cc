#include "platform/io_ring_posix.h"

#ifdef DOVAVURE_HAVE_LIBURING

#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/posix_directory.h"
#include "platform/uring_step_posix.h"

namespace dovavure {

namespace {

std::string reason(int err) { return std::strerror(err); }

// The batches of io_ring. The metadata of each file at open comes from
// fstat, one call a file: io_uring hands statx to worker threads, which
// costs more here than the calls it saves; its version after the read is
// learned by the copy, as on every other way. The program waits for each
// submission to complete before the next, so that nothing is left in flight
// between calls.
class uring_batches : public io_ring {
 public:
  static std::unique_ptr<io_ring> make() {
    std::unique_ptr<uring_batches> r(new uring_batches);
    if (io_uring_queue_init(2 * kFiles, &r->ring_, 0) != 0) return nullptr;
    r->live_ = true;
    io_uring_probe* probe = io_uring_get_probe_ring(&r->ring_);
    if (probe == nullptr) return nullptr;
    bool supported = true;
    for (const int op : {IORING_OP_OPENAT, IORING_OP_READV, IORING_OP_CLOSE}) {
      supported = supported && io_uring_opcode_supported(probe, op);
    }
    io_uring_free_probe(probe);
    if (!supported) return nullptr;
    return r;
  }
  ~uring_batches() override {
    if (live_) io_uring_queue_exit(&ring_);
  }

  std::size_t open_files(batch_file* batch, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) {
      io_uring_prep_openat(sqe(i), fd_of(*batch[i].dir), batch[i].name,
                           O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    }
    run(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (results_[i] != kNotRun) continue;
      const int fd = openat(fd_of(*batch[i].dir), batch[i].name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      results_[i] = fd >= 0 ? fd : -errno;
    }
    // The metadata of each, by a call of its own: io_uring hands its statx
    // to worker threads, which costs more than the calls on this machine.
    for (std::size_t i = 0; i < count; ++i) {
      fds_[i] = results_[i];
      if (fds_[i] >= 0) results_[i] = fstat(fds_[i], &stats_[i]) == 0 ? 0 : -errno;
    }
    // The files opened in order up to the first that could not be opened
    // as a regular file; the others are closed again.
    std::size_t good = 0;
    while (good < count && fds_[good] >= 0 && results_[good] == 0 &&
           S_ISREG(stats_[good].st_mode)) {
      batch[good].file.handle = fds_[good];
      batch[good].file.version = version_from_stat(stats_[good]);
      ++good;
    }
    for (std::size_t i = good; i < count; ++i) {
      if (fds_[i] >= 0) close(fds_[i]);
    }
    return good;
  }

  // See file_system::read_files: up to kFiles files. Each is read once,
  // into its buffer and, for the byte past its length, into a byte of its
  // own (the next file's bytes arrive side by side). A read that stops
  // short before the end is taken on by read_part through `fs`, one call at
  // a time.
  void read_files(file_system& fs, batch_file* batch, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) {
      batch_file& f = batch[i];
      const int fd = static_cast<int>(f.file.handle);
      vecs_[2 * i] = {f.buffer, static_cast<std::size_t>(f.file.version.size)};
      vecs_[2 * i + 1] = {&probes_[i], 1};
      io_uring_prep_readv(sqe(i), fd, &vecs_[2 * i], 2, 0);
    }
    run(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (results_[i] != kNotRun) continue;
      ssize_t n;
      do {
        n = preadv(static_cast<int>(batch[i].file.handle), &vecs_[2 * i], 2, 0);
      } while (n < 0 && errno == EINTR);
      results_[i] = n >= 0 ? static_cast<int>(n) : -errno;
    }
    for (std::size_t i = 0; i < count; ++i) {
      batch_file& f = batch[i];
      const int read = results_[i];
      if (read < 0) {
        f.read_ok = false;
        f.error = reason(-read);
        continue;
      }
      read_part(fs, f, 0, static_cast<std::size_t>(f.file.version.size),
                static_cast<std::size_t>(read), true);
    }
  }

  // See file_system::close_files: up to kFiles files, one submission.
  void close_files(const batch_file* batch, std::size_t count) override {
    if (!broken_) {
      for (std::size_t i = 0; i < count; ++i) {
        io_uring_prep_close(sqe(i), static_cast<int>(batch[i].file.handle));
      }
      run(count);
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (broken_ && results_[i] == kNotRun) close(static_cast<int>(batch[i].file.handle));
    }
  }

  bool broken() const override { return broken_; }

 private:
  uring_batches() = default;

  // The submission entry `index` of the step being prepared; its result
  // goes to results_[index] unless set_data says otherwise.
  io_uring_sqe* sqe(std::size_t index) {
    last_ = io_uring_get_sqe(&ring_);
    io_uring_sqe_set_data64(last_, index);
    return last_;
  }

  // Submits the `count` entries prepared and waits for them: see
  // run_uring_step.
  void run(std::size_t count) { run_uring_step(&ring_, count, results_, count, &broken_); }

  io_uring ring_;
  bool live_ = false;
  bool broken_ = false;
  io_uring_sqe* last_ = nullptr;
  int results_[2 * kFiles];
  int fds_[kFiles];
  struct stat stats_[kFiles];
  struct iovec vecs_[2 * kFiles];
  unsigned char probes_[kFiles];
};
}  // namespace

std::unique_ptr<io_ring> io_ring::make() { return uring_batches::make(); }

}  // namespace dovavure

#else

namespace dovavure {

std::unique_ptr<io_ring> io_ring::make() { return nullptr; }

}  // namespace dovavure

#endif
