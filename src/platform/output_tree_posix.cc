// Extraction on POSIX systems. An extraction holds a descriptor of each
// directory it writes into and creates everything relative to it, opening
// each subdirectory with O_NOFOLLOW: a link planted inside the output
// directory, even while the extraction runs, is never followed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <unordered_set>

#include "platform/descriptors_posix.h"
#include "platform/file_system.h"
#include "platform/output_tree.h"
#include "platform/temporary_posix.h"
#include "platform/uring_posix.h"

namespace dovavure {

namespace {

bool fail(std::string* error) {
  *error = std::strerror(errno);
  return false;
}

bool fail_with(int err, std::string* error) {
  *error = std::strerror(err);
  return false;
}

}  // namespace

bool open_output_root(const std::string& path, out_dir* dir, std::string* error) {
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return fail(error);
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(error);
  dir->handle = fd;
  dir->path = path;
  return true;
}

bool open_output_subdir(const out_dir& parent, const std::string& name, out_dir* child,
                        std::string* error) {
  const int at = static_cast<int>(parent.handle);
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(at, name.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    // Another process may create it meanwhile: then open what is there.
    if (mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return fail(error);
    fd = openat(at, name.c_str(), flags);
  }
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        *error = "it is a symbolic link, and karv follows none inside the output directory";
        return false;
      }
      if (!S_ISDIR(st.st_mode)) {
        *error = "it exists and is not a directory";
        return false;
      }
    }
    return fail_with(err, error);
  }
  child->handle = fd;
  child->path = parent.path + kPathSeparator + name;
  return true;
}

void close_output_dir(out_dir* dir) {
  if (dir->handle >= 0) close(static_cast<int>(dir->handle));
  dir->handle = -1;
}

bool create_temporary(const out_dir& dir, out_file* file, std::string* temp_name,
                      std::string* error) {
  const int at = static_cast<int>(dir.handle);
  temp_name->clear();
#ifdef O_TMPFILE
  // The file systems that cannot make unnamed files say so, each in its way
  // (EOPNOTSUPP, EISDIR from kernels older than O_TMPFILE, ...): then the
  // named file, for this directory and those after it.
  static bool unnamed_refused = false;
  if (!unnamed_refused) {
    const int fd = openat(at, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      *file = fd;
      return true;
    }
    if (errno == EACCES || errno == ENOSPC || errno == EDQUOT || errno == EROFS ||
        errno == EMFILE || errno == ENFILE) {
      return fail(error);
    }
    unnamed_refused = true;
  }
#endif
  // 0666: the permissions of a new file, less the umask, like any program's.
  const int fd = create_temporary_entry(
      at, std::string(), "karv",
      [at](const char* name) {
        return openat(at, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      },
      temp_name);
  if (fd < 0) return fail(error);
  *file = fd;
  return true;
}

bool write_file(out_file file, const void* data, std::size_t count, std::string* error) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    const ssize_t n = ::write(static_cast<int>(file), p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error);
    }
    // Nothing written and no reason given: a full device.
    if (n == 0) return fail_with(ENOSPC, error);
    p += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool commit_file(const out_dir& dir, out_file file, const std::string& temp_name,
                 const std::string& name, bool replace, bool* kept, std::string* error) {
  const int at = static_cast<int>(dir.handle);
  const int fd = static_cast<int>(file);
  *kept = false;
  std::string named = temp_name;
  if (named.empty()) {
    // A new name takes one call; a name that is taken keeps what holds it,
    // or, to be replaced, has the file linked under a temporary name first.
    if (link_unnamed(fd, at, name.c_str()) == 0) return close(fd) == 0 || fail(error);
    if (errno != EEXIST) {
      const int err = errno;
      close(fd);
      return fail_with(err, error);
    }
    if (!replace) {
      close(fd);
      *kept = true;
      return true;
    }
    if (create_temporary_entry(
            at, std::string(), "karv", [&](const char* temp) { return link_unnamed(fd, at, temp); },
            &named) != 0) {
      const int err = errno;
      close(fd);
      return fail_with(err, error);
    }
  }
  if (close(fd) != 0) {
    const int err = errno;
    discard_file(dir, -1, named);
    return fail_with(err, error);
  }
  cleanup_signal_block block;
  if (!replace) {
    // A link to the new name fails where anything holds it; the temporary
    // name goes either way.
    const bool linked = linkat(at, named.c_str(), at, name.c_str(), 0) == 0;
    const int err = errno;
    unlinkat(at, named.c_str(), 0);
    disarm_temporary();
    if (linked || err == EEXIST) {
      *kept = !linked;
      return true;
    }
    return fail_with(err, error);
  }
  // renameat replaces a link in `name` itself, never what it leads to.
  if (renameat(at, named.c_str(), at, name.c_str()) != 0) {
    const int err = errno;
    discard_file(dir, -1, named);
    *error = err == EISDIR || err == ENOTEMPTY || err == EEXIST ? "a directory is in its place"
                                                                : std::strerror(err);
    return false;
  }
  disarm_temporary();
  return true;
}

