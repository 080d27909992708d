#include "read/karv_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "archive/archive_format.h"
#include "archive/entry_table.h"
#include "read/archive_file.h"

namespace karv {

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

// Checks every entry of a table whose bytes lie in memory, against an
// archive of `length` bytes, and adds a line to `problems` for each rule
// that an entry breaks. Every check is made on the table alone.
void check_table(const unsigned char* table, std::size_t count, std::int64_t length,
                 std::vector<std::string>* problems) {
  const std::int64_t table_end =
      static_cast<std::int64_t>(kHeaderSize) + static_cast<std::int64_t>(kEntrySize * count);
  // Where the next entry's data must start; -1 once a broken entry has made
  // that unknown.
  std::int64_t expected_offset = table_end;
  std::uint32_t previous_hash = 0;
  std::vector<std::pair<std::string_view, std::size_t>> names;
  names.reserve(count);
  bool all_named = true;

  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* p = table + kEntrySize * i;
    const std::uint32_t hash = load_u32(p + kEntryHashOffset);
    const auto size = static_cast<std::int32_t>(load_u32(p + kEntrySizeOffset));
    const auto offset = static_cast<std::int32_t>(load_u32(p + kEntryOffsetOffset));
    const std::uint32_t reserved = load_u32(p + kEntryReservedOffset);

    std::string_view name;
    std::string where = "entry " + std::to_string(i);
    if (!stored_name(p, &name)) {
      problems->push_back(where + ": name: no terminator in its " +
                          std::to_string(kEntryNameField) + " bytes");
      all_named = false;
    } else {
      where += " (" + printable_name(name) + ")";
      names.emplace_back(name, i);
      for (std::size_t k = name.size() + 1; k < kEntryNameField; ++k) {
        const unsigned char c = p[kEntryNameOffset + k];
        if (c != 0) {
          char byte[8];
          std::snprintf(byte, sizeof byte, "0x%02X", c);
          problems->push_back(where + ": name: byte " + std::to_string(k) + " of the field is " +
                              byte + ", but the bytes after the terminator must be 0");
          break;
        }
      }
      // The field holds a terminator, so the name is a C string in place.
      const std::uint32_t expected_hash =
          dovavure::name_hash(reinterpret_cast<const char*>(p + kEntryNameOffset));
      if (hash != expected_hash) {
        problems->push_back(where + ": hash is " + hex(hash) + ", but the name hashes to " +
                            hex(expected_hash));
      }
    }
    if (reserved != 0) {
      problems->push_back(where + ": reserved word is " + hex(reserved) + ", expected 0");
    }
    if (i > 0 && hash < previous_hash) {
      problems->push_back(where + ": hash " + hex(hash) + " is smaller than the previous entry's " +
                          hex(previous_hash) + ": the table is out of order");
    }
    previous_hash = hash;
    if (size < 0) {
      problems->push_back(where + ": size is negative (" + std::to_string(size) + ")");
    }
    if (expected_offset >= 0 && offset != expected_offset) {
      problems->push_back(
          where + ": offset is " + std::to_string(offset) + ", expected " +
          std::to_string(expected_offset) +
          (i == 0 ? " (right after the table)" : " (right after the previous file)"));
    }
    const std::int64_t end = static_cast<std::int64_t>(offset) + size;
    if (size >= 0 && (offset < table_end || end > length)) {
      problems->push_back(where + ": its data (" + std::to_string(size) + " bytes at offset " +
                          std::to_string(offset) + ") lies outside the data region, bytes " +
                          std::to_string(table_end) + " to " + std::to_string(length));
    }
    expected_offset = size >= 0 ? end : -1;
  }
  if (expected_offset >= 0 && expected_offset != length) {
    problems->push_back("the archive is " + std::to_string(length) + " bytes long, but " +
                        (count == 0 ? "its table" : "its last file's data") + " ends at byte " +
                        std::to_string(expected_offset));
  }

