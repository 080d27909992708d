// The copy of every file's bytes into the archive, in table order. Files
// are opened a batch at a time, so that a file system that can batch its
// calls makes a few calls for hundreds of files. Where the file system
// measures files as it opens them, each is read into the free space of the
// archive writer's buffer, behind the bytes held there. Where it opens
// them unmeasured, each is read once, into a slot of its own (a batch) or
// the writer's free space (a file alone), and measured after: a file whose
// change time shows that it held still since it was opened is copied from
// there, and any other is read again, checked against that first read. A file larger than the
// buffer streams through it in chunks, alone. A file that a process holds
// mapped shared, whose bytes may change without its version showing it, is
// read twice whole, and both reads must agree. Either way the archive gets
// one whole version of each file, or the run fails.
#ifndef DOVAVURE_LIB_BUILD_COPY_ENGINE_H_
#define DOVAVURE_LIB_BUILD_COPY_ENGINE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "build/archive_output.h"
#include "build/problem_sink.h"
#include "format/entry_table.h"
#include "platform/file_system.h"
#include "walk/source_directories.h"

namespace dovavure {

// Files opened at once, at most.
constexpr std::size_t kBatchFiles = 256;
// Where the files of a batch that are opened unmeasured are read first,
// each into a slot of its own.
constexpr std::size_t kFirstReadBytes = 4 << 20;
// The least room that a file opened unmeasured, alone, is read into: where
// the archive writer's buffer has less free, its bytes are written first.
constexpr std::size_t kLeastRoomAlone = 64 << 10;
// The least length of a file whose bytes the system is asked to copy from
// file to file (see file_system::copy_range), past the part that the
// buffer takes first: below it, the reads and writes through the buffer
// cost no more.
constexpr std::int64_t kLeastRangeCopy = 1 << 20;
static_assert(kBatchFiles <= archive_output::kMostSpans,
              "a batch is written in one gathered write");
static_assert(kLeastRoomAlone <= kCopyBufferSize && kCopyBufferSize <= kFirstReadBytes,
              "a file read alone fits where its first read is kept");

class copy_engine {
 public:
  // Takes all the memory that the copy needs; creates nothing.
  explicit copy_engine(file_system& fs);
  ~copy_engine();
  copy_engine(const copy_engine&) = delete;
  copy_engine& operator=(const copy_engine&) = delete;

  // Learns which files processes hold mapped shared (see
  // file_system::find_shared_mappings): those are read twice. Once, before
  // the first file is copied: a process that maps a file after this is not
  // seen.
  void find_shared_mappings();

  // Tells `observer` of each entry of `table` (its index) as its turn
  // comes, appends its file's bytes to `archive` and records their offset
  // and length in the entry. Stops copying at the first problem, told to
  // `observer`; then, unless writing the archive failed, opens every later
  // file without reading it, and tells each that cannot be opened or that
  // no archive could hold.
  bool copy_all(source_directories& directories, entry_table& table, archive_output& archive,
                copy_observer& observer);

 private:
  // A batch of files: opened from entry `first` on, and, where they are
  // many and opened unmeasured, read each into a slot of its own. While
  // the copy judges and writes one batch, the next may be opened and read
  // by another thread (see prefetcher): two of them take turns.
  struct batch {
    std::unique_ptr<batch_file[]> files;
    // The first reads of its files, a slot each, and the spans that go
    // to the archive from there.
    std::unique_ptr<unsigned char[]> first_reads;
    std::size_t first = 0;
    std::size_t opened = 0;
    bool read = false;  // its files were read into their slots
    // The clock, read before the batch was opened, where the system has one.
    bool clocked = false;
    clock_reading opened_at;
  };
  class prefetcher;
  // Makes the prefetcher's thread, once; false where the system gives none.
  bool start_prefetcher();

  void announce(const entry_table& table, std::size_t i);
  // Opens the files of `b` from entry `first` on, as many as the file
  // system takes at once; `b.opened` is how many were opened before the
  // first that could not be (0 when it is the first). Only the first may
  // make directories give their handles back, and none where
  // `keeping_others` (the batch before is still being copied).
  void open_batch(source_directories& directories, const entry_table& table, std::size_t first,
                  batch& b, bool keeping_others = false);
  // Reads the files of `b`, opened unmeasured and more than one, each
  // into its slot.
  void read_batch(batch& b);
  // The copy; on failure, `*failed` is the entry that failed.
  bool copy_from(source_directories& directories, entry_table& table, archive_output& archive,
                 std::size_t* failed);
  // Copies the files of `b`, which the caller closes.
  bool copy_batch(source_directories& directories, entry_table& table, batch& b,
                  archive_output& archive, std::size_t* failed);
  // The same, where the files were opened unmeasured: each is read as far
  // as its room goes (where read_batch has not read them), its version
  // learned, and copied from there when it has not changed since it was
  // opened; otherwise it is read again, or its reading carried on from the
  // first read where that holds its first bytes unchanged.
  bool copy_unmeasured(source_directories& directories, entry_table& table, batch& b,
                       archive_output& archive, std::size_t* failed);
  // Opens and closes every file from entry `first` on, and reports each
  // that cannot be opened or that no archive could hold.
  void report_unopenable(source_directories& directories, const entry_table& table,
                         std::size_t first);
  void close_from(const batch& b, std::size_t from);

  file_system& fs_;
  copy_observer* observer_ = nullptr;
  batch batches_[2];
  // Where a file read alone keeps its first read while it is read again.
  std::unique_ptr<unsigned char[]> first_read_alone_;
  std::unique_ptr<byte_span[]> spans_;
  // The files that processes held mapped as the copy began: read twice.
  shared_mappings mapped_;
  std::unique_ptr<prefetcher> prefetcher_;
};

}  // namespace dovavure

#endif  // DOVAVURE_LIB_BUILD_COPY_ENGINE_H_
