#include <karv.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "archive/archive_format.h"
#include "platform/archive_file.h"
#include "read/archive_reader.h"

namespace karv {
namespace core {

namespace {

using dovavure::kEntryHashOffset;
using dovavure::kEntryNameField;
using dovavure::kEntryNameOffset;
using dovavure::kEntryOffsetOffset;
using dovavure::kEntryReservedOffset;
using dovavure::kEntrySize;
using dovavure::kEntrySizeOffset;
using dovavure::kHeaderSize;
using dovavure::load_u32;
using dovavure::printable_name;

// Header words after the entry count.
constexpr std::size_t kFixedOneOffset = 4;
constexpr std::size_t kReserved1Offset = 8;
constexpr std::size_t kReserved2Offset = 12;

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

// The stored name of the entry at `p`, up to its terminator, or false when
// the field holds none.
bool stored_name(const unsigned char* p, std::string_view* name) {
  const unsigned char* field = p + kEntryNameOffset;
  const void* end = std::memchr(field, 0, kEntryNameField);
  if (end == nullptr) return false;
  *name =
      std::string_view(reinterpret_cast<const char*>(field),
                       static_cast<std::size_t>(static_cast<const unsigned char*>(end) - field));
  return true;
}

// "entry 3 (maps\a.dat)", for a problem's message; made only when an entry
// breaks a rule, since a table of 50,000 good entries would pay for each.
std::string where(std::size_t index, const std::string_view* name) {
  std::string text = "entry " + std::to_string(index);
  if (name != nullptr) text += " (" + printable_name(*name) + ")";
  return text;
}

// Adds a line to `problems` for each pair of entries with the same name.
// Equal names hash alike, so only entries of one hash are compared; `named`
// holds the hash that each entry's name gives, with its index, in table
// order. A crafted table can give thousands of names one hash: the names of
// a hash are sorted rather than compared pairwise.
void check_unique_names(const unsigned char* table,
                        std::vector<std::pair<std::uint32_t, std::size_t>>* named,
                        std::vector<std::string>* problems) {
  // The hashes are in order in every table that passed the order check;
  // a table that did not is refused anyway, but its duplicates are still
  // reported.
  if (!std::is_sorted(named->begin(), named->end())) std::sort(named->begin(), named->end());
  std::vector<std::pair<std::string_view, std::size_t>> run;
  for (std::size_t first = 0; first < named->size();) {
    std::size_t last = first + 1;
    while (last < named->size() && (*named)[last].first == (*named)[first].first) ++last;
    if (last - first > 1) {
      run.clear();
      for (std::size_t k = first; k < last; ++k) {
        std::string_view name;
        stored_name(table + kEntrySize * (*named)[k].second, &name);
        run.emplace_back(name, (*named)[k].second);
      }
      std::sort(run.begin(), run.end());
      for (std::size_t k = 1; k < run.size(); ++k) {
        if (run[k].first == run[k - 1].first) {
          problems->push_back(where(run[k].second, &run[k].first) + ": name: the same as entry " +
                              std::to_string(run[k - 1].second) + "'s");
        }
      }
    }
    first = last;
  }
}

// Checks every entry of a table whose bytes lie in memory, against an
// archive of `length` bytes, and adds a line to `problems` for each rule
// that an entry breaks. Every check is made on the table alone.
void check_table(const unsigned char* table, std::size_t count, std::int64_t length,
                 std::vector<std::string>* problems) {
  static const unsigned char kZeros[kEntryNameField] = {};
  const std::int64_t table_end =
      static_cast<std::int64_t>(kHeaderSize) + static_cast<std::int64_t>(kEntrySize * count);
  // Where the next entry's data must start; -1 once a broken entry has made
  // that unknown.
  std::int64_t expected_offset = table_end;
  std::uint32_t previous_hash = 0;
  // Each named entry's hash as its name gives it, with the entry's index.
  std::vector<std::pair<std::uint32_t, std::size_t>> named;
  named.reserve(count);
  bool all_named = true;

  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* p = table + kEntrySize * i;
    const std::uint32_t hash = load_u32(p + kEntryHashOffset);
    const auto size = static_cast<std::int32_t>(load_u32(p + kEntrySizeOffset));
    const auto offset = static_cast<std::int32_t>(load_u32(p + kEntryOffsetOffset));
    const std::uint32_t reserved = load_u32(p + kEntryReservedOffset);

    std::string_view name;
    const bool has_name = stored_name(p, &name);
    const std::string_view* label = has_name ? &name : nullptr;
    if (!has_name) {
      problems->push_back(where(i, label) + ": name: no terminator in its " +
                          std::to_string(kEntryNameField) + " bytes");
      all_named = false;
    } else {
      const unsigned char* padding = p + kEntryNameOffset + name.size() + 1;
      const std::size_t padding_size = kEntryNameField - name.size() - 1;
      if (std::memcmp(padding, kZeros, padding_size) != 0) {
        std::size_t k = 0;
        while (padding[k] == 0) ++k;
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02X", padding[k]);
        problems->push_back(where(i, label) + ": name: byte " +
                            std::to_string(name.size() + 1 + k) + " of the field is " + byte +
                            ", but the bytes after the terminator must be 0");
      }
      // The field holds a terminator, so the name is a C string in place.
      const std::uint32_t expected_hash =
          dovavure::name_hash(reinterpret_cast<const char*>(p + kEntryNameOffset));
      named.emplace_back(expected_hash, i);
      if (hash != expected_hash) {
        problems->push_back(where(i, label) + ": hash is " + hex(hash) +
                            ", but the name hashes to " + hex(expected_hash));
      }
    }
    if (reserved != 0) {
      problems->push_back(where(i, label) + ": reserved word is " + hex(reserved) + ", expected 0");
    }
    if (i > 0 && hash < previous_hash) {
      problems->push_back(where(i, label) + ": hash " + hex(hash) +
                          " is smaller than the previous entry's " + hex(previous_hash) +
                          ": the table is out of order");
    }
    previous_hash = hash;
    if (size < 0) {
      problems->push_back(where(i, label) + ": size is negative (" + std::to_string(size) + ")");
    }
    if (expected_offset >= 0 && offset != expected_offset) {
      problems->push_back(
          where(i, label) + ": offset is " + std::to_string(offset) + ", expected " +
          std::to_string(expected_offset) +
          (i == 0 ? " (right after the table)" : " (right after the previous file)"));
    }
    const std::int64_t end = static_cast<std::int64_t>(offset) + size;
    if (size >= 0 && (offset < table_end || end > length)) {
      problems->push_back(where(i, label) + ": its data (" + std::to_string(size) +
                          " bytes at offset " + std::to_string(offset) +
                          ") lies outside the data region, bytes " + std::to_string(table_end) +
                          " to " + std::to_string(length));
    }
    expected_offset = size >= 0 ? end : -1;
  }
  if (expected_offset >= 0 && expected_offset != length) {
    problems->push_back("the archive is " + std::to_string(length) + " bytes long, but " +
                        (count == 0 ? "its table" : "its last file's data") + " ends at byte " +
                        std::to_string(expected_offset));
  }

