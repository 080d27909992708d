// The little that dovavure needs from the operating system: directory
// listings, reading source files and writing the archive through a temporary
// file. One implementation per platform, chosen by the build; tests put an
// in-memory one or a fault-injecting wrapper in its place.
//
// Every call takes what it needs and returns what it learns: the layer keeps
// no state between calls, so no call behaves differently because of an
// earlier one. Functions that can fail return false and fill `error` with
// the system's error number and its reason, such as "No such file or
// directory".
#ifndef DOVAVURE_LIB_PLATFORM_FILE_SYSTEM_H_
#define DOVAVURE_LIB_PLATFORM_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dovavure {

// Why a call failed: the system's error number (errno; on Windows, the
// errno nearest to the system's own code), 0 where the failure is none of
// the system's, and the reason in words. Callers take the number from here,
// never from the words.
struct system_error {
  int number = 0;
  std::string text;
};

// Joins the components of on-disk paths.
#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

enum class node_kind {
  regular,    // a regular file, possibly reached through a link
  directory,  // a directory, possibly reached through a link
  other,      // a FIFO, socket or device: never opened
  unreadable  // could not be described (a dangling link, say); see `error`
};

// What tells two directory entries apart as the same file or directory: the
// device and inode, or the volume serial number and file index.
struct node_id {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const node_id& o) const { return device == o.device && index == o.index; }
  bool operator!=(const node_id& o) const { return !(*this == o); }
  bool operator<(const node_id& o) const {
    return device != o.device ? device < o.device : index < o.index;
  }
};

struct node_info {
  node_kind kind = node_kind::unreadable;
  node_id id;
  std::int64_t size = 0;  // for regular files
  system_error error;     // for unreadable ones
};

struct dir_item {
  std::string name;  // the name as the platform reports it
  // Links are followed. Where the listing itself tells an entry's kind, as
  // it does on Linux for most, `info` holds only the kind: its id and size
  // are learned when the entry is opened.
  node_info info;
  bool link = false;  // a symbolic link: `info` tells of what it leads to
};

// A directory held open: its entries are listed, and files and
// subdirectories opened, by their names in it. Closed when destroyed.
class directory {
 public:
  virtual ~directory() = default;
};
using directory_ptr = std::unique_ptr<directory>;

// The files that processes hold mapped shared and writable, as one look at
// every process's mappings found them. A process writes such a file through
// its mapping without the system stamping its times (Linux stamps only the
// first write to a page after the page was written out), so that a change
// time cannot show that it held still.
struct shared_mappings {
  std::vector<node_id> files;  // in ascending order, each once
  bool holds(const node_id& id) const;
};

// A source file or the archive being written: a descriptor or a HANDLE.
using file_handle = std::intptr_t;

// What tells one version of a file from another: a file rewritten, cut or
// extended shows a change in at least one of them. Times are in the
// platform's own units.
struct file_version {
  std::int64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;  // status change; 0 where the platform has none
  // False when what is open is no regular file (a FIFO or a directory that
  // took a listed file's place).
  bool regular = true;
  // The open file's identity, where the platform learns it with the rest
  // (POSIX); zero elsewhere. Not compared: an open file keeps it.
  node_id id;
  bool operator==(const file_version& o) const {
    return size == o.size && modified == o.modified && changed == o.changed && regular == o.regular;
  }
  bool operator!=(const file_version& o) const { return !(*this == o); }
};

// A source file opened for reading, with its length and version as the open
// file itself gives them, where `measured`. The batch opens of a platform
// that can tell from a file's change time that it held still (see
// file_system::unchanged_since) leave files unmeasured: the copy reads them
// first and learns their length and version after.
struct source_file {
  file_handle handle = -1;
  file_version version;
  bool measured = true;
};

// A reading of the clock that stamps files' change times, with the
// system's steady clock beside it, in the platform's units.
struct clock_reading {
  std::int64_t wall = 0;
  std::int64_t steady = 0;
};

