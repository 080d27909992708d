// The file system on POSIX systems: raw descriptors, no stream buffers.
// Directories are held as descriptors, and everything in them is opened
// relative to one, so the system looks up one name per call and paths of
// any length work.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/archive_input.h"
#include "platform/file_system.h"
#include "platform/posix/descriptors.h"
#include "platform/posix/directory.h"
#include "platform/posix/io_ring.h"
#include "platform/posix/link_end.h"
#include "platform/posix/process.h"
#include "platform/posix/shared_mappings.h"
#include "platform/posix/stat.h"

namespace dovavure {

namespace {

system_error reason(int err) { return system_error{err, std::strerror(err)}; }

bool fail(system_error* error) {
  *error = reason(errno);
  return false;
}

// Whether the file system of the open directory `fd` stamps the change
// times of its files itself (see stamps_own_times).
bool has_local_times(int fd) {
#ifdef __linux__
  struct statfs fs;
  return fstatfs(fd, &fs) == 0 && stamps_own_times(static_cast<std::uint64_t>(fs.f_type));
#else
  static_cast<void>(fd);
  return false;
#endif
}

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

class posix_file_system : public file_system {
 public:
  posix_file_system(bool unnamed_temporaries, bool batched_io)
      : unnamed_temporaries_(unnamed_temporaries), batched_io_(batched_io) {
    // umask can only be read by setting it; the run is single-threaded.
    const mode_t mask = umask(0);
    umask(mask);
    create_mode_ = 0666 & ~mask;
    if (batched_io) ring_ = io_ring::make();
  }

  bool batches_calls() const override { return ring_ != nullptr; }
  // The batches' ring is entered by one thread at a time: the one that
  // opens and reads. The other calls are each a system call of their own.
  // Without the ring (a kernel that refuses it, or a build without it), a
  // batch is its calls one at a time, opened and read beside the copy all
  // the same.
  bool serves_two_threads() const override { return batched_io_; }

  // See process_descriptors: the budget that karv's extraction shares.
  std::size_t directory_handles() const override { return process_descriptors().directories; }

  // At most as many files as the descriptor budget leaves for a batch (the
  // rest go in the next batch), up to io_ring::kFiles a step.
  std::size_t open_files_in_ring(batch_file* batch, std::size_t count) {
    count = std::min(count, process_descriptors().batch);
    std::size_t opened = 0;
    while (opened < count) {
      const std::size_t step = std::min(count - opened, io_ring::kFiles);
      const std::size_t now = ring_->open_files(batch + opened, step);
      opened += now;
      if (ring_->broken()) {
        ring_.reset();
        return opened + (now < step ? 0 : open_files(batch + opened, count - opened));
      }
      if (now < step) break;
    }
    return opened;
  }

  void read_files(batch_file* batch, std::size_t count) override {
    if (ring_ == nullptr) return file_system::read_files(batch, count);
    for (std::size_t done = 0; done < count;) {
      const std::size_t step = std::min(count - done, io_ring::kFiles);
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
      const std::size_t step = std::min(count - done, io_ring::kFiles);
      ring_->close_files(batch + done, step);
      done += step;
      if (ring_->broken()) {
        ring_.reset();
        return file_system::close_files(batch + done, count - done);
      }
    }
  }

  bool locate_archive(const std::string& path, archive_target* target,
                      system_error* error) override {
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
        *error = system_error{0, "the link changed while it was read"};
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
                      node_id* id, system_error* error) override {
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
    dir->reset(new posix_directory(fd, has_local_times(fd)));
    return true;
  }

  bool list_directory(const directory& dir, std::vector<dir_item>* items,
                      system_error* error) override {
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
      // The listing tells the kind of most entries: only links, and entries
      // of a file system that does not tell, are described by a call of
      // their own. A file's length is learned when it is opened.
      if (!kind_from_listing(ent->d_type, &item.info.kind)) {
        struct stat st;
        item.link = ent->d_type == DT_LNK ||
                    (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode));
        if (fstatat(fd, name, &st, 0) == 0) {
          item.info = info_from_stat(st);
        } else {
          item.info.kind = node_kind::unreadable;
          item.info.error = reason(errno);
        }
      }
      items->push_back(std::move(item));
    }
    closedir(stream);
    return ok;
  }