void discard_file(const out_dir& dir, out_file file, const std::string& temp_name) {
  if (file >= 0) close(static_cast<int>(file));
  if (temp_name.empty()) return;  // an unnamed file goes with its descriptor
  cleanup_signal_block block;
  unlinkat(static_cast<int>(dir.handle), temp_name.c_str(), 0);
  disarm_temporary();
}

#ifdef DOVAVURE_HAVE_LIBURING
// The batches of an output_writer through an io_uring. The program waits
// for each submission to complete before the next, so that nothing is left
// in flight between calls.
struct output_writer::ring {
  // Null where the system refuses io_uring (an old kernel, or a seccomp
  // profile that forbids it) or lacks an operation that the batches need.
  static std::unique_ptr<ring> make() {
    std::unique_ptr<uring> entered = uring::make(
        2 * kFiles, {IORING_OP_OPENAT, IORING_OP_WRITE, IORING_OP_LINKAT, IORING_OP_CLOSE});
    if (entered == nullptr) return nullptr;
    std::unique_ptr<ring> r(new ring);
    r->uring_ = std::move(entered);
    // A batch holds a descriptor for each of its files, beside the
    // directories of the extraction: see process_descriptors.
    r->batch = std::min(kFiles, process_descriptors().batch);
    return r;
  }

