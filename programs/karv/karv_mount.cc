/*
 * Serves archives as one read-only file system through FUSE. `mount` reads the command line into a
 * mount point and a list of archives, each with the place it goes under, and hands them to
 * `serve`. `serve` loads every archive into one `core::search_path` held in a local `served`,
 * which every FUSE callback reaches through `state()`. Lookups and listings answer getattr and
 * readdir. `open` gives each open file its own `core::file`, which read uses and release deletes.
 * Every call that would change anything returns EROFS.
 */
#include "karv/karv_mount.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "common/diagnostic.h"
#include "read/archive_reader.h"
#include "read/search_path.h"

#ifdef KARV_HAVE_FUSE3
// This must come before <fuse.h>: it selects the libfuse 3 API whose callback signatures follow,
// such as getattr taking a fuse_file_info and readdir taking flags.
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#endif

namespace karv {

namespace {

// An archive to serve, and where in the mounted tree ("" for its root).
struct mounted_archive {
  std::string path;
  // Passed as the last argument of mount_file; empty puts the archive's entries at the root of the
  // mounted tree.
  std::string under;
};

#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
void complain(std::FILE* out, std::FILE* err, const char* format, ...) {
  va_list args;
  va_start(args, format);
  dovavure::vprint_diagnostic(out, err, "karv", format, args);
  va_end(args);
}

// Exit status 2 marks a command line that is not understood; the hint follows the message, on err.
int usage(std::FILE* out, std::FILE* err, const char* what) {
  complain(out, err, "%s", what);
  std::fputs("Try 'karv --help' for more information.\n", err);
  return 2;
}

#ifdef KARV_HAVE_FUSE3

// What the file system serves, and since when.
struct served {
  core::search_path archives;
  std::time_t mounted = 0;
  uid_t owner = 0;
  gid_t group = 0;
};

// private_data is the `served` that serve passes to fuse_new. It is valid only while serve's local
// lives, that is, in callbacks run by fuse_loop.
served& state() { return *static_cast<served*>(fuse_get_context()->private_data); }

// A name that FUSE hands over, as the search path takes it. A backslash is
// an ordinary character in a Linux name, so a name that holds one is none
// of the archives' names, which the listing shows split at their
// backslashes.
bool archive_name(const char* path) { return std::strchr(path, '\\') == nullptr; }

// Every entry belongs to the user who mounted and carries the mount time. Blocks are 512-byte
// units rounded up: a size of 1000 gives (1000+511)/512 = 2, and a size of 0 gives 0.
void describe(const core::listed_name& found, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  const served& s = state();
  st->st_uid = s.owner;
  st->st_gid = s.group;
  st->st_atime = st->st_mtime = st->st_ctime = s.mounted;
  if (found.is_directory) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
  } else {
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(found.size);
    st->st_blocks = static_cast<blkcnt_t>((found.size + 511) / 512);
  }
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info*) {
  core::listed_name found;
  if (!archive_name(path) || !state().archives.lookup(path, &found)) return -ENOENT;
  describe(found, st);
  return 0;
}

// The offset is ignored and fill always gets offset 0, so the whole listing goes out in one call.
// A nonzero return from fill means the buffer is full, and the loop stops there.
int fs_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  core::listed_name self;
  // The lookup comes first so that a missing name gives ENOENT and a file gives ENOTDIR; only a
  // failing listing is EIO.
  if (!archive_name(path) || !state().archives.lookup(path, &self)) return -ENOENT;
  if (!self.is_directory) return -ENOTDIR;
  std::vector<core::listed_name> names;
  if (!state().archives.list(path, &names, nullptr)) return -EIO;
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const core::listed_name& n : names) {
    struct stat st;
    describe(n, &st);
    if (fill(buffer, n.name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  return 0;
}

int fs_open(const char* path, fuse_file_info* info) {
  // Checked before the lookup, so a missing name opened for writing gets EROFS, not ENOENT.
  if ((info->flags & O_ACCMODE) != O_RDONLY || (info->flags & O_TRUNC) != 0) return -EROFS;
  core::listed_name found;
  if (!archive_name(path) || !state().archives.lookup(path, &found)) return -ENOENT;
  if (found.is_directory) return -EISDIR;
  // nothrow, so that a failed allocation becomes ENOMEM instead of an exception thrown through
  // libfuse's C code.
  auto* opened = new (std::nothrow) core::file;
  if (opened == nullptr) return -ENOMEM;
  std::string error;
  if (!state().archives.open(path, opened, &error)) {
    complain(stdout, stderr, "%s", error.c_str());
    delete opened;
    return -EIO;
  }
  // From here the kernel's handle owns the file: fs_read uses it and fs_release deletes it.
  info->fh = reinterpret_cast<std::uintptr_t>(opened);
  // The archives are read-only and checked: what the kernel keeps of a file
  // stays right.
  info->keep_cache = 1;
  return 0;
}

int fs_read(const char*, char* buffer, size_t count, off_t position, fuse_file_info* info) {
  const auto* opened = reinterpret_cast<const core::file*>(info->fh);
  // Refused before the cast to uint64, where a negative offset would wrap to a huge one.
  if (position < 0) return -EINVAL;
  std::size_t got = 0;
  std::string error;
  if (!opened->read(static_cast<std::uint64_t>(position), buffer, count, &got, &error)) {
    complain(stdout, stderr, "%s", error.c_str());
    return -EIO;
  }
  // A read shorter than asked is taken by FUSE as the end of the file.
  return static_cast<int>(got);
}

int fs_release(const char*, fuse_file_info* info) {
  delete reinterpret_cast<core::file*>(info->fh);
  return 0;
}

// Every call that would change the file system is refused, as the kernel
// refuses most of them already on a file system mounted read-only.
int refuse_path(const char*) { return -EROFS; }
int refuse_mode(const char*, mode_t) { return -EROFS; }
int refuse_two(const char*, const char*) { return -EROFS; }

// Zero-filled, so every callback left unset is null, which libfuse treats as not implemented. The
// lambdas capture nothing, so they convert to plain function pointers.
fuse_operations operations() {
  fuse_operations ops;
  std::memset(&ops, 0, sizeof ops);
  ops.getattr = fs_getattr;
  ops.readdir = fs_readdir;
  ops.open = fs_open;
  ops.read = fs_read;
  ops.release = fs_release;
  ops.mkdir = refuse_mode;
  ops.unlink = refuse_path;
  ops.rmdir = refuse_path;
  ops.symlink = refuse_two;
  ops.link = refuse_two;
  ops.rename = [](const char*, const char*, unsigned int) { return -EROFS; };
  ops.chmod = [](const char*, mode_t, fuse_file_info*) { return -EROFS; };
  ops.chown = [](const char*, uid_t, gid_t, fuse_file_info*) { return -EROFS; };
  ops.truncate = [](const char*, off_t, fuse_file_info*) { return -EROFS; };
  ops.write = [](const char*, const char*, size_t, off_t, fuse_file_info*) { return -EROFS; };
  ops.create = [](const char*, mode_t, fuse_file_info*) { return -EROFS; };
  ops.mknod = [](const char*, mode_t, dev_t) { return -EROFS; };
  ops.utimens = [](const char*, const timespec*, fuse_file_info*) { return -EROFS; };
  return ops;
}

// `text` as a value of a FUSE option, where ',' and '\' are escaped.
std::string option_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Each archive is loaded before FUSE is touched, and any failure returns 1. After fuse_mount,
// every path unmounts and destroys before returning.
int serve(const std::string& mountpoint, const std::vector<mounted_archive>& archives,
          bool foreground, std::FILE* out, std::FILE* err) {
  struct stat st;
  if (stat(mountpoint.c_str(), &st) != 0) {
    complain(out, err, "cannot mount on %s: %s", mountpoint.c_str(), std::strerror(errno));
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    complain(out, err, "cannot mount on %s: not a directory", mountpoint.c_str());
    return 1;
  }
  served s;
  for (const mounted_archive& a : archives) {
    std::vector<std::string> problems;
    // Each archive goes in after those already mounted, in command-line order; its problems are
    // all reported before giving up.
    if (!s.archives.mount_file(a.path, core::mount_at::last, nullptr, &problems, a.under)) {
      for (const std::string& p : problems) complain(out, err, "%s", p.c_str());
      return 1;
    }
  }
  // Said plainly here, before libfuse says it its own way.
  const int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) {
    complain(out, err, "cannot mount on %s: FUSE is not available here (/dev/fuse: %s)",
             mountpoint.c_str(), std::strerror(errno));
    return 1;
  }
  // The device is opened only to test it; libfuse opens its own.
  close(device);
  // Set only after every check passes; describe gives these to every entry.
  s.mounted = std::time(nullptr);
  s.owner = getuid();
  s.group = getgid();

  // mount returns early when there are no archives, so front() always exists here. "ro" lets the
  // kernel refuse most writes before they reach the callbacks.
  const std::string options = "ro,fsname=" + option_value(archives.front().path) + ",subtype=karv";
  const char* argv[] = {"karv", "-o", options.c_str()};
  // FUSE_ARGS_INIT takes char**, hence the const_cast; libfuse reads this argv only while building
  // the session.
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  const fuse_operations ops = operations();
  fuse* f = fuse_new(&args, &ops, sizeof ops, &s);
  if (f == nullptr) {
    complain(out, err, "cannot mount on %s: FUSE refused to start", mountpoint.c_str());
    return 1;
  }
  // fuse_daemonize forks without -f, so output still buffered would be written twice; it is
  // flushed first.
  std::fflush(out);
  if (fuse_mount(f, mountpoint.c_str()) != 0) {
    complain(out, err, "cannot mount on %s: FUSE is not available here (the system refused)",
             mountpoint.c_str());
    fuse_destroy(f);
    return 1;
  }
  fuse_session* session = fuse_get_session(f);
  // Stays 1 if the signal handlers or fuse_daemonize fail.
  int status = 1;
  if (fuse_set_signal_handlers(session) != 0) {
    complain(out, err, "cannot mount on %s: cannot handle signals", mountpoint.c_str());
  } else {
    // Without -f, karv returns once the file system is served, by a
    // process of its own in the background, which `fusermount3 -u` ends.
    if (fuse_daemonize(foreground ? 1 : 0) == 0) status = fuse_loop(f) == 0 ? 0 : 1;
    fuse_remove_signal_handlers(session);
  }
  // Reached once fuse_loop ends, by unmount or by signal; unmounting comes before destroying.
  fuse_unmount(f);
  fuse_destroy(f);
  return status;
}

#endif  // KARV_HAVE_FUSE3

}  // namespace