  bool link_end(const directory& dir, const std::string& name, node_id* holder,
                std::string* end_name, system_error* error) override {
    entry_place end;
    std::string text;
    int number = 0;
    if (!find_link_end(fd_of(dir), name, &end, &text, &number)) {
      *error = system_error{number, text};
      return false;
    }
    holder->device = end.device;
    holder->index = end.index;
    *end_name = end.name;
    return true;
  }

  // Without the ring, one openat a file, and no fstat: see read_clock.
  std::size_t open_files(batch_file* batch, std::size_t count) override {
    if (ring_ != nullptr) return open_files_in_ring(batch, count);
    count = std::min(count, process_descriptors().batch);
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = openat(fd_of(*batch[i].dir), batch[i].name, kReadOpenFlags);
      if (fd < 0) return i;
      batch[i].file.handle = fd;
      batch[i].file.measured = false;
    }
    return count;
  }

  // The clock that stamps change times is the realtime one (its coarse
  // tick, which lags it); the monotonic one shows whether it was set
  // while files were read.
  bool read_clock(clock_reading* now) override {
    struct timespec wall, steady;
    if (clock_gettime(CLOCK_REALTIME, &wall) != 0 || clock_gettime(CLOCK_MONOTONIC, &steady) != 0) {
      return false;
    }
    now->wall = nanoseconds(wall);
    now->steady = nanoseconds(steady);
    return true;
  }

  bool unchanged_since(const directory& dir, const file_version& now, const clock_reading& opened,
                       const clock_reading& checked) override {
    // A change time is the coarse clock's tick cut to the file system's
    // granularity, which is a second on some: a change made after the
    // opening is stamped no more than that before it.
    constexpr std::int64_t kLag = 2000000000;
    // How far the two clocks may drift apart while the files are read,
    // short of the clock being set.
    constexpr std::int64_t kDrift = 50000000;
    const std::int64_t drift = (checked.wall - opened.wall) - (checked.steady - opened.steady);
    return static_cast<const posix_directory&>(dir).local_times && drift <= kDrift &&
           drift >= -kDrift && now.changed < opened.wall - kLag;
  }

  bool open_file(const directory& dir, const char* name, source_file* file,
                 system_error* error) override {
    const int fd = openat(fd_of(dir), name, kReadOpenFlags);
    if (fd < 0) return fail(error);
    struct stat st;
    if (fstat(fd, &st) != 0) {
      const int err = errno;
      *error = system_error{err, "its length cannot be learned (" + reason(err).text + ")"};
      close(fd);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      close(fd);
      *error = system_error{0, "not a regular file"};
      return false;
    }
    file->handle = fd;
    file->version = version_from_stat(st);
    return true;
  }

  bool read_at(file_handle file, std::int64_t offset, void* buffer, std::size_t count,
               std::size_t* got, system_error* error) override {
    std::string text;
    int number = 0;
    if (read_once_at(file, offset, buffer, count, got, &text, &number)) return true;
    *error = system_error{number, text};
    return false;
  }

  bool version_of(file_handle file, file_version* version, system_error* error) override {
    struct stat st;
    if (fstat(static_cast<int>(file), &st) != 0) return fail(error);
    *version = version_from_stat(st);
    return true;
  }

  void close_file(file_handle file) override { close(static_cast<int>(file)); }

  void find_shared_mappings(shared_mappings* found) override {
    find_shared_mappings_in_proc(found);
  }

  bool identify(file_handle file, node_id* id, system_error* error) override {
    struct stat st;
    if (fstat(static_cast<int>(file), &st) != 0) return fail(error);
    *id = info_from_stat(st).id;
    return true;
  }

  bool create_temporary(const archive_target& target, output_file* file,
                        system_error* error) override {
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
                system_error* error) override {
    const byte_span one{data, count};
    return write_gathered_at(file, offset, &one, 1, error);
  }

  // pwritev, as many spans a call as the system takes, on after a short
  // write from where it stopped.
  bool write_gathered_at(const output_file& file, std::int64_t offset, const byte_span* spans,
                         std::size_t count, system_error* error) override {
    constexpr std::size_t kMostSpans = 1024;  // IOV_MAX on Linux
    byte_span runs[kMostSpans];
    struct iovec vecs[kMostSpans];
    span_cursor cursor(spans, count);
    for (;;) {
      const std::size_t n = cursor.take(runs, kMostSpans);
      if (n == 0) return true;
      for (std::size_t i = 0; i < n; ++i) {
        vecs[i].iov_base = const_cast<void*>(runs[i].data);
        vecs[i].iov_len = runs[i].count;
      }
      const ssize_t written = pwritev(static_cast<int>(file.handle), vecs, static_cast<int>(n),
                                      static_cast<off_t>(offset));
      if (written < 0) {
        if (errno == EINTR) continue;
        return fail(error);
      }
      if (written == 0) {
        // Nothing written and no reason given: a full device, as Windows says.
        *error = reason(ENOSPC);
        return false;
      }
      offset += written;
      cursor.advance(static_cast<std::size_t>(written));
    }
  }

