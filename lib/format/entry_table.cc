#include "format/entry_table.h"

#include <algorithm>
#include <cstring>

namespace dovavure {

entry_table::entry_table() {
  records_.reserve(kMaxEntries);
  names_.reserve(kMaxEntries * (kMaxNameLength + 1));
}

add_result entry_table::add_entry(const char* name, std::uint32_t tag) {
  const std::size_t length = std::strlen(name);
  if (length > kMaxNameLength) return add_result::name_too_long;
  if (records_.size() == kMaxEntries) return add_result::table_full;
  const auto at = static_cast<std::uint32_t>(names_.size());
  names_.insert(names_.end(), name, name + length + 1);
  records_.push_back(record{name_hash(name), 0, 0, tag, at});
  return add_result::added;
}

void entry_table::sort_entries() {
  // Names are stored in the order of addition: their place breaks ties.
  std::sort(records_.begin(), records_.end(), [](const record& a, const record& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.name < b.name;
  });
}

void entry_table::encode(std::size_t first, std::size_t count, unsigned char* out) const {
  for (std::size_t i = first; i < first + count; ++i, out += kEntrySize) {
    const record& r = records_[i];
    const char* name = names_.data() + r.name;
    encode_entry(entry_fields{r.hash, r.size, r.offset, 0}, name, out);
  }
}

// Names that are one to a reader hash alike, so they lie in one run of
// equal hashes of the sorted table.
std::vector<std::string> case_twin_warnings(const entry_table& table) {
  std::vector<std::pair<std::size_t, std::size_t>> twins;  // first, other
  std::vector<std::pair<std::string, std::size_t>> run;
  for (std::size_t start = 0, end = 0; start < table.entry_count(); start = end) {
    for (end = start + 1; end < table.entry_count() && table[end].hash() == table[start].hash();
         ++end) {
    }
    if (end - start < 2) continue;
    run.clear();
    for (std::size_t i = start; i < end; ++i) run.emplace_back(folded_name(table[i].name()), i);
    std::sort(run.begin(), run.end());
    // Sorted by folded name, then by place: each group of twins starts with
    // the one that a reader finds.
    for (std::size_t first = 0, i = 1; i < run.size(); ++i) {
      if (run[i].first != run[first].first) {
        first = i;
      } else {
        twins.emplace_back(run[first].second, run[i].second);
      }
    }
  }
  std::sort(twins.begin(), twins.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<std::string> warnings;
  for (const auto& twin : twins) {
    const std::string first = table[twin.first].name();
    warnings.push_back(first + " and " + table[twin.second].name() +
                       " differ only in case: a reader that looks names up finds only " + first);
  }
  return warnings;
}

}  // namespace dovavure
