#include "build/copy_engine.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "format/archive_format.h"
#include "platform/threads.h"

namespace dovavure {

namespace {

// A source file as the copy sees it: its directory, its own name, and its
// on-disk path, joined only when a message needs it. Nothing here allocates
// until then: the copy takes no memory of its own.
class source {
 public:
  source(source_directories& directories, std::uint32_t dir, const char* name)
      : directories_(directories), dir_(dir), name_(name) {}

  const std::string& path() {
    if (path_.empty()) path_ = directories_.path(dir_) + kPathSeparator + name_;
    return path_;
  }
  // The path of the directory that the run archives.
  const std::string& source_path() const { return directories_.path(0); }
  bool open(source_file* file, system_error* error) {
    return directories_.open_file(dir_, name_, file, error);
  }

 private:
  source_directories& directories_;
  const std::uint32_t dir_;
  const char* const name_;
  std::string path_;
};

// Each problem of the copy, told here alone, to `sink` as a value: its
// kind, the system's error number where a call failed, the file, and the
// line that tells it. All return false.
bool tell(problem_sink& sink, int code, const std::string& path, std::string text, int number = 0) {
  karv::core::failure why;
  why.message = printable_name(text);
  why.code = code;
  why.number = number;
  why.path = path;
  sink.problem(why);
  return false;
}
bool report_cannot_open(problem_sink& sink, source& file, const system_error& error) {
  return tell(sink, KARV_ERR_IO, file.path(), "cannot open " + file.path() + ": " + error.text,
              error.number);
}
bool report_cannot_read(problem_sink& sink, source& file, const system_error& error) {
  return tell(sink, KARV_ERR_IO, file.path(), "cannot read " + file.path() + ": " + error.text,
              error.number);
}
bool report_unmeasurable(problem_sink& sink, source& file, const system_error& error) {
  return report_cannot_read(
      sink, file, system_error{error.number, "its length cannot be learned (" + error.text + ")"});
}
bool report_changed(problem_sink& sink, source& file) {
  return tell(sink, KARV_ERR_CHANGED, file.path(), file.path() + " changed as we read it");
}
bool report_holds_more(problem_sink& sink, source& file, std::int64_t size) {
  return tell(sink, KARV_ERR_IO, file.path(),
              "cannot archive " + file.path() + ": it holds more than the " + std::to_string(size) +
                  " bytes that its length says");
}
bool report_holds_fewer(problem_sink& sink, source& file, std::int64_t size) {
  return tell(sink, KARV_ERR_IO, file.path(),
              "cannot archive " + file.path() + ": it holds fewer than the " +
                  std::to_string(size) + " bytes that its length says");
}

bool report_too_large(problem_sink& sink, source& file) {
  return tell(sink, KARV_ERR_LIMIT, file.path(),
              "cannot archive " + file.path() + ": it is larger than a KARV archive can hold (" +
                  std::to_string(kMaxArchiveSize) + " bytes)");
}

// A file that ended before its `size`: one that was cut while it was read
// shows it in its version; one whose version is `unchanged` since the open
// holds fewer bytes than its length says, as the system's generated files do.
bool report_ended_early(problem_sink& sink, source& file, bool unchanged, std::int64_t size) {
  return unchanged ? report_holds_fewer(sink, file, size) : report_changed(sink, file);
}

// The check of the archive's size limit, made with each file's length as
// the copy learns it at open: a file that no archive can hold, or one that
// does not fit behind the files before it.
bool fits_in_archive(problem_sink& sink, source& file, std::int64_t size, std::int64_t position) {
  if (archive_can_hold(position, size)) return true;
  if (!archive_can_hold(0, size)) return report_too_large(sink, file);
  return tell(sink, KARV_ERR_LIMIT, file.source_path(),
              "the files of " + file.source_path() +
                  " add up to more than a KARV archive can hold (" +
                  std::to_string(kMaxArchiveSize) + " bytes)");
}

// What the reading of the part of `f` that is `count` bytes long came to,
// once its version was learned where the read went well: the checks in
// the order that the copy makes them. A file that ended before the part did
// is judged by its version: cut as it was read, or holding fewer bytes than
// its length says.
bool judge_read(problem_sink& sink, source& file, const batch_file& f, std::size_t count) {
  const std::int64_t size = f.file.version.size;
  if (!f.read_ok) return report_cannot_read(sink, file, f.error);
  if (f.got < count)
    return report_ended_early(sink, file, f.version_ok && f.after == f.file.version, size);
  if (!f.version_ok) return report_unmeasurable(sink, file, f.error);
  if (f.after != f.file.version) return report_changed(sink, file);
  if (f.more) return report_holds_more(sink, file, size);
  return true;
}

// What a read of a file in parts gave, to be compared with another read of
// it in the same parts: 64 bits (each part mixed as MurmurHash64A mixes
// its input), so that two reads that differ agree by chance once in 2^64.
class digest {
 public:
  void add(const unsigned char* bytes, std::size_t count) {
    constexpr std::uint64_t kMul = 0xC6A4A7935BD1E995;
    constexpr int kShift = 47;
    std::uint64_t h = value_ ^ (count * kMul);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
      std::uint64_t k;
      std::memcpy(&k, bytes + i, 8);
      k *= kMul;
      k ^= k >> kShift;
      k *= kMul;
      h = (h ^ k) * kMul;
    }
    if (i < count) {
      std::uint64_t k = 0;
      for (std::size_t j = count; j > i; --j) k = (k << 8) | bytes[j - 1];
      h = (h ^ k) * kMul;
    }
    h ^= h >> kShift;
    h *= kMul;
    h ^= h >> kShift;
    value_ = h;
  }
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = 0;
};

// Reads the file `input` again, whole, through `buffer` (kCopyBufferSize
// bytes), part by part as copy_opened read it, and checks it against the
// `first` read: the same version, and the same bytes.
bool reads_again_alike(file_system& fs, source& file, const source_file& input,
                       unsigned char* buffer, const digest& first, problem_sink& sink) {
  const std::int64_t size = input.version.size;
  batch_file f;
  f.file = input;
  f.buffer = buffer;
  f.room = kCopyBufferSize;
  digest again;
  for (std::int64_t done = 0;;) {
    const std::int64_t remaining = size - done;
    const std::size_t chunk = remaining < static_cast<std::int64_t>(kCopyBufferSize)
                                  ? static_cast<std::size_t>(remaining)
                                  : kCopyBufferSize;
    read_part(fs, f, done, chunk);
    done += static_cast<std::int64_t>(chunk);
    const bool finished = f.read_ok && f.got == chunk && done < size;
    if (!finished) {
      if (f.read_ok) learn_version(fs, f);
      if (!judge_read(sink, file, f, chunk)) return false;
    }
    again.add(buffer, chunk);
    if (!finished) break;
  }
  return again.value() == first.value() || report_changed(sink, file);
}

// What the first read of an unmeasured file brought: the `got` bytes at
// `bytes`. `kept` when the file has not changed since it was opened: the
// bytes are its first ones.
struct first_read {
  const unsigned char* bytes = nullptr;
  std::size_t got = 0;
  bool kept = false;

