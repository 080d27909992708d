// Extraction on POSIX systems. An extraction holds a descriptor of each
// directory it writes into and creates everything relative to it, opening
// each subdirectory with O_NOFOLLOW: a link planted inside the output
// directory, even while the extraction runs, is never followed.
#include "platform/output_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "platform/posix/descriptors.h"
#include "platform/posix/process.h"
#include "platform/threads.h"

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

// Whether an unnamed file that could not be made, for the reason `err`,
// failed as a named one would (no room, no permission, no descriptor left).
// The file systems that cannot make unnamed files say so, each in its way
// (EOPNOTSUPP, EISDIR from kernels older than O_TMPFILE, ...).
bool unnamed_failure_is_the_files(int err) {
  return err == EACCES || err == ENOSPC || err == EDQUOT || err == EROFS || err == EMFILE ||
         err == ENFILE;
}

// The identity of the directory open as `fd`: see out_dir.
std::string directory_identity(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return "descriptor " + std::to_string(fd);
  return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino);
}

}  // namespace

bool open_output_root(const std::string& path, out_dir* dir, std::string* error) {
  const bool made = mkdir(path.c_str(), 0777) == 0;
  if (!made && errno != EEXIST) return fail(error);
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(error);
  if (!made) remove_stale_temporaries(fd, std::string(), "karv");
  dir->handle = fd;
  dir->path = path;
  dir->identity = directory_identity(fd);
  return true;
}

bool open_output_subdir(const out_dir& parent, const std::string& name, out_dir* child,
                        std::string* error) {
  const int at = static_cast<int>(parent.handle);
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(at, name.c_str(), flags);
  bool made = false;
  if (fd < 0 && errno == ENOENT) {
    // Another process may create it meanwhile: then open what is there.
    made = mkdirat(at, name.c_str(), 0777) == 0;
    if (!made && errno != EEXIST) return fail(error);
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
  // What a killed extraction left in a directory that was there.
  if (!made) remove_stale_temporaries(fd, std::string(), "karv");
  child->handle = fd;
  child->path = parent.path + kPathSeparator + name;
  child->identity = directory_identity(fd);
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
  // Where the file system makes no unnamed files, the named file, for this
  // directory and those after it.
  static bool unnamed_refused = false;
  if (!unnamed_refused) {
    const int fd = openat(at, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      *file = fd;
      return true;
    }
    if (unnamed_failure_is_the_files(errno)) return fail(error);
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

// The batches of an batch_output, on the threads of a crew side by side:
// each job's file made unnamed, written whole, linked into place and
// closed by one thread. What does not go that way is left to the calling
// thread, once the crew is done, one call at a time: a job whose file could
// not be opened unnamed (write_output opens it again and reports why, or
// takes a named file where the file system makes no unnamed ones), and a
// file written whole whose name could not be linked (commit_file, which
// replaces or keeps what holds the name, through a temporary name that the
// signal handler's record holds: the helpers record nothing).
struct batch_output::helpers {
  helpers()
      : team(
            std::min<std::size_t>(kMostThreads, std::max(1U, std::thread::hardware_concurrency()))),
        // Each file of a batch whose link is left to the calling thread
        // holds its descriptor until then: see process_descriptors.
        batch(std::min(kFiles, process_descriptors().batch)),
        linkless(batch, -1),
        alone(batch, 0) {}

  void write(output_job* jobs, std::size_t count, bool replace) {
    if (unnamed_refused) {
      for (std::size_t i = 0; i < count; ++i) write_output(&jobs[i], replace);
      return;
    }
    try {
      team.run(count, [&](std::size_t i) { write_unnamed(i, &jobs[i]); });
      for (std::size_t i = 0; i < count; ++i) {
        output_job& job = jobs[i];
        if (alone[i]) {
          write_output(&job, replace);
        } else if (linkless[i] >= 0) {
          job.ok = commit_file(*job.dir, std::exchange(linkless[i], -1), std::string(), job.name,
                               replace, &job.kept, &job.error);
        }
      }
    } catch (...) {
      // Out of memory: no file of the batch is left open, nor left for the
      // next batch to take for one of its own.
      for (std::size_t i = 0; i < count; ++i) close_linkless(i);
      throw;
    }
  }

  // One job, on any thread of the crew.
  void write_unnamed(std::size_t i, output_job* job) {
    job->ok = false;
    job->kept = false;
    alone[i] = 0;
    const int at = static_cast<int>(job->dir->handle);
#ifdef O_TMPFILE
    const int fd = openat(at, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#else
    const int fd = -1;
    errno = EOPNOTSUPP;
#endif
    if (fd < 0) {
      if (!unnamed_failure_is_the_files(errno)) unnamed_refused = true;
      alone[i] = 1;
      return;
    }
    // Closed on every way out but the hand-over, an exception's included:
    // an unnamed file goes with its descriptor.
    struct descriptor {
      int fd;
      ~descriptor() {
        if (fd >= 0) close(fd);
      }
    } file{fd};
    if (!write_file(fd, job->data, job->size, &job->error)) return;
    if (link_unnamed(fd, at, job->name.c_str()) != 0) {
      linkless[i] = std::exchange(file.fd, -1);
      return;
    }
    if (close(std::exchange(file.fd, -1)) != 0) {
      // The file is in place, but the system says its data may not be.
      job->error = std::strerror(errno);
      return;
    }
    job->ok = true;
  }

  void close_linkless(std::size_t i) {
    if (linkless[i] >= 0) close(std::exchange(linkless[i], -1));
  }

  // More threads than this gain nothing where they wait on the locks of a
  // few directories.
  static constexpr std::size_t kMostThreads = 4;
  static constexpr std::size_t kFiles = 256;

  crew team;
  const std::size_t batch;                   // files a batch takes, at most kFiles
  std::vector<int> linkless;                 // a file written whole, not linked
  std::vector<unsigned char> alone;          // its unnamed file could not be opened
  std::atomic<bool> unnamed_refused{false};  // by the file system: named files
};

batch_output::batch_output() : helpers_(new helpers) {}

batch_output::~batch_output() = default;

namespace {

// How many of the `count` jobs from `jobs` on go in one batch of at most
// `limit`: up to the first whose name one before it in the batch takes in
// the same directory, capitals folded as a file system that ignores case
// folds them, so that no two links of a batch race for one name. The
// directory is told by its identity: two handles may lead to one.
std::size_t distinct_names(const output_job* jobs, std::size_t count, std::size_t limit) {
  std::unordered_set<std::string> names;
  std::size_t n = 0;
  for (; n < count && n < limit; ++n) {
    std::string key = jobs[n].dir->identity + '/' + jobs[n].name;
    for (char& c : key) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (!names.insert(std::move(key)).second) break;
  }
  return n;
}

}  // namespace

void batch_output::write(output_job* jobs, std::size_t count, bool replace) {
  for (std::size_t done = 0; done < count;) {
    const std::size_t step = distinct_names(jobs + done, count - done, helpers_->batch);
    helpers_->write(jobs + done, step, replace);
    done += step;
  }
}

std::size_t batch_output::threads() const { return helpers_->team.threads(); }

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