// One file of a batch: the copy opens many small files, and reads them
// whole, a batch at a time (see file_system::open_files and read_files).
// A large file is read through it too, one part at a time (see read_part).
struct batch_file {
  // Set before open_files: the file `name` of `dir`.
  const directory* dir = nullptr;
  const char* name = nullptr;
  // Set by open_files for each file it opened.
  source_file file;

  // Set before reading: where the bytes go, and how many bytes from there
  // may be written: for a measured file at least the part's length (the
  // byte past the file's length may be written there when `room` allows),
  // for an unmeasured one as many as may come.
  unsigned char* buffer = nullptr;
  std::size_t room = 0;
  // Set by the reading, as a copy that stops at its first problem sees it:
  bool read_ok = false;  // no read failed; else `error` says why
  std::size_t got = 0;   // bytes of the part read: fewer when the file ended early
  bool more = false;     // a byte past the file's length came
  bool ended = false;    // unmeasured: the read came short of `room` (see read_unmeasured)
  // Set by learn_version:
  bool version_ok = false;  // `after` was learned; else `error` says why
  file_version after;       // its version once read
  system_error error;
};

// Where the archive goes: the file that writing its path replaces or
// creates, with links followed, and the directory entry that names it.
struct archive_target {
  std::string path;  // links resolved: the temporary file goes beside it
  bool exists = false;
  node_info info;  // of the file there, when it exists
  // The directory that holds the entry, and the entry's name in it, when
  // that directory exists.
  bool has_directory = false;
  node_id directory;
  std::string name;
  // What the new archive keeps of the file it replaces; -1 where nothing.
  std::int64_t permissions = -1;
  std::int64_t owner = -1;
  std::int64_t group = -1;
};

// Bytes to write, one run of a gathered write (see write_gathered_at).
struct byte_span {
  const void* data = nullptr;
  std::size_t count = 0;
};

// Where a gathered write that the system may cut short stands: `take`
// gives the runs still to write (the rest of the span a write stopped in,
// then the spans after it, empty ones left out), `advance` moves past the
// bytes a write took.
class span_cursor {
 public:
  span_cursor(const byte_span* spans, std::size_t count) : spans_(spans), count_(count) {}
  // Fills up to `most` runs; none once every byte is written.
  std::size_t take(byte_span* runs, std::size_t most) const;
  void advance(std::size_t written);

 private:
  const byte_span* spans_;
  std::size_t count_;
  std::size_t next_ = 0;     // the first span not written whole
  std::size_t skipped_ = 0;  // bytes of spans_[next_] written already
};

// The archive while it is written: an open temporary file beside the
// archive's path. `temp_path` is empty while the file has no name (Linux
// makes such files, which nothing can leave behind until they are named,
// just before the rename).
struct output_file {
  file_handle handle = -1;
  std::string temp_path;
};

class file_system {
 public:
  virtual ~file_system() = default;

  // Finds where writing the archive at `path` would put it. False only
  // when links lead nowhere (they loop, say).
  virtual bool locate_archive(const std::string& path, archive_target* target,
                              system_error* error) = 0;

  // Opens the directory `name` of `parent`, or, when `parent` is null, the
  // directory at the path `name`, following links. `id` identifies it.
  virtual bool open_directory(const directory* parent, const std::string& name, directory_ptr* dir,
                              node_id* id, system_error* error) = 0;

  // Lists the entries of `dir`, without its entries for itself and its
  // parent, in the platform's order.
  virtual bool list_directory(const directory& dir, std::vector<dir_item>* items,
                              system_error* error) = 0;

  // The directory entry that the link `name` of `dir` leads to, followed
  // link after link to its end, whether that entry exists yet or not: the
  // directory that holds it (`holder`) and its name there. False when the
  // links cannot be followed, and where the platform does not tell (the
  // default).
  virtual bool link_end(const directory& dir, const std::string& name, node_id* holder,
                        std::string* end_name, system_error* error);

