// The archive while it is written: its temporary file, the copy buffer and
// the write position, all owned here. Nothing reaches the archive's path
// until `commit`; a writer destroyed without a commit deletes its temporary
// file. The library's writer also streams the files it is given through
// one, into a file of its own that holds them until its commit (`attach`).
#ifndef DOVAVURE_LIB_BUILD_ARCHIVE_OUTPUT_H_
#define DOVAVURE_LIB_BUILD_ARCHIVE_OUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "build/problem_sink.h"
#include "format/archive_format.h"
#include "format/entry_table.h"
#include "platform/file_system.h"

namespace dovavure {

// File data streams through one buffer of this size.
constexpr std::size_t kCopyBufferSize = 200000;

class archive_output {
 public:
  // Takes the copy buffer; creates nothing. Failures are told to `sink`
  // (null: to nobody) as "cannot create" or "cannot write" the archive at
  // `path`.
  archive_output(file_system& fs, std::string path, problem_sink* sink);
  ~archive_output();
  archive_output(const archive_output&) = delete;
  archive_output& operator=(const archive_output&) = delete;

  // Tells later failures to `sink` (null: to nobody).
  void report_to(problem_sink* sink) { sink_ = sink; }

  // Creates the temporary file, to take the place of `target` at commit.
  bool create(const archive_target& target);

  // Writes into `file`, open already, which the writer neither commits nor
  // deletes; positions are its offsets until `reposition`.
  void attach(const output_file& file);
  // Writes the held bytes out; then the next byte handed over goes to
  // `file_offset` of the file, and position() calls it `position`, which is
  // what the copy checks the archive's limits against.
  bool reposition(std::int64_t position, std::int64_t file_offset);
  // Forgets every byte handed over past `position` (the archive's end goes
  // back there, bytes written past it are written over), and a failed
  // write: the bytes of a file that could not be taken whole.
  void rewind(std::int64_t position);

  // Appends `count` bytes, after the ones held in the buffer.
  bool write(const void* data, std::size_t count);

  // The copy reads files straight into the buffer, behind the bytes it
  // holds. `room` makes space for `count` (at most kCopyBufferSize) bytes
  // there, writing the held bytes out first when they would not fit, and
  // returns where they go; null after a failed write. `fill` then hands the
  // first `count` bytes of that space to the archive.
  unsigned char* room(std::size_t count);
  void fill(std::size_t count);
  // Bytes free in the buffer behind the ones held.
  std::size_t spare() const { return kCopyBufferSize - held_; }

  // Appends the `count` spans (at most kMostSpans), bytes that the caller
  // holds, behind the bytes held in the buffer: all of them in one write
  // where the system gathers its writes.
  static constexpr std::size_t kMostSpans = 256;
  bool write_spans(const byte_span* spans, std::size_t count);

  // Appends up to `count` bytes of the source file `file` from `offset` on,
  // copied by the system from file to file (see file_system::copy_range),
  // behind the bytes held in the buffer, which are written first. Returns
  // how many; 0 where the system copied none, or the held bytes could not
  // be written (then failed() says so).
  std::size_t copy_from(file_handle file, std::int64_t offset, std::size_t count);

  // The archive's length once every byte handed to it is written.
  std::int64_t position() const { return position_; }

  // Leaves `count` bytes at the archive's end to be written later by
  // `rewrite`: the bytes that follow go after them.
  bool skip(std::size_t count);

  // Writes the held bytes out and returns the whole buffer, kCopyBufferSize
  // bytes, for the caller to fill and hand to `rewrite`; null after a failed
  // write.
  unsigned char* scratch();

  // Writes the held bytes, then `count` bytes at `offset`, over what is
  // there.
  bool rewrite(std::int64_t offset, const void* data, std::size_t count);

  // Closes the temporary file and moves it to the archive's path.
  bool commit();

  // Whether a write of the archive (or its commit) has failed.
  bool failed() const { return failed_; }

 private:
  bool flush();
  bool write_now(std::int64_t offset, const void* data, std::size_t count);
  void report(const char* what, const system_error& error);

  file_system& fs_;
  const std::string path_;
  problem_sink* sink_;
  std::unique_ptr<unsigned char[]> buffer_;
  // The held bytes and the spans of write_spans, gathered for one write.
  std::unique_ptr<byte_span[]> gathered_;
  archive_target target_;
  output_file file_;
  // What position() counts before the file's first byte.
  std::int64_t origin_ = 0;
  bool open_ = false;
  bool failed_ = false;
  std::int64_t position_ = 0;
  // The bytes at the start of the buffer that are still to be written, at
  // position_ - held_.
  std::size_t held_ = 0;
};

// Writes `table`, encoded a buffer at a time, at its place after the header.
bool write_table(const entry_table& table, archive_output& archive);

// Writes the archive of `table`, sorted, to take the place of `target`:
// the header, the table's place, the bytes of every entry in table order
// (`write_data` hands them to `archive` and records their offset and
// length in the entries), then the table, now complete, in its place; then,
// when `ready` agrees, puts it in place through `commit` (which calls
// archive.commit(), with whatever must hold around it). The temporary file
// is seen by nobody until it is complete, so the order of the writes shows
// nowhere. dovavure and the library's writer both write archives through it.
template <typename WriteData, typename Ready, typename Commit>
bool write_archive_file(archive_output& archive, const archive_target& target, entry_table& table,
                        WriteData write_data, Ready ready, Commit commit) {
  unsigned char header[kHeaderSize];
  archive_header fields;
  fields.entry_count = static_cast<std::uint32_t>(table.entry_count());
  encode_header(fields, header);
  return archive.create(target) && archive.write(header, sizeof header) &&
         archive.skip(table.byte_size()) && write_data() && write_table(table, archive) &&
         ready() && commit();
}

}  // namespace dovavure

#endif  // DOVAVURE_LIB_BUILD_ARCHIVE_OUTPUT_H_
