// The table of archive entries as the walk fills it and the build writes it.
#ifndef DOVAVURE_ARCHIVE_ENTRY_TABLE_H_
#define DOVAVURE_ARCHIVE_ENTRY_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "archive/archive_format.h"

namespace dovavure {

enum class add_result { added, table_full, name_too_long };

class entry_table {
 public:
  // Reserves all kMaxEntries records, zero-filled, up front: adding an entry
  // never allocates. Pages that are never used cost no memory.
  entry_table();
  entry_table(const entry_table&) = delete;
  entry_table& operator=(const entry_table&) = delete;

  // Appends a record for `name` (NUL-terminated) with its hash; size and
  // offset stay 0. `tag` is the caller's own note on the record (where the
  // file lies), kept beside it, never written. Leaves the table unchanged
  // unless it returns `added`.
  add_result add_entry(const char* name, std::uint32_t tag = 0);

  // Orders the records in use by ascending hash, compared as unsigned
  // numbers. Records of equal hash keep the order in which they were added.
  // Each record, and its tag with it, is moved at most once.
  void sort_entries();

  std::size_t entry_count() const { return count_; }
  archive_entry& operator[](std::size_t i) { return records_.get()[i]; }
  const archive_entry& operator[](std::size_t i) const { return records_.get()[i]; }
  std::uint32_t tag(std::size_t i) const { return tags_.get()[i]; }

  // The records in use, exactly as they are written to the archive.
  const unsigned char* bytes() const { return records_.get()->bytes; }
  std::size_t byte_size() const { return count_ * kEntrySize; }

 private:
  struct free_deleter {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<archive_entry, free_deleter> records_;
  // Sort keys: hash in the high half, record index in the low half.
  std::unique_ptr<std::uint64_t, free_deleter> keys_;
  std::unique_ptr<std::uint32_t, free_deleter> tags_;
  std::size_t count_ = 0;
};

}  // namespace dovavure

#endif  // DOVAVURE_ARCHIVE_ENTRY_TABLE_H_
