/*
 * Opens an archive from a file, an io_stream or a block of the caller's memory, checks its length,
 * header and entry table with the dovavure checks, and then looks up names and reads entry bytes.
 * open_file and open_io both go through open_source, which reads the header and copies the table
 * into table_copy_. open_memory checks the bytes where they lie and points table_ straight into
 * them. memory_ is set only for memory archives, and in every read path it chooses memcpy over
 * read_source. A failed open leaves the reader closed, and a move hands all state over and leaves
 * the source closed.
 */
#include <karv.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "format/archive_checks.h"
#include "format/archive_format.h"
#include "platform/archive_input.h"
#include "read/archive_reader.h"

namespace karv {
namespace core {

namespace {

using dovavure::kEntrySize;
using dovavure::kHeaderSize;
using dovavure::printable_name;

}  // namespace

reader::reader() = default;

reader::~reader() { close(); }

reader::reader(reader&& other) noexcept { take(other); }

reader& reader::operator=(reader&& other) noexcept {
  if (this != &other) {
    // Closing first releases this reader's own file, stream and queue before take overwrites them.
    close();
    take(other);
  }
  return *this;
}

void reader::take(reader& other) noexcept {
  open_ = other.open_;
  label_ = std::move(other.label_);
  memory_ = other.memory_;
  // Moving a vector hands over its block: the entries' names, which point
  // into it, stay valid.
  table_copy_ = std::move(other.table_copy_);
  // table_ is copied as a raw pointer: for a file or stream it points into the block that
  // table_copy_ has just taken over, and for memory into the caller's bytes.
  table_ = other.table_;
  count_ = other.count_;
  file_ = other.file_;
  io_ = std::move(other.io_);
  batches_ = std::move(other.batches_);
  other.open_ = false;
  other.label_.clear();
  other.memory_ = nullptr;
  // Swapping with an empty vector frees the block and leaves it surely empty, where clear would
  // keep the capacity.
  std::vector<unsigned char>().swap(other.table_copy_);
  other.table_ = nullptr;
  other.count_ = 0;
  // -1 means no handle is held; close tests for it before closing.
  other.file_ = -1;
}

void reader::close() {
  // Calling close on a closed reader does nothing harmful: a file_ of -1 skips the close call.
  if (file_ != -1) dovavure::close_archive_file(file_);
  file_ = -1;
  io_.reset();
  batches_.reset();
  open_ = false;
  label_.clear();
  memory_ = nullptr;
  table_ = nullptr;
  count_ = 0;
  std::vector<unsigned char>().swap(table_copy_);
}

bool reader::open_file(const std::string& path, error_out error,
                       std::vector<std::string>* problems) {
  // Closing first means a failure here leaves nothing of an earlier archive open.
  close();
  // The path as messages give it: one line, whatever bytes it holds.
  const std::string shown = printable_name(path);
  std::int64_t length = 0;
  std::string reason;
  int number = 0;
  if (!dovavure::open_archive_file(path, &file_, &length, &reason, &number)) {
    // file_ goes back to -1 whatever the failed open left in it, so close never closes a handle
    // that was never opened.
    file_ = -1;
    return fail_open("cannot open " + shown + ": " + reason, KARV_ERR_IO, number, error, problems);
  }
  label_ = shown;
  // batches_ holds the queue and mutex that read_many uses for file reads, so only file-backed
  // readers get one.
  batches_.reset(new batches);
  return open_source(length, error, problems);
}

bool reader::fail_open(const std::string& message, int code, int number, error_out error,
                       std::vector<std::string>* problems) {
  if (problems != nullptr) problems->push_back(message);
  error.set(code, message, number);
  close();
  return false;
}

bool reader::open_io(std::shared_ptr<const io_stream> stream, const std::string& label,
                     error_out error, std::vector<std::string>* problems) {
  close();
  io_ = std::move(stream);
  label_ = printable_name(label);
  // A length past 2 GiB is refused by the checks; only its size matters.
  const std::uint64_t size = io_->size();
  const auto length = static_cast<std::int64_t>(
      size > static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::uint64_t>(INT64_MAX) : size);
  return open_source(length, error, problems);
}

bool reader::read_source(std::int64_t at, void* buffer, std::size_t count, std::size_t* got,
                         std::string* reason, int* number) const {
  if (io_ == nullptr) {
    // With no stream, the read goes to file_.
    return dovavure::read_archive_around(file_, at, buffer, count, got, reason, number);
  }
  // One call, as the stream's contract says it is short only at its end.
  if (!io_->read(static_cast<std::uint64_t>(at), buffer, count, got)) {
    *reason = "its read failed at offset " + std::to_string(at);
    *number = EIO;
    return false;
  }
  return true;
}

// Runs three checks in order, each only when the one before passed: length, then header (which
// yields the entry count), then table. Format problems gather in found and are reported together
// at the end. I/O failures return at once through fail_io: KARV_ERR_IO when the read failed, and
// KARV_ERR_CHANGED when it came back short because the source shrank after its length was taken.
bool reader::open_source(std::int64_t length, error_out error, std::vector<std::string>* problems) {
  const std::string shown = label_;
  std::string reason;
  int number = 0;
  auto fail_io = [&](const std::string& message, int code, int errno_value) {
    return fail_open(message, code, errno_value, error, problems);
  };
  std::vector<std::string> found;
  std::size_t count = 0;
  unsigned char header[kHeaderSize];
  std::size_t got = 0;
  // Nothing is read unless the length passes.
  bool ok = dovavure::check_archive_length(length, &found);
  if (ok) {
    ok = read_source(0, header, kHeaderSize, &got, &reason, &number);
    if (!ok || got != kHeaderSize) {
      return ok ? fail_io("cannot read " + shown + ": it became shorter while being read",
                          KARV_ERR_CHANGED, 0)
                : fail_io("cannot read " + shown + ": " + reason, KARV_ERR_IO, number);
    }
    // count is known only after this check, so the table is read only when it passes.
    ok = dovavure::check_archive_header(header, length, &count, &found);
  }
  if (ok) {
    // The table's size is checked against the file's length and the count
    // against kMaxEntries: at most 13.6 MB.
    const std::size_t table_bytes = kEntrySize * count;
    table_copy_.resize(table_bytes);
    // With zero entries there is nothing to read, and data() of an empty vector may be null.
    if (table_bytes > 0) {
      ok = read_source(kHeaderSize, table_copy_.data(), table_bytes, &got, &reason, &number);
      if (!ok) return fail_io("cannot read " + shown + ": " + reason, KARV_ERR_IO, number);
      if (got != table_bytes) {
        return fail_io("cannot read " + shown + ": it became shorter while being read",
                       KARV_ERR_CHANGED, 0);
      }
    }
    // Its result goes unchecked here, because its problems land in found and the next step tests
    // that.
    dovavure::check_archive_table(table_copy_.data(), count, length, &found);
  }
  if (!found.empty()) {
    // The first problem becomes the error, and every problem goes to problems, each one prefixed
    // with the label.
    error.set(KARV_ERR_FORMAT, shown + ": " + found.front());
    if (problems != nullptr) {
      for (const std::string& p : found) problems->push_back(shown + ": " + p);
    }
    close();
    return false;
  }
  // table_ and count_ are set only once every check has passed, so until then entry_at and find
  // see no entries.
  table_ = table_copy_.data();
  count_ = count;
  open_ = true;
  return true;
}

// The caller's bytes are not copied: memory_ and table_ point into them, so they must outlive any
// use of the reader. Messages carry no label here, and the state needs no second close on failure
// because close ran at the start.
bool reader::open_memory(const void* data, std::size_t length, error_out error,
                         std::vector<std::string>* problems) {
  close();
  const auto* bytes = static_cast<const unsigned char*>(data);
  const auto size = static_cast<std::int64_t>(length);
  std::vector<std::string> found;
  std::size_t count = 0;
  if (dovavure::check_archive_length(size, &found) &&
      dovavure::check_archive_header(bytes, size, &count, &found)) {
    dovavure::check_archive_table(bytes + kHeaderSize, count, size, &found);
  }
  if (!found.empty()) {
    error.set(KARV_ERR_FORMAT, found.front());
    if (problems != nullptr) problems->insert(problems->end(), found.begin(), found.end());
    return false;
  }
  memory_ = bytes;
  table_ = bytes + kHeaderSize;
  count_ = count;
  open_ = true;
  return true;
}

entry reader::entry_at(std::size_t index) const {
  entry e;
  // An index out of range yields a default entry rather than reading past the table.
  if (index >= count_) return e;
  const unsigned char* p = table_ + kEntrySize * index;
  const dovavure::entry_fields fields = dovavure::decode_entry(p);
  e.hash = fields.hash;
  e.size = static_cast<std::uint32_t>(fields.size);
  e.offset = static_cast<std::uint32_t>(fields.offset);
  dovavure::decode_name(p, &e.name);
  return e;
}

// Maps '/' to the archive's separator and hashes the key. It then binary-searches for the first
// entry whose hash is not below it, which relies on the table being in ascending hash order, and
// scans that run of equal hashes comparing names case-folded. For hashes [3,5,5,9] and key hash 5,
// low ends at 1, the scan tries entries 1 and 2, and it stops at 9.
std::size_t reader::find(std::string_view name) const {
  std::string key(name);
  std::replace(key.begin(), key.end(), '/', dovavure::kNameSeparator);
  // A name with a NUL in it is no stored name; name_hash would stop at it.
  if (key.find('\0') != std::string::npos) return npos;
  const std::uint32_t hash = dovavure::name_hash(key.c_str());
  std::size_t low = 0;
  std::size_t high = count_;
  while (low < high) {
    // Written as low plus half the gap, so low + high cannot overflow.
    const std::size_t mid = low + (high - low) / 2;
    if (dovavure::decode_entry(table_ + kEntrySize * mid).hash < hash) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  for (std::size_t i = low; i < count_; ++i) {
    const entry e = entry_at(i);
    if (e.hash != hash) break;
    if (dovavure::names_equal_folded(e.name, key)) return i;
  }
  return npos;
}

// Only memory archives can give a view without copying, and it points into the caller's bytes. Any
// other reader gets an empty view and false.
bool reader::view(std::size_t index, std::string_view* bytes) const {
  *bytes = std::string_view();
  if (memory_ == nullptr || index >= count_) return false;
  const entry e = entry_at(index);
  *bytes = std::string_view(reinterpret_cast<const char*>(memory_) + e.offset, e.size);
  return true;
}

bool reader::read(std::size_t index, std::uint64_t position, void* buffer, std::size_t count,
                  std::size_t* got, error_out error) const {
  std::size_t ignored = 0;
  if (got == nullptr) got = &ignored;
  *got = 0;
  if (index >= count_) {
    error.set(KARV_ERR_ARGUMENT, prefix() + "no entry " + std::to_string(index) +
                                     " (the archive has " + std::to_string(count_) + ")");
    return false;
  }
  const entry e = entry_at(index);
  // Nothing to read: a NULL buffer is allowed then, and memcpy must not get it.
  if (position >= e.size || count == 0) return true;
  const std::uint64_t left = e.size - position;
  // Clamps the read to the entry's end: for size 10, position 7 and count 8, n is 3.
  const std::size_t n = left < count ? static_cast<std::size_t>(left) : count;
  if (memory_ != nullptr) {
    std::memcpy(buffer, memory_ + e.offset + position, n);
    *got = n;
    return true;
  }
  std::string reason;
  int number = 0;
  // offset is 32 bits and position is below size, so the sum fits in int64.
  const auto at = static_cast<std::int64_t>(e.offset + position);
  if (!read_source(at, buffer, n, got, &reason, &number)) {
    error.set(KARV_ERR_IO, "cannot read " + label_ + ": " + reason, number);
    return false;
  }
  // A short read without an error means the archive shrank after it was opened.
  if (*got != n) {
    error.set(KARV_ERR_CHANGED, ended_inside(e));
    return false;
  }
  return true;
}

std::string reader::ended_inside(const entry& e) const {
  return prefix() + "the archive ends inside the data of " + printable_name(e.name) +
         ": it has changed since it was opened";
}

bool reader::read_all(std::size_t index, std::string* bytes, error_out error) const {
  bytes->clear();
  // An index out of range gives an entry of size 0, so the resize succeeds and read then reports
  // KARV_ERR_ARGUMENT.
  const entry e = entry_at(index);
  try {
    bytes->resize(e.size);
  } catch (const std::exception&) {  // std::bad_alloc or std::length_error
    error.set(KARV_ERR_NO_MEMORY, "not enough memory for the " + std::to_string(e.size) +
                                      " bytes of " + printable_name(e.name));
    return false;
  }
  std::size_t got = 0;
  // &(*bytes)[0] is valid even for an empty string, and read returns before touching the buffer
  // when count is 0.
  if (!read(index, 0, &(*bytes)[0], bytes->size(), &got, error)) {
    // On any failure, bytes is left empty rather than partly filled.
    bytes->clear();
    return false;
  }
  return true;
}

bool reader::read_data(std::uint64_t offset, void* buffer, std::size_t count,
                       error_out error) const {
  // An open archive's data lie one entry after another, from the end of the
  // table to the end of the last entry.
  const std::uint64_t start = kHeaderSize + static_cast<std::uint64_t>(kEntrySize) * count_;
  const std::uint64_t end = count_ == 0 ? start
                                        : static_cast<std::uint64_t>(entry_at(count_ - 1).offset) +
                                              entry_at(count_ - 1).size;
  // Testing count > end - offset avoids overflowing offset + count. With start 100 and end 500,
  // offset 450 with count 60 is refused because 60 > 50. With no entries, start equals end, so
  // only offset start with count 0 passes.
  if (offset < start || offset > end || count > end - offset) {
    error.set(KARV_ERR_ARGUMENT, prefix() + "bytes " + std::to_string(offset) + " to " +
                                     std::to_string(offset + count) +
                                     " lie outside the data region, bytes " +
                                     std::to_string(start) + " to " + std::to_string(end));
    return false;
  }
  if (memory_ != nullptr) {
    // A count of 0 skips memcpy, since the buffer may then be null.
    if (count > 0) std::memcpy(buffer, memory_ + offset, count);
    return true;
  }
  std::string reason;
  int number = 0;
  std::size_t got = 0;
  if (!read_source(static_cast<std::int64_t>(offset), buffer, count, &got, &reason, &number)) {
    error.set(KARV_ERR_IO, "cannot read " + label_ + ": " + reason, number);
    return false;
  }
  if (got != count) {
    error.set(KARV_ERR_CHANGED, prefix() + "the archive ends at byte " +
                                    std::to_string(offset + got) +
                                    ", inside its data: it has changed since it was opened");
    return false;
  }
  return true;
}

}  // namespace core
}  // namespace karv