  // Whether a file whose whole `size` bytes start with `now` (at least
  // `got` of them there, where `got` is at most `size`) could have given
  // this read. A read that came short says nothing more: some file systems
  // cut reads short before the end.
  bool matches(const unsigned char* now, std::int64_t size) const {
    return static_cast<std::int64_t>(got) <= size && std::memcmp(bytes, now, got) == 0;
  }
};

// Appends the bytes of the opened file `input` to the archive, in parts of
// at most the buffer's size, and records their offset and length in
// `entry`. The file must hold still while it is read: the archive gets
// exactly the bytes of the version that `input` describes, all of them, or
// the run fails. Where the file was read once already (`seen`), its bytes
// are taken from there when the file is known not to have changed since,
// and must agree with what is read now otherwise.
//
// Each part is read into the copy buffer behind the bytes already held
// there, and the buffer goes to the archive only when the next part would
// not fit.
//
// A file that a process holds mapped (`mapped`), which may change without
// its version showing it, is then read again, whole, and the run fails
// unless both reads agree.
bool copy_opened(file_system& fs, source& file, const source_file& input,
                 entry_table::entry_ref entry, archive_output& archive, problem_sink& sink,
                 bool mapped, const first_read* seen = nullptr) {
  const std::int64_t size = input.version.size;
  bool ok = fits_in_archive(sink, file, size, archive.position());
  if (ok) {
    entry.set_offset(static_cast<std::int32_t>(archive.position()));
    entry.set_size(static_cast<std::int32_t>(size));
  }
  const bool reuse = seen != nullptr && seen->kept && static_cast<std::int64_t>(seen->got) <= size;
  // A large file that no process holds mapped goes from file to file by
  // the system where it can, after its first part (which a first read, if
  // any, is checked against or taken from), and is checked as any last
  // part is: the byte past its length asked for, and its version after.
  bool by_range = !mapped && size >= kLeastRangeCopy;
  batch_file f;
  f.file = input;
  digest read;
  for (std::int64_t done = 0; ok;) {
    if (by_range && done > 0) {
      by_range = false;
      while (done < size) {
        const std::size_t copied =
            archive.copy_from(input.handle, done, static_cast<std::size_t>(size - done));
        if (copied == 0) break;
        done += static_cast<std::int64_t>(copied);
      }
      if (archive.failed()) {
        ok = false;
        break;
      }
      if (done == size) {
        f.room = 0;
        read_part(fs, f, done, 0);
        if (f.read_ok) learn_version(fs, f);
        ok = judge_read(sink, file, f, 0);
        break;
      }
      // The rest through the buffer, from where the system stopped.
    }
    const std::int64_t remaining = size - done;
    const std::size_t chunk = remaining < static_cast<std::int64_t>(kCopyBufferSize)
                                  ? static_cast<std::size_t>(remaining)
                                  : kCopyBufferSize;
    f.buffer = archive.room(chunk);
    if (f.buffer == nullptr) {
      ok = false;
      break;
    }
    f.room = archive.spare();
    const bool first = done == 0;
    std::size_t filled = 0;
    if (first && reuse) {
      std::memcpy(f.buffer, seen->bytes, seen->got);
      filled = seen->got;
    }
    read_part(fs, f, done, chunk, filled);
    done += static_cast<std::int64_t>(chunk);
    const bool finished = f.read_ok && f.got == chunk && done < size;
    if (!finished) {
      if (f.read_ok) learn_version(fs, f);
      ok = judge_read(sink, file, f, chunk);
    }
    if (ok && first && seen != nullptr && !reuse && !seen->matches(f.buffer, size)) {
      ok = report_changed(sink, file);
    }
    if (ok && mapped) read.add(f.buffer, chunk);
    if (ok) archive.fill(chunk);
    if (!finished) break;
  }
  if (!ok || !mapped) return ok;
  // The copy buffer is free once the first read's bytes are written.
  unsigned char* const again = archive.scratch();
  return again != nullptr && reads_again_alike(fs, file, input, again, read, sink);
}

}  // namespace