  // Opens the regular file `name` of `dir` for reading; anything else is
  // refused with "not a regular file", and nothing opening it could block on.
  virtual bool open_file(const directory& dir, const char* name, source_file* file,
                         system_error* error) = 0;
  // Reads at most `count` bytes from `offset` on; `*got` is 0 only at the end
  // of the file.
  virtual bool read_at(file_handle file, std::int64_t offset, void* buffer, std::size_t count,
                       std::size_t* got, system_error* error) = 0;
  // The file's version now.
  virtual bool version_of(file_handle file, file_version* version, system_error* error) = 0;
  virtual void close_file(file_handle file) = 0;
  // What identifies the open file `file`, as `node_id` tells files apart.
  // False where the platform does not tell (the default).
  virtual bool identify(file_handle file, node_id* id, system_error* error);

  // Opens the files of `batch`, in order, as open_file does, and stops at
  // the first that cannot be opened, or where the files open at once would
  // take more descriptors than the process can spare: returns how many were
  // opened, each with its `file` set. The default makes one open_file call a file; a system that
  // can batch its calls opens them all at once (then closes those opened
  // past the first failure). A system that can tell from a file's change
  // time that it held still may leave the files unmeasured, and then opens
  // whatever holds the name, as long as opening it cannot block: the copy
  // learns what it opened from its version after the read.
  virtual std::size_t open_files(batch_file* batch, std::size_t count);
  // Reads each file of `batch`, opened by open_files, from its start into
  // its `buffer`: a measured file by the rule of read_part, its length in
  // bytes and one more to catch a file that holds more than its length
  // says; an unmeasured one by the rule of read_unmeasured. Each file's
  // reading ends at its first problem, reported in its own fields. The
  // buffers must not overlap, but the byte past a measured file's length
  // may fall on the next file's bytes: the default reads the files in
  // order, one read_at call at a time. The files stay open.
  virtual void read_files(batch_file* batch, std::size_t count);
  // Closes the files of `batch`; the default makes one call a file.
  virtual void close_files(const batch_file* batch, std::size_t count);
  // How many directory handles the walk and the copy may keep open at once,
  // besides the files that they open: as many as the process can spare.
  // The default keeps 256.
  virtual std::size_t directory_handles() const { return 256; }

  // True where open_files and read_files batch their calls.
  virtual bool batches_calls() const { return false; }
  // True where open_files and read_files (and the directory opens on the
  // way) may run on one thread while the other calls run on another: the
  // copy then opens and reads the next batch beside the one it writes.
  virtual bool serves_two_threads() const { return false; }

  // Reads the clock that stamps change times; false where the platform
  // cannot tell from a change time that a file held still (the default).
  virtual bool read_clock(clock_reading* now);
  // True when `now`, a file's version learned after it was read, shows
  // that the file of `dir` has not changed since `opened`, a reading of the
  // clock taken before it was opened: its change time is older than that
  // by more than the file system's clock may lag, and the clock ran
  // steadily from `opened` to `checked`, read after `now` was learned.
  // False wherever a change could hide: file systems whose times come from
  // another machine's clock, say. The default is false.
  virtual bool unchanged_since(const directory& dir, const file_version& now,
                               const clock_reading& opened, const clock_reading& checked);

  // Finds the files that processes hold mapped shared and writable now (see
  // shared_mappings): not those mapped after, nor those whose mappings are
  // made writable after (mprotect). Only the mappings that the process may
  // see are found:
  // on Linux those of the processes whose /proc/PID/maps it may read, which
  // leaves out other users' processes but for root, and every process where
  // /proc is not mounted, or mounted with hidepid. The default finds none
  // (Windows cannot tell).
  virtual void find_shared_mappings(shared_mappings* found);