  // A tree holds each name once. Equal names have equal hashes, but a
  // crafted table can give thousands of names one hash: sort rather than
  // compare the names of each hash pairwise.
  if (all_named) {
    std::sort(names.begin(), names.end());
    for (std::size_t k = 1; k < names.size(); ++k) {
      if (names[k].first == names[k - 1].first) {
        problems->push_back("entry " + std::to_string(names[k].second) + " (" +
                            printable_name(names[k].first) + "): name: the same as entry " +
                            std::to_string(names[k - 1].second) + "'s");
      }
    }
  }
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
  if (length > dovavure::kMaxArchiveSize) {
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

void reader::close() {
  if (file_ != -1) detail::close_archive_file(file_);
  file_ = -1;
  open_ = false;
  label_.clear();
  memory_ = nullptr;
  table_ = nullptr;
  count_ = 0;
  std::vector<unsigned char>().swap(table_copy_);
}

bool reader::open_file(const std::string& path, std::string* error,
                       std::vector<std::string>* problems) {
  close();
  std::int64_t length = 0;
  std::string reason;
  if (!detail::open_archive_file(path, &file_, &length, &reason)) {
    file_ = -1;
    *error = "cannot open " + path + ": " + reason;
    if (problems != nullptr) problems->push_back(*error);
    return false;
  }
  label_ = path;
  std::vector<std::string> found;
  std::size_t count = 0;
  unsigned char header[kHeaderSize];
  std::size_t got = 0;
  bool ok = check_length(length, &found);
  if (ok) {
    ok = detail::read_archive_file(file_, 0, header, kHeaderSize, &got, &reason);
    if (!ok || got != kHeaderSize) {
      *error = "cannot read " + path + ": " + (ok ? "it became shorter while being read" : reason);
      if (problems != nullptr) problems->push_back(*error);
      close();
      return false;
    }
    ok = check_header(header, length, &count, &found);
  }
  if (ok) {
    // The table's size is checked against the file's length and the count
    // against kMaxEntries: at most 13.6 MB.
    const std::size_t table_bytes = kEntrySize * count;
    table_copy_.resize(table_bytes);
    if (table_bytes > 0 && (!detail::read_archive_file(file_, kHeaderSize, table_copy_.data(),
                                                       table_bytes, &got, &reason) ||
                            got != table_bytes)) {
      *error = "cannot read " + path + ": " +
               (reason.empty() ? "it became shorter while being read" : reason);
      if (problems != nullptr) problems->push_back(*error);
      close();
      return false;
    }
    check_table(table_copy_.data(), count, length, &found);
  }
  if (!found.empty()) {
    *error = path + ": " + found.front();
    if (problems != nullptr) {
      for (const std::string& p : found) problems->push_back(path + ": " + p);
    }
    close();
    return false;
  }
  table_ = table_copy_.data();
  count_ = count;
  open_ = true;
  return true;
}

bool reader::open_memory(const void* data, std::size_t length, std::string* error,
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
    *error = found.front();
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
    if (names_equal_folded(e.name, key)) return i;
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
                  std::size_t* got, std::string* error) const {
  *got = 0;
  const std::string prefix = label_.empty() ? std::string() : label_ + ": ";
  if (index >= count_) {
    *error = prefix + "no entry " + std::to_string(index) + " (the archive has " +
             std::to_string(count_) + ")";
    return false;
  }
  const entry e = entry_at(index);
  if (position >= e.size) return true;
  const std::uint64_t left = e.size - position;
  const std::size_t n = left < count ? static_cast<std::size_t>(left) : count;
  if (memory_ != nullptr) {
    std::memcpy(buffer, memory_ + e.offset + position, n);
    *got = n;
    return true;
  }
  std::string reason;
  const auto at = static_cast<std::int64_t>(e.offset + position);
  if (!detail::read_archive_file(file_, at, buffer, n, got, &reason)) {
    *error = "cannot read " + label_ + ": " + reason;
    return false;
  }
  if (*got != n) {
    *error = prefix + "the archive ends inside the data of " + printable_name(e.name) +
             ": it has changed since it was opened";
    return false;
  }
  return true;
}

bool reader::read_all(std::size_t index, std::string* bytes, std::string* error) const {
  bytes->clear();
  const entry e = entry_at(index);
  try {
    bytes->resize(e.size);
  } catch (const std::bad_alloc&) {
    *error = "not enough memory for the " + std::to_string(e.size) + " bytes of " +
             printable_name(e.name);
    return false;
  } catch (const std::length_error&) {
    *error = "not enough memory for the " + std::to_string(e.size) + " bytes of " +
             printable_name(e.name);
    return false;
  }
  std::size_t got = 0;
  if (!read(index, 0, &(*bytes)[0], bytes->size(), &got, error)) {
    bytes->clear();
    return false;
  }
  return true;
}

std::uint32_t name_hash(std::string_view name) {
  const std::string copy(name);
  return dovavure::name_hash(copy.c_str());
}

bool names_equal_folded(std::string_view a, std::string_view b) {
  return dovavure::names_equal_folded(a, b);
}

std::string printable_name(std::string_view name) { return dovavure::printable_name(name); }

}  // namespace karv