// Example: `-f /mnt --under docs a.karv b.karv` gives mount point /mnt, a.karv under docs, and
// b.karv at the root.
int mount(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  bool foreground = false;
  std::string mountpoint;
  bool have_mountpoint = false;
  std::vector<mounted_archive> archives;
  // The place that the next archive goes under, from --under PATH.
  std::string under;
  bool under_given = false;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A word shorter than two characters, such as "-", counts as a name, not an option, so "-"
    // reaches the standard-input check below. After "--", every word is a name.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      if (!have_mountpoint) {
        if (under_given)
          return usage(out, err, "--under goes before an archive, not the mount point");
        mountpoint = arg;
        have_mountpoint = true;
      } else {
        archives.push_back(mounted_archive{arg, under});
        under.clear();
        under_given = false;
      }
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "-f" || arg == "--foreground") {
      foreground = true;
    } else if (arg == "--under" || arg.rfind("--under=", 0) == 0) {
      if (arg == "--under") {
        if (i + 1 == args.size()) return usage(out, err, "--under takes a path");
        // The next word is taken as the path even when it begins with '-'.
        under = args[++i];
      } else {
        under = arg.substr(std::strlen("--under="));
      }
      under_given = true;
    } else {
      return usage(out, err, ("unknown option " + arg + " for mount").c_str());
    }
  }
  // A trailing --under would otherwise be dropped without a word.
  if (under_given) {
    return usage(out, err, ("--under " + under + " is followed by no archive").c_str());
  }
  if (!have_mountpoint || archives.empty()) {
    return usage(out, err, "mount takes a mount point and archives");
  }
  for (const mounted_archive& a : archives) {
    if (a.path == "-") {
      complain(out, err,
               "cannot mount standard input: a mount reads its archives where it likes, for as "
               "long as it lasts, which a stream cannot give; save it to a file first");
      return 1;
    }
  }
#ifdef KARV_HAVE_FUSE3
  return serve(mountpoint, archives, foreground, out, err);
#else
  (void)foreground;
  complain(out, err, "mount is not available: this karv was built without FUSE (libfuse3)");
  return 1;
#endif
}

}  // namespace karv