  // Creates an empty temporary file in the directory of `target.path`, to
  // be moved there by `commit` or deleted by `discard`, with the permissions
  // (and owner, where the process may set it) of the file it will replace,
  // or those that a newly created file would get. An interrupted process
  // deletes it on its way out.
  virtual bool create_temporary(const archive_target& target, output_file* file,
                                system_error* error) = 0;
  // Writes all `count` bytes at `offset`.
  virtual bool write_at(const output_file& file, std::int64_t offset, const void* data,
                        std::size_t count, system_error* error) = 0;
  // Writes the `count` spans one after the other from `offset` on, all
  // their bytes, as write_at would write them joined. The default makes one
  // write_at call a span; a system that can gathers them in one call.
  virtual bool write_gathered_at(const output_file& file, std::int64_t offset,
                                 const byte_span* spans, std::size_t count, system_error* error);
  // Copies up to `count` bytes of the source file `from`, from `offset` on,
  // into `to` at `to_offset`, within the system, where it can move them
  // from file to file without the program reading and writing them (Linux's
  // copy_file_range). Returns how many bytes it copied, which may be fewer
  // than asked; 0 where it copied none: it cannot copy between these two
  // files (another file system, a kind of file that it does not copy), the
  // source ended, or the call failed. Then the caller reads and writes the
  // rest itself, and those calls tell what went wrong, if anything did.
  // The default copies nothing.
  virtual std::size_t copy_range(file_handle from, std::int64_t offset, const output_file& to,
                                 std::int64_t to_offset, std::size_t count);
  // Closes the temporary file and puts it in place of `target.path` in one
  // step. On failure the temporary file is gone.
  virtual bool commit(const output_file& file, const archive_target& target,
                      system_error* error) = 0;
  // Closes and deletes the temporary file.
  virtual void discard(const output_file& file) = 0;
};

// The copy's rule for reading a measured file, the one way every copy
// reads one: the part of `f.file` that starts at byte `start` and is `count`
// bytes long goes to `f.buffer`, read_at call after read_at call until it
// is all there or the file ends; the first `filled` of its bytes are there
// already. When the part ends at the file's length, one byte more is asked
// for, by the last read where `f.room` allows, else by one read of its own.
// Sets `read_ok`, `got`, `more` and `error`.
void read_part(file_system& fs, batch_file& f, std::int64_t start, std::size_t count,
               std::size_t filled = 0);

// The rule for reading an unmeasured file from its start: one read_at call
// for as many bytes as `f.room` takes. One that comes short (`ended`) has
// most likely met the file's end; the copy takes the read as the whole
// file only where its length, learned after, is what was read, and the
// file system's change times show that it held still (see
// file_system::unchanged_since); otherwise it reads the file again by
// read_part. Sets `read_ok`, `got`, `ended` and `error`.
void read_unmeasured(file_system& fs, batch_file& f);

// The check after the reading: learns the version of `f.file` now, to be
// compared with the one seen at open. Sets `version_ok`, `after` and
// `error`.
void learn_version(file_system& fs, batch_file& f);

// The operating system's file system.
file_system& system_file_system();

// The same for a program whose command line is UTF-8 (karv): on Windows,
// the paths that it gives to locate_archive and to open_directory without
// a parent are UTF-8, where dovavure.exe's are in the ANSI code page. The
// names in directories are in the ANSI code page for both, as listings give
// them and archives store them. Elsewhere it is system_file_system().
file_system& utf8_path_file_system();

// Standard input, for identify.
file_handle standard_input();

// Another instance of it, which writes the archive through a named
// temporary file even where the system could make one without a name, as it
// does where it cannot; for the tests of that way. Windows always names it.
// `batched_io` lets it batch the calls of open_files and read_files (on
// Linux, through io_uring) where the system allows it, as
// system_file_system() does; without it, or where the system refuses, they
// take the default way, one call at a time.
std::unique_ptr<file_system> make_system_file_system(bool unnamed_temporaries,
                                                     bool batched_io = true);

}  // namespace dovavure

#endif  // DOVAVURE_LIB_PLATFORM_FILE_SYSTEM_H_