#ifdef __linux__
  // copy_file_range: where both files are on one file system, the kernel
  // moves the pages (or shares the blocks, on file systems that can) and
  // the program never sees the bytes. Across file systems, on kernels and
  // file systems that cannot, and for files that it does not copy (those
  // of /proc and /sys, which older kernels copied as empty), it fails or
  // copies nothing, and the caller reads the bytes itself.
  std::size_t copy_range(file_handle from, std::int64_t offset, const output_file& to,
                         std::int64_t to_offset, std::size_t count) override {
    constexpr std::size_t kMostPerCall = std::size_t{1} << 30;
    auto in = static_cast<off_t>(offset);
    auto out = static_cast<off_t>(to_offset);
    for (;;) {
      const ssize_t copied =
          copy_file_range(static_cast<int>(from), &in, static_cast<int>(to.handle), &out,
                          std::min(count, kMostPerCall), 0);
      if (copied >= 0) return static_cast<std::size_t>(copied);
      if (errno != EINTR) return 0;
    }
  }
#endif

  bool commit(const output_file& file, const archive_target& target, system_error* error) override {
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
    {
      cleanup_signal_block block;
      if (rename(named.c_str(), target.path.c_str()) != 0) {
        const int err = errno;
        remove_temporary(named);
        *error = reason(err);
        return false;
      }
      disarm_temporary();
    }
    // A process killed between the temporary name and the rename left that
    // name, which no handler could remove: the next archive written here
    // takes away those of processes that are gone.
    remove_stale_temporaries(AT_FDCWD, directory_of(target.path) + "/", "dovavure");
    return true;
  }

  void discard(const output_file& file) override {
    close(static_cast<int>(file.handle));
    if (!file.temp_path.empty()) remove_temporary(file.temp_path);
  }

 private:
  static constexpr int kMaxLinks = 40;

  // Creates a temporary file in `dir` and records it for the signal
  // handler. Returns the descriptor, or -1.
  static int make_named(const std::string& dir, std::string* name, system_error* error) {
    const int fd = create_temporary_entry(
        AT_FDCWD, dir + "/", "dovavure",
        [](const char* path) {
          return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        },
        name);
    if (fd < 0) fail(error);
    return fd;
  }

  // Gives the new file the permissions, and where it may, the owner and
  // group of the file it replaces.
  static bool take_over(int fd, const archive_target& target, mode_t mode, system_error* error) {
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
  static bool give_name(int fd, const std::string& dir, std::string* name, system_error* error) {
    const int linked = create_temporary_entry(
        AT_FDCWD, dir + "/", "dovavure",
        [fd](const char* path) { return link_unnamed(fd, AT_FDCWD, path); }, name);
    return linked == 0 || fail(error);
  }

  const bool unnamed_temporaries_;
  const bool batched_io_;
  mode_t create_mode_;
  std::unique_ptr<io_ring> ring_;
};

}  // namespace

bool stamps_own_times(std::uint64_t type) {
  switch (type) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0xF2F52010:  // F2FS
      return true;
    // Not overlay (0x794C7630): it shows the times of the layer below, which
    // may be a network or FUSE file system's.
    default:
      return false;
  }
}

file_system& system_file_system() {
  static posix_file_system fs(true, true);
  return fs;
}

file_system& utf8_path_file_system() { return system_file_system(); }

file_handle standard_input() { return STDIN_FILENO; }

std::unique_ptr<file_system> make_system_file_system(bool unnamed_temporaries, bool batched_io) {
  return std::unique_ptr<file_system>(new posix_file_system(unnamed_temporaries, batched_io));
}

}  // namespace dovavure