// One thread that runs a job at a time beside the copy: the opening and
// reading of the next batch while the copy judges and writes the one
// before. The system does the work of both on two processors at once.
class copy_engine::prefetcher {
 public:
  prefetcher() : thread_(helper_thread([this] { serve(); })) {}
  ~prefetcher() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void start(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = std::move(job);
    }
    changed_.notify_all();
  }

  // Returns once the job started last is done; throws what it threw
  // (std::bad_alloc), here, where the copy can report it.
  void wait() {
    if (const std::exception_ptr thrown = settle()) std::rethrow_exception(thrown);
  }
  // The same, where the copy is throwing already.
  void wait_quietly() { settle(); }

 private:
  // Waits for the job, and takes what it threw, if anything.
  std::exception_ptr settle() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !job_; });
    return std::exchange(thrown_, nullptr);
  }

  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || job_; });
      if (!job_) return;
      lock.unlock();
      std::exception_ptr thrown;
      try {
        job_();
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      thrown_ = thrown;
      job_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  std::exception_ptr thrown_;
  bool stopping_ = false;
  std::thread thread_;
};

copy_engine::copy_engine(file_system& fs)
    : fs_(fs),
      first_read_alone_(new unsigned char[kCopyBufferSize]),
      spans_(new byte_span[kBatchFiles]) {
  for (batch& b : batches_) {
    b.files.reset(new batch_file[kBatchFiles]);
    b.first_reads.reset(new unsigned char[kFirstReadBytes]);
  }
}

