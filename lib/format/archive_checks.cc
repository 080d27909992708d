#include "format/archive_checks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "format/archive_format.h"

namespace dovavure {

namespace {

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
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
        decode_name(table + kEntrySize * (*named)[k].second, &name);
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

}  // namespace

void check_archive_table(const unsigned char* table, std::size_t count, std::int64_t length,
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
    const entry_fields fields = decode_entry(p);
    const std::uint32_t hash = fields.hash;
    const std::int32_t size = fields.size;
    const std::int32_t offset = fields.offset;
    const std::uint32_t reserved = fields.reserved;

    std::string_view name;
    const bool has_name = decode_name(p, &name);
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
          name_hash(reinterpret_cast<const char*>(p + kEntryNameOffset));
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

bool check_archive_header(const unsigned char* header_bytes, std::int64_t length,
                          std::size_t* count, std::vector<std::string>* problems) {
  const archive_header header = decode_header(header_bytes);
  const std::uint32_t entries = header.entry_count;
  struct word {
    const char* field;
    std::uint32_t value;
    std::uint32_t expected;
  };
  const word words[] = {{"fixed word", header.fixed_one, kHeaderFixedOne},
                        {"first reserved word", header.reserved1, 0},
                        {"second reserved word", header.reserved2, 0}};
  for (const word& w : words) {
    const std::uint32_t value = w.value;
    if (value != w.expected) {
      problems->push_back(std::string("header: ") + w.field + " is " + hex(value) + ", expected " +
                          std::to_string(w.expected));
    }
  }
  if (entries > kMaxEntries) {
    problems->push_back("header: entry count is " + std::to_string(entries) +
                        ", more than a KARV archive holds (" + std::to_string(kMaxEntries) + ")");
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

bool check_archive_length(std::int64_t length, std::vector<std::string>* problems) {
  if (length < static_cast<std::int64_t>(kHeaderSize)) {
    problems->push_back("the archive is " + std::to_string(length) +
                        " bytes long, shorter than its " + std::to_string(kHeaderSize) +
                        "-byte header");
    return false;
  }
  if (!archive_can_hold(0, length)) {
    problems->push_back("the archive is " + std::to_string(length) +
                        " bytes long, larger than a KARV archive can be (" +
                        std::to_string(kMaxArchiveSize) + " bytes)");
    return false;
  }
  return true;
}

std::int64_t end_of_listed_data(const unsigned char* table, std::size_t count) {
  std::int64_t end = static_cast<std::int64_t>(kHeaderSize + kEntrySize * count);
  for (std::size_t i = 0; i < count; ++i) {
    const entry_fields fields = decode_entry(table + kEntrySize * i);
    if (fields.size >= 0) {
      end = std::max(end, static_cast<std::int64_t>(fields.offset) + fields.size);
    }
  }
  return std::min(end, kMaxArchiveSize);
}

}  // namespace dovavure