  // Writes up to `batch` jobs: the unnamed files opened, each written and
  // then linked into place (the link runs only after a whole write), and
  // closed. What does not go that way is handed to the calls one at a time:
  // a job whose file could not be opened unnamed (write_output opens it
  // again and reports why, or takes a named file where the file system
  // makes no unnamed ones), and a file whose write stopped short or whose
  // name could not be linked (commit_file, which replaces or keeps what
  // holds the name).
  void write(output_job* jobs, std::size_t count, bool replace) {
    for (std::size_t i = 0; i < count; ++i) {
      jobs[i].ok = false;
      jobs[i].kept = false;
      if (!uring_->broken()) {
        io_uring_prep_openat(sqe(i), static_cast<int>(jobs[i].dir->handle), ".",
                             O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
      }
    }
    run(count);
    for (std::size_t i = 0; i < count; ++i) {
      fds[i] = results[i];
      written[i] = jobs[i].size == 0 ? 0 : kNotRun;
      linked[i] = kNotRun;
    }
    std::size_t entries = 0;
    for (std::size_t i = 0; i < count && !uring_->broken(); ++i) {
      const output_job& job = jobs[i];
      if (fds[i] < 0) continue;
      if (job.size > 0) {
        io_uring_prep_write(sqe(i), fds[i], job.data, static_cast<unsigned>(job.size), 0);
        last->flags |= IOSQE_IO_LINK;
        ++entries;
      }
      // The link by /proc, as link_unnamed makes it; where /proc is
      // missing, commit_file links the file as it can.
      proc_paths[i] = proc_fd_path(fds[i]);
      io_uring_prep_linkat(sqe(kFiles + i), AT_FDCWD, proc_paths[i].text,
                           static_cast<int>(job.dir->handle), job.name.c_str(), AT_SYMLINK_FOLLOW);
      ++entries;
    }
    run(entries);
    for (std::size_t i = 0; i < count; ++i) {
      if (results[i] != kNotRun) written[i] = results[i];
      if (results[kFiles + i] != kNotRun) linked[i] = results[kFiles + i];
    }
    std::size_t closes = 0;
    for (std::size_t i = 0; i < count; ++i) {
      output_job& job = jobs[i];
      if (fds[i] < 0) {
        write_output(&job, replace);
        continue;
      }
      if (written[i] < 0 && written[i] != kNotRun) {
        job.error = std::strerror(-written[i]);
        close_job[closes++] = i;
        continue;
      }
      if (linked[i] == 0) {
        job.ok = true;
        close_job[closes++] = i;
        continue;
      }
      // The rest of a short write, and the link, one call at a time. The
      // write at an offset left the file's position at its start: the rest
      // goes behind what it wrote.
      const std::size_t done = written[i] == kNotRun ? 0 : static_cast<std::size_t>(written[i]);
      bool rest_written = true;
      if (done < job.size) {
        rest_written = lseek(fds[i], static_cast<off_t>(done), SEEK_SET) >= 0
                           ? write_file(fds[i], static_cast<const char*>(job.data) + done,
                                        job.size - done, &job.error)
                           : fail(&job.error);
      }
      if (!rest_written) {
        discard_file(*job.dir, fds[i], std::string());
        continue;
      }
      job.ok =
          commit_file(*job.dir, fds[i], std::string(), job.name, replace, &job.kept, &job.error);
    }
    for (std::size_t c = 0; c < closes && !uring_->broken(); ++c) {
      io_uring_prep_close(sqe(c), fds[close_job[c]]);
    }
    run(closes);
    for (std::size_t c = 0; c < closes; ++c) {
      output_job& job = jobs[close_job[c]];
      int result = results[c];
      if (result == kNotRun) result = ::close(fds[close_job[c]]) == 0 ? 0 : -errno;
      if (result < 0 && job.ok) {
        // The file is in place, but the system says its data may not be.
        job.ok = false;
        job.error = std::strerror(-result);
      }
    }
  }

  static constexpr std::size_t kFiles = 256;
  std::size_t batch = kFiles;  // files a batch takes, at most kFiles

  // A submission entry of the step being prepared; its result goes to
  // results[tag].
  io_uring_sqe* sqe(std::size_t tag) { return last = uring_->sqe(tag); }

  // Submits the `count` entries prepared and waits for them: each result
  // lands in results[] by its tag (see uring::step).
  void run(std::size_t count) { uring_->step(count, results, 2 * kFiles); }

  bool broken() const { return uring_->broken(); }

  std::unique_ptr<uring> uring_;
  io_uring_sqe* last = nullptr;
  int results[2 * kFiles];
  proc_fd_path proc_paths[kFiles];
  int fds[kFiles];
  int written[kFiles];
  int linked[kFiles];
  std::size_t close_job[kFiles];
};

output_writer::output_writer() : ring_(ring::make()) {}
#else
struct output_writer::ring {};
output_writer::output_writer() = default;
#endif

output_writer::~output_writer() = default;

#ifdef DOVAVURE_HAVE_LIBURING
namespace {

// How many of the `count` jobs from `jobs` on go in one batch of at most
// `limit`: up to the first whose name one before it in the batch takes in
// the same directory, capitals folded as a file system that ignores case
// folds them, so that no two links of a batch race for one name.
std::size_t distinct_names(const output_job* jobs, std::size_t count, std::size_t limit) {
  std::unordered_set<std::string> names;
  std::size_t n = 0;
  for (; n < count && n < limit; ++n) {
    std::string key = std::to_string(jobs[n].dir->handle) + '/' + jobs[n].name;
    for (char& c : key) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (!names.insert(std::move(key)).second) break;
  }
  return n;
}

}  // namespace
#endif

void output_writer::write(output_job* jobs, std::size_t count, bool replace) {
#ifdef DOVAVURE_HAVE_LIBURING
  for (std::size_t done = 0; ring_ != nullptr && done < count;) {
    const std::size_t step = distinct_names(jobs + done, count - done, ring_->batch);
    ring_->write(jobs + done, step, replace);
    done += step;
    if (ring_->broken()) {
      ring_.reset();
      jobs += done;
      count -= done;
      break;
    }
    if (done == count) return;
  }
#endif
  for (std::size_t i = 0; i < count; ++i) write_output(&jobs[i], replace);
}

bool output_writer::batches_calls() const { return ring_ != nullptr; }

bool output_exists(const out_dir& dir, const std::string& name) {
  struct stat st;
  return fstatat(static_cast<int>(dir.handle), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool platform_accepts_component(const std::string&, std::string*) { return true; }

void set_binary(std::FILE*) {}

void prepare_extracting_process() {
  // A write past the file size limit (RLIMIT_FSIZE) fails with EFBIG: that
  // file is reported and discarded and the others are extracted, where the
  // signal would end the run unexplained and leave the temporary file.
  signal(SIGXFSZ, SIG_IGN);
  install_cleanup_handlers();
  // An extraction keeps each directory open while it writes into it (see
  // output_directories_held): the soft limit is raised to the hard one.
  raise_descriptor_limit();
}

std::size_t output_directories_held() { return process_descriptors().directories; }

}  // namespace dovavure