copy_engine::~copy_engine() = default;

bool copy_engine::start_prefetcher() {
  if (prefetcher_ != nullptr) return true;
  try {
    prefetcher_.reset(new prefetcher);
  } catch (const std::system_error&) {
    // No thread to be had (a limit on threads or on address space): the
    // copy goes on a batch at a time, alone.
    return false;
  }
  return true;
}

void copy_engine::open_batch(source_directories& directories, const entry_table& table,
                             std::size_t first, batch& b, bool keeping_others) {
  // Where the file system makes a call a file either way, one file at a
  // time: no more descriptors held than the copy of one file needs; but
  // where it serves two threads, batches all the same, the next opened and
  // read beside the copy.
  const std::size_t batch_files = fs_.batches_calls() || fs_.serves_two_threads() ? kBatchFiles : 1;
  // The directories of the batch's files stay open until the files are.
  system_error error;
  std::size_t count = 0;
  b.first = first;
  b.opened = 0;
  b.read = false;
  for (; count < batch_files && first + count < table.entry_count(); ++count) {
    const std::uint32_t tag = table.tag(first + count);
    const directory* dir = count == 0 && !keeping_others
                               ? directories.hold(tag, &error)
                               : directories.hold_keeping_others(tag, &error);
    if (dir == nullptr) break;
    b.files[count].file = source_file();
    b.files[count].dir = dir;
    b.files[count].name = last_component(table[first + count].name());
  }
  if (count == 0) return;
  // The clock is read before the files are opened: see unchanged_since.
  b.clocked = fs_.read_clock(&b.opened_at);
  b.opened = fs_.open_files(b.files.get(), count);
}

void copy_engine::read_batch(batch& b) {
  const std::size_t slot = std::min(kFirstReadBytes / b.opened, kCopyBufferSize);
  for (std::size_t m = 0; m < b.opened; ++m) {
    b.files[m].buffer = b.first_reads.get() + m * slot;
    b.files[m].room = slot;
  }
  fs_.read_files(b.files.get(), b.opened);
  b.read = true;
}

void copy_engine::find_shared_mappings() { fs_.find_shared_mappings(&mapped_); }

bool copy_engine::copy_all(source_directories& directories, entry_table& table,
                           archive_output& archive, copy_observer& observer) {
  observer_ = &observer;
  std::size_t failed = 0;
  const bool copied = copy_from(directories, table, archive, &failed);
  // The prefetcher's thread ends with the copy: a program that calls the
  // library's writer keeps no thread of it between calls.
  prefetcher_.reset();
  if (copied) return true;
  // The run has failed. When a source file was the cause, every later file
  // that cannot be opened, or that no archive could hold, is reported too,
  // so that one run shows them all;
  // nothing more is read or written. A failed write ends the copy at once.
  if (!archive.failed()) report_unopenable(directories, table, failed + 1);
  return false;
}

