// The table of archive entries as the walk fills it and the build writes it.
// Records are kept compact while the tree is walked and the files copied,
// a few words and the name each, and are encoded as the archive's 272-byte
// entries only when the table is written.
#ifndef DOVAVURE_LIB_FORMAT_ENTRY_TABLE_H_
#define DOVAVURE_LIB_FORMAT_ENTRY_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "format/archive_format.h"

namespace dovavure {

enum class add_result { added, table_full, name_too_long };

class entry_table {
 private:
  struct record {
    std::uint32_t hash;
    std::int32_t size;
    std::int32_t offset;
    std::uint32_t tag;
    std::uint32_t name;  // where the name starts in names_
  };

 public:
  // One record of the table, with the fields of an archive entry.
  class entry_ref {
   public:
    std::uint32_t hash() const { return r_->hash; }
    std::int32_t size() const { return r_->size; }
    std::int32_t offset() const { return r_->offset; }
    std::uint32_t reserved() const { return 0; }
    // The stored name, NUL-terminated.
    const char* name() const { return names_ + r_->name; }
    void set_size(std::int32_t value) { r_->size = value; }
    void set_offset(std::int32_t value) { r_->offset = value; }

   private:
    friend class entry_table;
    entry_ref(record* r, const char* names) : r_(r), names_(names) {}
    record* r_;
    const char* names_;
  };

  // Reserves room for kMaxEntries records and names of the longest length
  // up front: adding an entry never allocates. Pages that are never used
  // cost no memory.
  entry_table();
  entry_table(const entry_table&) = delete;
  entry_table& operator=(const entry_table&) = delete;

  // Appends a record for `name` (NUL-terminated) with its hash; size and
  // offset stay 0. `tag` is the caller's own note on the record (where the
  // file lies), kept beside it, never written. Leaves the table unchanged
  // unless it returns `added`.
  add_result add_entry(const char* name, std::uint32_t tag = 0);

  // Orders the records in use by ascending hash, compared as unsigned
  // numbers. Records of equal hash keep the order in which they were added,
  // and each keeps its tag.
  void sort_entries();

  // Forgets every record, keeping the room reserved: a table used again
  // allocates nothing.
  void clear() {
    records_.clear();
    names_.clear();
  }

  std::size_t entry_count() const { return records_.size(); }
  entry_ref operator[](std::size_t i) { return entry_ref(&records_[i], names_.data()); }
  const entry_ref operator[](std::size_t i) const {
    return entry_ref(const_cast<record*>(&records_[i]), names_.data());
  }
  std::uint32_t tag(std::size_t i) const { return records_[i].tag; }

  // Writes records `first` to `first + count - 1` into `out` as the
  // count * kEntrySize bytes that they have in the archive.
  void encode(std::size_t first, std::size_t count, unsigned char* out) const;
  // The length of the whole table in the archive.
  std::size_t byte_size() const { return records_.size() * kEntrySize; }

 private:
  std::vector<record> records_;
  std::vector<char> names_;  // every name, each with its terminator
};

// The warnings about names of the sorted `table` that differ only in the
// case of their letters (README and readme): a reader that looks a name
// up, folding case as the hash does, finds only the first of them in the
// table. One message for each name that a reader cannot reach, in table
// order, without "warning: ".
std::vector<std::string> case_twin_warnings(const entry_table& table);

}  // namespace dovavure

#endif  // DOVAVURE_LIB_FORMAT_ENTRY_TABLE_H_
