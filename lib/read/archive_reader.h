// The archive reader that the library's C interface, karv and the tests
// are built on: open an archive from a file or from memory, check it whole,
// find a file by name and read its bytes. Programs use it through karv.h
// (or the C++ classes over it in karv_reader.h); it is not installed.
//
// An archive is checked whole when it is opened, before anything in it is
// served: a reader that opened successfully holds a well-formed table whose
// files all lie inside the archive. Nothing is read from an archive that
// fails a check, and no size or count taken from it is trusted before it is
// checked against the archive's length.
//
// Functions that can fail return false and fill `error` with one line that
// says where and why, such as "assets.karv: entry 3 (maps\a.dat): reserved
// word is 0x00000001, expected 0", and, where it is a failure, with the
// error code of the C interface. Every `error` and `problems` may be null.
//
// Threads: once open, a reader may be used by several threads at once
// through its const members, which change nothing in it. open_file,
// open_memory, close, moving and destroying it must not run at the same
// time as any other call on the same reader.
#ifndef DOVAVURE_LIB_READ_ARCHIVE_READER_H_
#define DOVAVURE_LIB_READ_ARCHIVE_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "platform/archive_input.h"

namespace karv {
namespace core {

// One file of an archive, as its table entry describes it.
struct entry {
  std::uint32_t hash = 0;    // the name's hash
  std::uint32_t size = 0;    // the file's length in bytes
  std::uint32_t offset = 0;  // where its bytes start, from the start of the archive
  // The name as stored: the path below the archived directory, components
  // joined by backslashes, letter case kept. Points into the reader, and is
  // valid until it is closed or opens another archive.
  std::string_view name;
};

// An archive read through a program's own callbacks (karv_io): the struct
// is copied, and its close is called once, when the last holder of the
// stream lets it go: a reader, or the files opened from its mount.
class io_stream {
 public:
  explicit io_stream(const karv_io& io) : io_(io) {}
  ~io_stream() {
    if (io_.close != nullptr) io_.close(io_.user);
  }
  io_stream(const io_stream&) = delete;
  io_stream& operator=(const io_stream&) = delete;

  std::uint64_t size() const { return io_.size; }
  // One call of read_at; false when it fails or claims more than it was
  // asked for.
  bool read(std::uint64_t offset, void* buffer, std::size_t count, std::size_t* got) const {
    *got = 0;
    return io_.read_at(io_.user, offset, buffer, count, got) == 0 && *got <= count;
  }

 private:
  karv_io io_;
};

class reader {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  reader();
  ~reader();
  // A reader can be moved (returned from a function, kept in a vector): the
  // archive, its open file and the entries' names go with it, and the reader
  // moved from is closed. It cannot be copied.
  reader(reader&& other) noexcept;
  reader& operator=(reader&& other) noexcept;
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  // Opens and checks the archive at `path`. Reads its header and table into
  // memory (at most 50,000 entries of 272 bytes); file data is read from the
  // file on demand, so the archive stays open until close. Every check that
  // fails is added to `problems` when it is given, each naming the entry and
  // the field; `error` receives the first. Error messages begin with `path`.
  bool open_file(const std::string& path, error_out error,
                 std::vector<std::string>* problems = nullptr);

  // Opens and checks an archive held in memory. The bytes are not copied:
  // they must stay in place, unchanged, until close. Messages begin with the
  // entry or field, without a file name.
  bool open_memory(const void* data, std::size_t length, error_out error,
                   std::vector<std::string>* problems = nullptr);

  // Opens and checks an archive read through `stream`, which the reader
  // holds until it closes; `label` names it in messages.
  bool open_io(std::shared_ptr<const io_stream> stream, const std::string& label, error_out error,
               std::vector<std::string>* problems = nullptr);

  // Forgets the archive; an archive that failed to open is closed already.
  void close();

  bool is_open() const { return open_; }

  // The entries, in table order (ascending hash); index < entry_count().
  std::size_t entry_count() const { return count_; }
  entry entry_at(std::size_t index) const;