bool copy_engine::copy_from(source_directories& directories, entry_table& table,
                            archive_output& archive, std::size_t* failed) {
  system_error error;
  batch* current = &batches_[0];
  batch* next = &batches_[1];
  bool prefetched = false;  // `current` was opened (and read) beside the batch before
  for (std::size_t i = 0; i < table.entry_count();) {
    if (!prefetched) open_batch(directories, table, i, *current);
    prefetched = false;
    if (current->opened > 0) {
      // A batch of many files opened unmeasured is judged and written while
      // the next is opened and read: the prefetcher takes the ring and the
      // directories until it is done, the copy neither. The two batches'
      // files together stay within the descriptors of two batches, which
      // the budget of a batch leaves room for.
      const std::size_t after = i + current->opened;
      const bool ahead = fs_.serves_two_threads() && current->opened > 1 &&
                         !current->files[0].file.measured && after < table.entry_count() &&
                         start_prefetcher();
      if (ahead) {
        // Read first: the ring serves one thread at a time.
        if (!current->read) read_batch(*current);
        prefetcher_->start([&, next, after] {
          open_batch(directories, table, after, *next, true);
          if (next->opened > 1 && !next->files[0].file.measured) read_batch(*next);
        });
      }
      bool ok = false;
      try {
        ok = copy_batch(directories, table, *current, archive, failed);
        if (ahead) prefetcher_->wait();
      } catch (...) {
        // Out of memory, here or in the prefetcher, which uses the
        // directories and the table until it is done: no file stays open.
        if (ahead) prefetcher_->wait_quietly();
        close_from(*current, 0);
        if (ahead) close_from(*next, 0);
        throw;
      }
      close_from(*current, 0);
      if (!ok) {
        if (ahead) close_from(*next, 0);
        return false;
      }
      i = after;
      prefetched = ahead && next->opened > 0;
      std::swap(current, next);
      continue;
    }
    // The first file could not be opened in a batch: alone, it is tried
    // again (after directory handles are given back) and the reason told.
    *failed = i;
    announce(table, i);
    source file(directories, table.tag(i), last_component(table[i].name()));
    source_file input;
    if (!file.open(&input, &error)) return report_cannot_open(*observer_, file, error);
    const bool ok = copy_opened(fs_, file, input, table[i], archive, *observer_,
                                mapped_.holds(input.version.id));
    fs_.close_file(input.handle);
    if (!ok) return false;
    ++i;
  }
  return true;
}

void copy_engine::report_unopenable(source_directories& directories, const entry_table& table,
                                    std::size_t first) {
  system_error error;
  batch& b = batches_[0];
  for (std::size_t i = first; i < table.entry_count();) {
    open_batch(directories, table, i, b);
    const std::size_t opened = b.opened;
    // A file that no archive can hold is reported too, as it is opened.
    for (std::size_t k = 0; k < opened; ++k) {
      batch_file& f = b.files[k];
      source file(directories, table.tag(i + k), f.name);
      if (!f.file.measured) {
        // Learned now, as the open of a measured file learns it.
        learn_version(fs_, f);
        if (!f.version_ok) {
          report_cannot_open(
              *observer_, file,
              system_error{f.error.number, "its length cannot be learned (" + f.error.text + ")"});
          continue;
        }
        if (!f.after.regular) {
          report_cannot_open(*observer_, file, system_error{0, "not a regular file"});
          continue;
        }
        f.file.version = f.after;
      }
      if (!archive_can_hold(0, f.file.version.size)) report_too_large(*observer_, file);
    }
    close_from(b, 0);
    i += opened;
    if (opened > 0 || i == table.entry_count()) continue;
    // As in the copy: alone, tried again, and the reason told.
    source file(directories, table.tag(i), last_component(table[i].name()));
    source_file input;
    if (file.open(&input, &error)) {
      if (!archive_can_hold(0, input.version.size)) report_too_large(*observer_, file);
      fs_.close_file(input.handle);
    } else {
      report_cannot_open(*observer_, file, error);
    }
    ++i;
  }
}

bool copy_engine::copy_batch(source_directories& directories, entry_table& table, batch& b,
                             archive_output& archive, std::size_t* failed) {
  if (!b.files[0].file.measured) return copy_unmeasured(directories, table, b, archive, failed);
  const std::size_t first = b.first;
  const std::size_t opened = b.opened;
  // Files measured as they were opened (one at a time, where the file
  // system does not batch its calls): each is copied alone.
  for (std::size_t k = 0; k < opened; ++k) {
    const batch_file& f = b.files[k];
    announce(table, first + k);
    source file(directories, table.tag(first + k), f.name);
    *failed = first + k;
    if (!copy_opened(fs_, file, f.file, table[first + k], archive, *observer_,
                     mapped_.holds(f.file.version.id))) {
      return false;
    }
  }
  return true;
}

