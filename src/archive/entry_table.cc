#include "archive/entry_table.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace dovavure {

namespace {

template <typename T>
T* zeroed_array(std::size_t count) {
  void* p = std::calloc(count, sizeof(T));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<T*>(p);
}

}  // namespace

entry_table::entry_table()
    : records_(zeroed_array<archive_entry>(kMaxEntries)),
      keys_(zeroed_array<std::uint64_t>(kMaxEntries)),
      tags_(zeroed_array<std::uint32_t>(kMaxEntries)) {}

add_result entry_table::add_entry(const char* name, std::uint32_t tag) {
  const std::size_t length = std::strlen(name);
  if (length > kMaxNameLength) return add_result::name_too_long;
  if (count_ == kMaxEntries) return add_result::table_full;
  archive_entry& entry = (*this)[count_];
  // The record is still all zero: the name's terminator and padding are in place.
  std::memcpy(entry.bytes + kEntryNameOffset, name, length);
  entry.set_hash(name_hash(name));
  tags_.get()[count_] = tag;
  ++count_;
  return add_result::added;
}

void entry_table::sort_entries() {
  std::uint64_t* keys = keys_.get();
  archive_entry* records = records_.get();
  std::uint32_t* tags = tags_.get();
  for (std::size_t i = 0; i < count_; ++i) {
    keys[i] = static_cast<std::uint64_t>(records[i].hash()) << 32 | i;
  }
  // The index in the low half breaks ties, so equal hashes keep their order.
  std::sort(keys, keys + count_);

  // Position i receives the record that stood at index keys[i]. Walk each
  // cycle of that permutation with one spare record; a placed position is
  // marked by its key pointing at itself.
  for (std::size_t start = 0; start < count_; ++start) {
    if (static_cast<std::uint32_t>(keys[start]) == start) continue;
    const archive_entry spare = records[start];
    const std::uint32_t spare_tag = tags[start];
    std::size_t to = start;
    for (;;) {
      const std::size_t from = static_cast<std::uint32_t>(keys[to]);
      keys[to] = to;
      if (from == start) {
        records[to] = spare;
        tags[to] = spare_tag;
        break;
      }
      records[to] = records[from];
      tags[to] = tags[from];
      to = from;
    }
  }
}

}  // namespace dovavure
