#include "platform/posix/io_ring.h"

#ifdef DOVAVURE_HAVE_LIBURING

#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/posix/directory.h"
#include "platform/posix/uring.h"

namespace dovavure {

namespace {

system_error reason(int err) { return system_error{err, std::strerror(err)}; }

// The batches of io_ring. The files are opened unmeasured: the copy learns
// each one's version after it is read, with fstat, one call a file (io_uring
// hands statx to worker threads, which costs more here than the calls it
// saves). The program waits for each submission to complete before the
// next, so that nothing is left in flight between calls.
class uring_batches : public io_ring {
 public:
  static std::unique_ptr<io_ring> make() {
    std::unique_ptr<uring> ring =
        uring::make(2 * kFiles, {IORING_OP_OPENAT, IORING_OP_READ, IORING_OP_CLOSE});
    if (ring == nullptr) return nullptr;
    return std::unique_ptr<io_ring>(new uring_batches(std::move(ring)));
  }

  std::size_t open_files(batch_file* batch, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) {
      io_uring_prep_openat(ring_->sqe(i), fd_of(*batch[i].dir), batch[i].name, kReadOpenFlags, 0);
    }
    run(count, count);
    for (std::size_t i = 0; i < count; ++i) {
      if (results_[i] != kNotRun) continue;
      const int fd = openat(fd_of(*batch[i].dir), batch[i].name, kReadOpenFlags);
      results_[i] = fd >= 0 ? fd : -errno;
    }
    // The files opened in order up to the first that could not be opened;
    // the others are closed again.
    std::size_t good = 0;
    while (good < count && results_[good] >= 0) {
      batch[good].file.handle = results_[good];
      batch[good].file.measured = false;
      ++good;
    }
    for (std::size_t i = good; i < count; ++i) {
      if (results_[i] >= 0) close(results_[i]);
    }
    return good;
  }

  // See file_system::read_files: up to kFiles files, each read once by the
  // rule of read_unmeasured, side by side. A measured file is read through
  // `fs`, one call at a time, and so is each that the ring could not reach.
  //
  // What was opened has not been looked at yet, and a read of a FIFO with
  // a writer would wait for it, even with O_NONBLOCK: the reads are first
  // made without waiting (RWF_NOWAIT). Those that would have waited (files
  // not in the page cache, and FIFOs, devices and generated files) are
  // looked at with fstat, and the regular files among them read again,
  // waiting this time.
  void read_files(file_system& fs, batch_file* batch, std::size_t count) override {
    std::size_t queued = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (batch[i].file.measured) continue;
      prepare_read(batch[i], i)->rw_flags = RWF_NOWAIT;
      ++queued;
    }
    run(queued, count);
    queued = 0;
    for (std::size_t i = 0; i < count; ++i) {
      batch_file& f = batch[i];
      waits_[i] = !f.file.measured && (results_[i] == -EAGAIN || results_[i] == -EOPNOTSUPP);
      if (!waits_[i]) continue;
      struct stat st;
      if (fstat(static_cast<int>(f.file.handle), &st) != 0) {
        results_[i] = -errno;
        waits_[i] = false;
      } else if (!S_ISREG(st.st_mode)) {
        results_[i] = 0;  // nothing read: the version after it tells what it is
        waits_[i] = false;
      } else if (ring_->broken()) {
        results_[i] = kNotRun;
      } else {
        prepare_read(f, i);
        ++queued;
      }
    }
    if (queued > 0) {
      int nowait[kFiles];
      std::copy(results_, results_ + count, nowait);
      run(queued, count);
      for (std::size_t i = 0; i < count; ++i) {
        if (!waits_[i]) results_[i] = nowait[i];
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      batch_file& f = batch[i];
      if (f.file.measured) {
        read_part(fs, f, 0, static_cast<std::size_t>(f.file.version.size));
        continue;
      }
      if (results_[i] == kNotRun) {
        read_unmeasured(fs, f);
        continue;
      }
      const int read = results_[i];
      f.more = false;
      f.read_ok = read >= 0;
      f.got = f.read_ok ? static_cast<std::size_t>(read) : 0;
      f.ended = f.read_ok && f.got < f.room;
      if (!f.read_ok) f.error = reason(-read);
    }
  }

  // See file_system::close_files: up to kFiles files, one submission.
  void close_files(const batch_file* batch, std::size_t count) override {
    if (ring_->broken()) {
      for (std::size_t i = 0; i < count; ++i) close(static_cast<int>(batch[i].file.handle));
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      io_uring_prep_close(ring_->sqe(i), static_cast<int>(batch[i].file.handle));
    }
    run(count, count);
    for (std::size_t i = 0; i < count; ++i) {
      if (ring_->broken() && results_[i] == kNotRun) close(static_cast<int>(batch[i].file.handle));
    }
  }

  bool broken() const override { return ring_->broken(); }

 private:
  explicit uring_batches(std::unique_ptr<uring> ring) : ring_(std::move(ring)) {}

  // Prepares the read of the unmeasured file `f`, at `index` in its batch.
  io_uring_sqe* prepare_read(batch_file& f, std::size_t index) {
    io_uring_sqe* entry = ring_->sqe(index);
    io_uring_prep_read(entry, static_cast<int>(f.file.handle), f.buffer,
                       static_cast<unsigned>(f.room), 0);
    return entry;
  }

  // Submits the `count` entries prepared and waits for them, their
  // results in the first `slots`: see uring::step.
  void run(std::size_t count, std::size_t slots) { ring_->step(count, results_, slots); }

  std::unique_ptr<uring> ring_;
  int results_[kFiles];
  bool waits_[kFiles];
};
}  // namespace

std::unique_ptr<io_ring> io_ring::make() { return uring_batches::make(); }

}  // namespace dovavure

#else

namespace dovavure {

std::unique_ptr<io_ring> io_ring::make() { return nullptr; }

}  // namespace dovavure

#endif