  // The index of the entry named `name`, or npos. A '/' in `name` is taken
  // as the backslash that separates components in the archive. Names are
  // compared with the ASCII capitals folded, as the hash folds them: "A.TXT"
  // finds a.txt. An archive of a tree that held names equal but for case
  // (README and readme) has an entry for each; find returns the first of
  // them in table order, and, for archives written by dovavure, that is the
  // one that comes first byte by byte (README). Takes O(log n) steps, plus
  // one per entry of the same hash.
  std::size_t find(std::string_view name) const;

  // The bytes of the entry at `index` as a view, for archives opened with
  // open_memory; false, with the view left empty, for one opened from a file.
  bool view(std::size_t index, std::string_view* bytes) const;

  // Reads up to `count` bytes of the entry at `index`, starting `position`
  // bytes into its data, into `buffer`, and sets `*got` to how many it
  // read (`got` may be null): fewer than `count` only at the end of the
  // entry's data. Fails when the file cannot be read or has become shorter
  // since it was opened.
  bool read(std::size_t index, std::uint64_t position, void* buffer, std::size_t count,
            std::size_t* got, error_out error) const;

  // Reads every request as `read` reads one: sets its `got`, and its
  // `error` to KARV_OK or the karv_error_code of its failure (a bad index or
  // a NULL buffer with a count is KARV_ERR_ARGUMENT). The reads are made in
  // the order of their bytes in the archive, from a file through one batch
  // where the platform has them (unless `batched` is false: one read at a
  // time, for the tests). False when any request failed, with the reason of
  // the first that did, in the order given. May throw std::bad_alloc.
  bool read_many(karv_request* requests, std::size_t count, error_out error,
                 bool batched = true) const;

  // The whole of the entry's data.
  bool read_all(std::size_t index, std::string* bytes, error_out error) const;

  // Reads the `count` bytes of the archive at `offset` into `buffer`: the
  // data of the entries that lie there, whose bytes follow one another in
  // table order, for a caller that reads many entries with one call (their
  // offsets say where each begins). The bytes must lie in the data region,
  // from the end of the table to the end of the last entry's data. Fails when
  // they do not, or when the file cannot be read or has become shorter since
  // it was opened.
  bool read_data(std::uint64_t offset, void* buffer, std::size_t count, error_out error) const;

 private:
  // Takes over `other`'s archive, leaving `other` closed; this one must be.
  void take(reader& other) noexcept;
  // An open that failed on a system call (or a file that changed): its
  // message is the one problem. Closes the reader; returns false.
  bool fail_open(const std::string& message, int code, int number, error_out error,
                 std::vector<std::string>* problems);
  // Checks the archive of `length` bytes that file_ or io_ holds, reading
  // its header and table; closes it when it fails.
  bool open_source(std::int64_t length, error_out error, std::vector<std::string>* problems);
  // Reads up to `count` bytes at `at` from the file or the stream; `*got`
  // is short only at its end. False, with the reason and errno, on failure.
  bool read_source(std::int64_t at, void* buffer, std::size_t count, std::size_t* got,
                   std::string* reason, int* number) const;
  // "path: " or nothing, for an archive in memory: the start of a message.
  std::string prefix() const { return label_.empty() ? std::string() : label_ + ": "; }
  // The message of a read of entry `e` that came short of its data.
  std::string ended_inside(const entry& e) const;

  bool open_ = false;
  std::string label_;  // the path, for messages; empty for memory
  const unsigned char* memory_ = nullptr;
  std::vector<unsigned char> table_copy_;  // header and table, read from a file
  const unsigned char* table_ = nullptr;   // the first entry
  std::size_t count_ = 0;
  std::intptr_t file_ = -1;
  std::shared_ptr<const io_stream> io_;
  // The batches of an archive file: one queue, which one thread at a time
  // uses; a thread that finds it busy makes its own for the call.
  struct batches {
    std::mutex busy;
    dovavure::read_queue_ptr queue;
  };
  std::unique_ptr<batches> batches_;
};

}  // namespace core
}  // namespace karv

#endif  // DOVAVURE_LIB_READ_ARCHIVE_READER_H_