bool copy_engine::copy_unmeasured(source_directories& directories, entry_table& table, batch& b,
                                  archive_output& archive, std::size_t* failed) {
  const std::size_t first = b.first;
  const std::size_t opened = b.opened;
  batch_file* const files = b.files.get();
  // A file alone is read straight into the free space of the archive
  // writer's buffer, behind the bytes held there, and stays there when it
  // held still. The files of a larger batch are read each into a slot of
  // its own and go to the archive from there, the batch in one gathered
  // write. Then every version is learned, and the clock read again.
  const bool alone = opened == 1;
  if (alone) {
    files[0].buffer = archive.room(kLeastRoomAlone);
    if (files[0].buffer == nullptr) return false;
    files[0].room = archive.spare();
    fs_.read_files(files, 1);
  } else if (!b.read) {
    read_batch(b);
  }
  for (std::size_t m = 0; m < opened; ++m) learn_version(fs_, files[m]);
  clock_reading checked;
  const bool clocked = b.clocked && fs_.read_clock(&checked);
  std::size_t pending = 0;  // spans of the batch not yet written
  std::int64_t pending_bytes = 0;
  for (std::size_t m = 0; m < opened; ++m) {
    entry_table::entry_ref entry = table[first + m];
    const batch_file& g = files[m];
    announce(table, first + m);
    source file(directories, table.tag(first + m), g.name);
    *failed = first + m;
    if (g.version_ok && !g.after.regular)
      return report_cannot_open(*observer_, file, system_error{0, "not a regular file"});
    if (!g.read_ok) return report_cannot_read(*observer_, file, g.error);
    if (!g.version_ok) return report_unmeasurable(*observer_, file, g.error);
    const std::int64_t size = g.after.size;
    // Whole, and unchanged since it was opened: the first read holds it. A
    // file that a process holds mapped may have changed all the same.
    const bool mapped = mapped_.holds(g.after.id);
    const bool kept =
        clocked && !mapped && fs_.unchanged_since(*g.dir, g.after, b.opened_at, checked);
    if (kept && g.ended && static_cast<std::int64_t>(g.got) == size) {
      const std::int64_t position = archive.position() + pending_bytes;
      if (!fits_in_archive(*observer_, file, size, position)) return false;
      entry.set_offset(static_cast<std::int32_t>(position));
      entry.set_size(static_cast<std::int32_t>(size));
      if (alone) {
        archive.fill(g.got);
      } else {
        spans_[pending++] = byte_span{g.buffer, g.got};
        pending_bytes += size;
      }
      continue;
    }
    // Otherwise the file is read again, the careful way, from the version
    // learned after the first read, which must agree with it. What the
    // first read brought goes where the second read cannot write over it.
    if (pending > 0 && !archive.write_spans(spans_.get(), pending)) return false;
    pending = 0;
    pending_bytes = 0;
    first_read seen;
    seen.bytes = g.buffer;
    if (alone) {
      std::memcpy(first_read_alone_.get(), g.buffer, g.got);
      seen.bytes = first_read_alone_.get();
    }
    seen.got = g.got;
    seen.kept = kept;
    source_file input = g.file;
    input.version = g.after;
    input.measured = true;
    if (!copy_opened(fs_, file, input, entry, archive, *observer_, mapped, &seen)) return false;
  }
  return pending == 0 || archive.write_spans(spans_.get(), pending);
}

void copy_engine::announce(const entry_table& table, std::size_t i) {
  static_cast<void>(table);
  observer_->saving(i);
}

void copy_engine::close_from(const batch& b, std::size_t from) {
  if (from < b.opened) fs_.close_files(b.files.get() + from, b.opened - from);
}

}  // namespace dovavure