  // A tree holds each name once.
  if (all_named) check_unique_names(table, &named, problems);
}

// Checks the header words and that the table fits in an archive of `length`
// bytes. Sets `*count` and returns true when the table can be read; adds a
// line to `problems` for each rule broken.
bool check_header(const unsigned char* header, std::int64_t length, std::size_t* count,
                  std::vector<std::string>* problems) {
  const std::uint32_t entries = load_u32(header);
  struct word {
    const char* field;
    std::size_t offset;
    std::uint32_t expected;
  };
  static const word kWords[] = {{"fixed word", kFixedOneOffset, dovavure::kHeaderFixedOne},
                                {"first reserved word", kReserved1Offset, 0},
                                {"second reserved word", kReserved2Offset, 0}};
  for (const word& w : kWords) {
    const std::uint32_t value = load_u32(header + w.offset);
    if (value != w.expected) {
      problems->push_back(std::string("header: ") + w.field + " is " + hex(value) + ", expected " +
                          std::to_string(w.expected));
    }
  }
  if (entries > dovavure::kMaxEntries) {
    problems->push_back("header: entry count is " + std::to_string(entries) +
                        ", more than a KARV archive holds (" +
                        std::to_string(dovavure::kMaxEntries) + ")");
    return false;
  }
  // 64-bit: 272 times a 32-bit count does not fit in 32 bits.
  const std::int64_t table_end =
      static_cast<std::int64_t>(kHeaderSize) + static_cast<std::int64_t>(kEntrySize) * entries;
  if (table_end > length) {
    problems->push_back("header: entry count is " + std::to_string(entries) +
                        ", whose table would end at byte " + std::to_string(table_end) +
                        ", past the end of the archive (" + std::to_string(length) + " bytes)");
    return false;
  }
  *count = entries;
  return true;
}

// Checks that an archive of `length` bytes can be one at all.
bool check_length(std::int64_t length, std::vector<std::string>* problems) {
  if (length < static_cast<std::int64_t>(kHeaderSize)) {
    problems->push_back("the archive is " + std::to_string(length) +
                        " bytes long, shorter than its " + std::to_string(kHeaderSize) +
                        "-byte header");
    return false;
  }
  if (!dovavure::archive_can_hold(0, length)) {
    problems->push_back("the archive is " + std::to_string(length) +
                        " bytes long, larger than a KARV archive can be (" +
                        std::to_string(dovavure::kMaxArchiveSize) + " bytes)");
    return false;
  }
  return true;
}

}  // namespace

reader::reader() = default;

reader::~reader() { close(); }

reader::reader(reader&& other) noexcept { take(other); }

reader& reader::operator=(reader&& other) noexcept {
  if (this != &other) {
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
  table_ = other.table_;
  count_ = other.count_;
  file_ = other.file_;
  io_ = std::move(other.io_);
  batches_ = std::move(other.batches_);
  other.open_ = false;
  other.label_.clear();
  other.memory_ = nullptr;
  std::vector<unsigned char>().swap(other.table_copy_);
  other.table_ = nullptr;
  other.count_ = 0;
  other.file_ = -1;
}

void reader::close() {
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
  close();
  // The path as messages give it: one line, whatever bytes it holds.
  const std::string shown = printable_name(path);
  std::int64_t length = 0;
  std::string reason;
  int number = 0;
  if (!dovavure::open_archive_file(path, &file_, &length, &reason, &number)) {
    file_ = -1;
    return fail_open("cannot open " + shown + ": " + reason, KARV_ERR_IO, number, error, problems);
  }
  label_ = shown;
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
  bool ok = check_length(length, &found);
  if (ok) {
    ok = read_source(0, header, kHeaderSize, &got, &reason, &number);
    if (!ok || got != kHeaderSize) {
      return ok ? fail_io("cannot read " + shown + ": it became shorter while being read",
                          KARV_ERR_CHANGED, 0)
                : fail_io("cannot read " + shown + ": " + reason, KARV_ERR_IO, number);
    }
    ok = check_header(header, length, &count, &found);
  }
  if (ok) {
    // The table's size is checked against the file's length and the count
    // against kMaxEntries: at most 13.6 MB.
    const std::size_t table_bytes = kEntrySize * count;
    table_copy_.resize(table_bytes);
    if (table_bytes > 0) {
      ok = read_source(kHeaderSize, table_copy_.data(), table_bytes, &got, &reason, &number);
      if (!ok) return fail_io("cannot read " + shown + ": " + reason, KARV_ERR_IO, number);
      if (got != table_bytes) {
        return fail_io("cannot read " + shown + ": it became shorter while being read",
                       KARV_ERR_CHANGED, 0);
      }
    }
    check_table(table_copy_.data(), count, length, &found);
  }
  if (!found.empty()) {
    error.set(KARV_ERR_FORMAT, shown + ": " + found.front());
    if (problems != nullptr) {
      for (const std::string& p : found) problems->push_back(shown + ": " + p);
    }
    close();
    return false;
  }
  table_ = table_copy_.data();
  count_ = count;
  open_ = true;
  return true;
}

bool reader::open_memory(const void* data, std::size_t length, error_out error,
                         std::vector<std::string>* problems) {
  close();
  const auto* bytes = static_cast<const unsigned char*>(data);
  const auto size = static_cast<std::int64_t>(length);
  std::vector<std::string> found;
  std::size_t count = 0;
  if (check_length(size, &found) && check_header(bytes, size, &count, &found)) {
    check_table(bytes + kHeaderSize, count, size, &found);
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
  if (index >= count_) return e;
  const unsigned char* p = table_ + kEntrySize * index;
  e.hash = load_u32(p + kEntryHashOffset);
  e.size = load_u32(p + kEntrySizeOffset);
  e.offset = load_u32(p + kEntryOffsetOffset);
  stored_name(p, &e.name);
  return e;
}

std::size_t reader::find(std::string_view name) const {
  std::string key(name);
  std::replace(key.begin(), key.end(), '/', dovavure::kNameSeparator);
  // A name with a NUL in it is no stored name; name_hash would stop at it.
  if (key.find('\0') != std::string::npos) return npos;
  const std::uint32_t hash = dovavure::name_hash(key.c_str());
  std::size_t low = 0;
  std::size_t high = count_;
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (load_u32(table_ + kEntrySize * mid + kEntryHashOffset) < hash) {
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
  const std::size_t n = left < count ? static_cast<std::size_t>(left) : count;
  if (memory_ != nullptr) {
    std::memcpy(buffer, memory_ + e.offset + position, n);
    *got = n;
    return true;
  }
  std::string reason;
  int number = 0;
  const auto at = static_cast<std::int64_t>(e.offset + position);
  if (!read_source(at, buffer, n, got, &reason, &number)) {
    error.set(KARV_ERR_IO, "cannot read " + label_ + ": " + reason, number);
    return false;
  }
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
  const entry e = entry_at(index);
  try {
    bytes->resize(e.size);
  } catch (const std::exception&) {  // std::bad_alloc or std::length_error
    error.set(KARV_ERR_NO_MEMORY, "not enough memory for the " + std::to_string(e.size) +
                                      " bytes of " + printable_name(e.name));
    return false;
  }
  std::size_t got = 0;
  if (!read(index, 0, &(*bytes)[0], bytes->size(), &got, error)) {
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
  if (offset < start || offset > end || count > end - offset) {
    error.set(KARV_ERR_ARGUMENT, prefix() + "bytes " + std::to_string(offset) + " to " +
                                     std::to_string(offset + count) +
                                     " lie outside the data region, bytes " +
                                     std::to_string(start) + " to " + std::to_string(end));
    return false;
  }
  if (memory_ != nullptr) {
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
