// The file system on POSIX systems: raw descriptors, no stream buffers.
// Directories are held as descriptors, and everything in them is opened
// relative to one, so the system looks up one name per call and paths of
// any length work.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#ifdef DOVAVURE_HAVE_LIBURING
#include <liburing.h>
#endif

#include "platform/file_system.h"
#include "platform/link_end_posix.h"
#include "platform/temporary_posix.h"

namespace dovavure {

namespace {

std::string reason(int err) { return std::strerror(err); }

bool fail(std::string* error) {
  *error = reason(errno);
  return false;
}

node_info info_from_stat(const struct stat& st) {
  node_info info;
  info.kind = S_ISREG(st.st_mode)   ? node_kind::regular
              : S_ISDIR(st.st_mode) ? node_kind::directory
                                    : node_kind::other;
  info.id.device = static_cast<std::uint64_t>(st.st_dev);
  info.id.index = static_cast<std::uint64_t>(st.st_ino);
  info.size = static_cast<std::int64_t>(st.st_size);
  return info;
}

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

file_version version_from_stat(const struct stat& st) {
  file_version version;
  version.size = static_cast<std::int64_t>(st.st_size);
  version.modified = nanoseconds(st.st_mtim);
  version.changed = nanoseconds(st.st_ctim);
  return version;
}

struct posix_directory : directory {
  explicit posix_directory(int fd) : fd(fd) {}
  ~posix_directory() override { close(fd); }
  const int fd;
};

int fd_of(const directory& dir) { return static_cast<const posix_directory&>(dir).fd; }

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Deletes the closed temporary file and its record.
void remove_temporary(const std::string& temp_path) {
  cleanup_signal_block block;
  unlink(temp_path.c_str());
  disarm_temporary();
}

#ifdef DOVAVURE_HAVE_LIBURING
// The batch calls through an io_uring: the opens of a batch are one
// submission, its reads another and its closes a third, one system call
// each for up to kFiles files, served by the kernel side by side. The
// metadata of each file, at open and after its read, comes from fstat, one
// call a file: io_uring hands statx to worker threads, which costs more
// here than the calls it saves. The program waits for each submission to
// complete before the next, so that nothing is left in flight between
// calls.
class batch_ring {
 public:
  // Null where the system refuses io_uring (an old kernel, or a seccomp
  // profile that forbids it) or lacks an operation that the batches need.
  static std::unique_ptr<batch_ring> make() {
    std::unique_ptr<batch_ring> r(new batch_ring);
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
  ~batch_ring() {
    if (live_) io_uring_queue_exit(&ring_);
  }

  // See file_system::open_files: up to kFiles files.
  std::size_t open_files(batch_file* batch, std::size_t count) {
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
  void read_files(file_system& fs, batch_file* batch, std::size_t count) {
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
  void close_files(const batch_file* batch, std::size_t count) {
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

  // True once io_uring_enter has failed in a way that is not transient:
  // the ring is not entered again, and the calls go one at a time.
  bool broken() const { return broken_; }

  static constexpr std::size_t kFiles = 256;

 private:
  batch_ring() = default;

  // The submission entry `index` of the step being prepared; its result
  // goes to results_[index] unless set_data says otherwise.
  io_uring_sqe* sqe(std::size_t index) {
    last_ = io_uring_get_sqe(&ring_);
    io_uring_sqe_set_data64(last_, index);
    return last_;
  }

  // Submits the `count` entries prepared, and waits for all of them; each
  // result lands in results_. The kernel documents errors of io_uring_enter
  // that say "not now" (EINTR, EAGAIN, EBUSY): the call is made again, the
  // entries not yet taken with it. Any other error, or one of those that
  // persists, means that the ring cannot go on: it is marked broken, what
  // was submitted is waited for, and the entries never submitted keep
  // kNotRun, for the caller to do one call at a time.
  void run(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) results_[i] = kNotRun;
    std::size_t done = 0;
    std::size_t submitted = 0;  // the kernel takes the entries in order
    int refused = 0;            // transient errors in a row
    while (done < (broken_ ? submitted : count)) {
      const int result =
          broken_ ? wait_only(static_cast<unsigned>(submitted - done))
                  : io_uring_submit_and_wait(&ring_, static_cast<unsigned>(count - done));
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
        // Not even waiting works: what is still out is lost, and fails.
        for (std::size_t i = 0; i < submitted; ++i) {
          if (results_[i] == kNotRun) results_[i] = -EIO;
        }
        break;
      }
      io_uring_cqe* cqe = nullptr;
      unsigned head = 0, seen = 0;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        results_[io_uring_cqe_get_data64(cqe)] = cqe->res;
        ++seen;
      }
      io_uring_cq_advance(&ring_, seen);
      done += seen;
    }
  }

  // Waits for `count` completions without submitting anything.
  int wait_only(unsigned count) {
    io_uring_cqe* cqe = nullptr;
    const int result = io_uring_wait_cqe_nr(&ring_, &cqe, count);
    return result < 0 ? result : 0;
  }

  // A result that no operation gives: the entry was never submitted.
  static constexpr int kNotRun = INT_MIN;
  // Transient errors in a row after which the ring is given up.
  static constexpr int kMaxRefusals = 1000;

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
#endif

class posix_file_system : public file_system {
 public:
  posix_file_system(bool unnamed_temporaries, bool batched_io)
      : unnamed_temporaries_(unnamed_temporaries) {
    // umask can only be read by setting it; the run is single-threaded.
    const mode_t mask = umask(0);
    umask(mask);
    create_mode_ = 0666 & ~mask;
#ifdef DOVAVURE_HAVE_LIBURING
    if (batched_io) ring_ = batch_ring::make();
#else
    static_cast<void>(batched_io);
#endif
  }

#ifdef DOVAVURE_HAVE_LIBURING
  bool batches_calls() const override { return ring_ != nullptr; }

  std::size_t open_files(batch_file* batch, std::size_t count) override {
    if (ring_ == nullptr) return file_system::open_files(batch, count);
    std::size_t opened = 0;
    while (opened < count) {
      const std::size_t step = std::min(count - opened, batch_ring::kFiles);
      const std::size_t now = ring_->open_files(batch + opened, step);
      opened += now;
      if (ring_->broken()) {
        ring_.reset();
        return opened + (now < step ? 0 : file_system::open_files(batch + opened, count - opened));
      }
      if (now < step) break;
    }
    return opened;
  }

  void read_files(batch_file* batch, std::size_t count) override {
    if (ring_ == nullptr) return file_system::read_files(batch, count);
    for (std::size_t done = 0; done < count;) {
      const std::size_t step = std::min(count - done, batch_ring::kFiles);
      ring_->read_files(*this, batch + done, step);
      done += step;
      if (ring_->broken()) {
        ring_.reset();
        return file_system::read_files(batch + done, count - done);
      }
    }
  }

  void close_files(const batch_file* batch, std::size_t count) override {
    if (ring_ == nullptr) return file_system::close_files(batch, count);
    for (std::size_t done = 0; done < count;) {
      const std::size_t step = std::min(count - done, batch_ring::kFiles);
      ring_->close_files(batch + done, step);
      done += step;
      if (ring_->broken()) {
        ring_.reset();
        return file_system::close_files(batch + done, count - done);
      }
    }
  }
#endif

  bool locate_archive(const std::string& path, archive_target* target,
                      std::string* error) override {
    *target = archive_target();
    std::string current = path;
    struct stat st;
    // Writing through a symbolic link writes the file that it names: follow
    // the links to the entry that the archive will replace or create.
    for (int links = 0;; ++links) {
      if (lstat(current.c_str(), &st) != 0) break;  // nothing there yet, or out of reach
      if (!S_ISLNK(st.st_mode)) {
        if (stat(current.c_str(), &st) != 0) return fail(error);
        target->exists = true;
        target->info = info_from_stat(st);
        target->permissions = st.st_mode & 07777;
        target->owner = st.st_uid;
        target->group = st.st_gid;
        break;
      }
      if (links == kMaxLinks) {
        *error = reason(ELOOP);
        return false;
      }
      std::string link(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t length = readlink(current.c_str(), &link[0], link.size());
      if (length < 0) return fail(error);
      if (static_cast<std::size_t>(length) >= link.size()) {
        *error = "the link changed while it was read";
        return false;
      }
      link.resize(static_cast<std::size_t>(length));
      current = link[0] == '/' ? link : directory_of(current) + "/" + link;
    }
    target->path = current;
    const std::size_t slash = current.find_last_of('/');
    target->name = slash == std::string::npos ? current : current.substr(slash + 1);
    if (stat(directory_of(current).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      target->has_directory = true;
      target->directory = info_from_stat(st).id;
    }
    return true;
  }

  bool open_directory(const directory* parent, const std::string& name, directory_ptr* dir,
                      node_id* id, std::string* error) override {
    const int at = parent != nullptr ? fd_of(*parent) : AT_FDCWD;
    const int fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(error);
    struct stat st;
    if (fstat(fd, &st) != 0) {
      const int err = errno;
      close(fd);
      *error = reason(err);
      return false;
    }
    *id = info_from_stat(st).id;
    dir->reset(new posix_directory(fd));
    return true;
  }

  bool list_directory(const directory& dir, std::vector<dir_item>* items,
                      std::string* error) override {
    items->clear();
    const int fd = fd_of(dir);
    // The stream takes a descriptor of its own; it shares the held one's
    // position, so the listing starts from the beginning explicitly.
    const int listing = dup(fd);
    if (listing < 0) return fail(error);
    DIR* stream = fdopendir(listing);
    if (stream == nullptr) {
      const int err = errno;
      close(listing);
      *error = reason(err);
      return false;
    }
    rewinddir(stream);
    bool ok = true;
    for (;;) {
      errno = 0;
      const struct dirent* ent = readdir(stream);
      if (ent == nullptr) {
        if (errno != 0) ok = fail(error);
        break;
      }
      const char* name = ent->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      dir_item item;
      item.name = name;
      struct stat st;
      item.link = ent->d_type == DT_LNK ||
                  (ent->d_type == DT_UNKNOWN && fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISLNK(st.st_mode));
      if (fstatat(fd, name, &st, 0) == 0) {
        item.info = info_from_stat(st);
      } else {
        item.info.kind = node_kind::unreadable;
        item.info.error = reason(errno);
      }
      items->push_back(std::move(item));
    }
    closedir(stream);
    return ok;
  }

  bool link_end(const directory& dir, const std::string& name, node_id* holder,
                std::string* end_name, std::string* error) override {
    entry_place end;
    if (!find_link_end(fd_of(dir), name, &end, error)) return false;
    holder->device = end.device;
    holder->index = end.index;
    *end_name = end.name;
    return true;
  }

  bool open_file(const directory& dir, const char* name, source_file* file,
                 std::string* error) override {
    // O_NONBLOCK: a FIFO that replaced a listed file must not hang the run.
    const int fd = openat(fd_of(dir), name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(error);
    struct stat st;
    if (fstat(fd, &st) != 0) {
      *error = "its length cannot be learned (" + reason(errno) + ")";
      close(fd);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      close(fd);
      *error = "not a regular file";
      return false;
    }
    file->handle = fd;
    file->version = version_from_stat(st);
    return true;
  }

  bool read_at(file_handle file, std::int64_t offset, void* buffer, std::size_t count,
               std::size_t* got, std::string* error) override {
    for (;;) {
      const ssize_t n = pread(static_cast<int>(file), buffer, count, static_cast<off_t>(offset));
      if (n >= 0) {
        *got = static_cast<std::size_t>(n);
        return true;
      }
      if (errno != EINTR) return fail(error);
    }
  }

  bool version_of(file_handle file, file_version* version, std::string* error) override {
    struct stat st;
    if (fstat(static_cast<int>(file), &st) != 0) return fail(error);
    *version = version_from_stat(st);
    return true;
  }

  void close_file(file_handle file) override { close(static_cast<int>(file)); }

  bool create_temporary(const archive_target& target, output_file* file,
                        std::string* error) override {
    const std::string dir = directory_of(target.path);
    const mode_t mode =
        target.permissions >= 0 ? static_cast<mode_t>(target.permissions) : create_mode_;
    // A file without a name, which no signal can leave behind while it is
    // written: it gets one only when it is complete, just before the rename
    // (SIGKILL between the two leaves it). Where the file system cannot make
    // one, a named file takes its place.
#ifdef O_TMPFILE
    const int unnamed =
        unnamed_temporaries_ ? open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode) : -1;
    if (unnamed >= 0) {
      if (!take_over(unnamed, target, mode, error)) {
        close(unnamed);
        return false;
      }
      file->handle = unnamed;
      file->temp_path.clear();
      return true;
    }
#endif
    std::string name;
    const int fd = make_named(dir, &name, error);
    if (fd < 0) return false;
    if (!take_over(fd, target, mode, error)) {
      close(fd);
      remove_temporary(name);
      return false;
    }
    file->handle = fd;
    file->temp_path = name;
    return true;
  }

  bool write_at(const output_file& file, std::int64_t offset, const void* data, std::size_t count,
                std::string* error) override {
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
      const ssize_t n = pwrite(static_cast<int>(file.handle), p, count, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(error);
      }
      if (n == 0) {
        // Nothing written and no reason given: a full device, as Windows says.
        *error = reason(ENOSPC);
        return false;
      }
      p += n;
      offset += n;
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool commit(const output_file& file, const archive_target& target, std::string* error) override {
    const int fd = static_cast<int>(file.handle);
    std::string named = file.temp_path;
    if (named.empty() && !give_name(fd, directory_of(target.path), &named, error)) {
      close(fd);
      return false;
    }
    if (close(fd) != 0) {
      const int err = errno;
      remove_temporary(named);
      *error = reason(err);
      return false;
    }
    cleanup_signal_block block;
    if (rename(named.c_str(), target.path.c_str()) != 0) {
      const int err = errno;
      remove_temporary(named);
      *error = reason(err);
      return false;
    }
    disarm_temporary();
    return true;
  }

  void discard(const output_file& file) override {
    close(static_cast<int>(file.handle));
    if (!file.temp_path.empty()) remove_temporary(file.temp_path);
  }

 private:
  static constexpr int kMaxLinks = 40;

  // Creates ".dovavure-XXXXXX" in `dir` and records it for the signal
  // handler. Returns the descriptor, or -1.
  static int make_named(const std::string& dir, std::string* name, std::string* error) {
    *name = dir + "/.dovavure-XXXXXX";
    if (!fits_temporary_record(name->c_str())) {
      *error = reason(ENAMETOOLONG);
      return -1;
    }
    cleanup_signal_block block;
    const int fd = mkostemp(&(*name)[0], O_CLOEXEC);
    if (fd < 0) {
      fail(error);
      return -1;
    }
    arm_temporary(AT_FDCWD, name->c_str());
    return fd;
  }

  // Gives the new file the permissions, and where it may, the owner and
  // group of the file it replaces.
  static bool take_over(int fd, const archive_target& target, mode_t mode, std::string* error) {
    if (fchmod(fd, mode) != 0) return fail(error);
    if (target.owner >= 0) {
      // Only root may give a file away; a member of the group may still
      // keep the group. Neither is a reason to fail.
      const auto group = static_cast<gid_t>(target.group);
      if (fchown(fd, static_cast<uid_t>(target.owner), group) != 0) {
        const int kept_group = fchown(fd, static_cast<uid_t>(-1), group);
        static_cast<void>(kept_group);
      }
      // fchown may clear the set-id bits: set the mode again.
      if (fchmod(fd, mode) != 0) return fail(error);
    }
    return true;
  }

  // Links the unnamed file `fd` into `dir` under a fresh temporary name.
  static bool give_name(int fd, const std::string& dir, std::string* name, std::string* error) {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
      // A fresh name, as mkostemp would choose it, but not yet created.
      std::string candidate;
      const int probe = make_named(dir, &candidate, error);
      if (probe < 0) return false;
      close(probe);
      remove_temporary(candidate);
      cleanup_signal_block block;
      int linked =
          linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW);
#ifdef AT_EMPTY_PATH
      if (linked != 0 && errno == ENOENT) {
        // No /proc: the call that needs no path, where the process may make it.
        linked = linkat(fd, "", AT_FDCWD, candidate.c_str(), AT_EMPTY_PATH);
      }
#endif
      if (linked == 0) {
        arm_temporary(AT_FDCWD, candidate.c_str());
        *name = candidate;
        return true;
      }
      if (errno != EEXIST) return fail(error);
    }
    *error = reason(EEXIST);
    return false;
  }

  const bool unnamed_temporaries_;
  mode_t create_mode_;
#ifdef DOVAVURE_HAVE_LIBURING
  std::unique_ptr<batch_ring> ring_;
#endif
};

}  // namespace
file_system& system_file_system() {
  static posix_file_system fs(true, true);
  return fs;
}

std::unique_ptr<file_system> make_system_file_system(bool unnamed_temporaries, bool batched_io) {
  return std::unique_ptr<file_system>(new posix_file_system(unnamed_temporaries, batched_io));
}

void prepare_process() {
  // A standard descriptor that the caller closed ("dovavure a.karv dir >&-")
  // would be handed out again, to the archive among others, and the progress
  // lines would be written into it. Park /dev/null on each one first; open
  // returns the lowest free descriptor, so the loop fills them in order.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (open("/dev/null", O_RDWR) == fd) continue;
    // Stop rather than risk writing progress lines into a file.
    static const char message[] = "dovavure: cannot open /dev/null for a closed standard stream\n";
    const ssize_t ignored = ::write(2, message, sizeof message - 1);
    static_cast<void>(ignored);
    _exit(1);
  }
  // Progress lines written to a closed pipe fail quietly instead of killing
  // the run half-way.
  signal(SIGPIPE, SIG_IGN);
  // A write past the file size limit (RLIMIT_FSIZE, or a quota) fails with
  // EFBIG and is reported, instead of the signal ending the run unexplained.
  signal(SIGXFSZ, SIG_IGN);
  install_cleanup_handlers();
}

}  // namespace dovavure
