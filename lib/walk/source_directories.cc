/*
 * Keeps a record for each directory the walk entered and a bounded set of open directory handles,
 * listed in held_. Every open goes through with_retry, which first gives back the handles of
 * directories other than the one in use and its parents when too many are held, then retries once
 * with all of those closed if the open fails. open_chain reopens a closed directory by first
 * reopening its parents, by name, from the top down, and adds each handle it opens to held_.
 */
#include "walk/source_directories.h"

#include <utility>

namespace dovavure {

template <typename Open>
bool source_directories::with_retry(std::uint32_t in_use, Open open) {
  // The chain of `in_use` is kept, so held_ can exceed max_held_ by that chain's length.
  if (held_.size() >= max_held_) release_all_but(in_use);
  if (open()) return true;
  // With nothing held, closing frees no descriptor, so a second try would fail the same way.
  if (held_.empty()) return false;
  // The held directories may take the last descriptors the process may have.
  release_all_but(kNoParent);
  return open();
}

bool source_directories::enter(std::uint32_t parent, const std::string& name, std::string path,
                               std::uint32_t* index, node_id* id, system_error* error) {
  directory_ptr dir;
  // The new directory has no record yet, so its parent is the one kept open.
  const bool ok = with_retry(parent, [&] {
    const directory* in = nullptr;
    if (parent != kNoParent && (in = open_chain(parent, error)) == nullptr) return false;
    return fs_.open_directory(in, name, &dir, id, error);
  });
  if (!ok) return false;
  // Only reached after a successful open, so indices stay dense: the first directory entered gets
  // index 0.
  records_.push_back(record{parent, name, std::move(path), std::move(dir)});
  *index = static_cast<std::uint32_t>(records_.size() - 1);
  held_.push_back(*index);
  return true;
}

bool source_directories::list(std::uint32_t index, std::vector<dir_item>* items,
                              system_error* error) {
  return with_retry(index, [&] {
    const directory* dir = open_chain(index, error);
    return dir != nullptr && fs_.list_directory(*dir, items, error);
  });
}

bool source_directories::open_file(std::uint32_t index, const char* name, source_file* file,
                                   system_error* error) {
  return with_retry(index, [&] {
    const directory* dir = open_chain(index, error);
    return dir != nullptr && fs_.open_file(*dir, name, file, error);
  });
}

const directory* source_directories::hold(std::uint32_t index, system_error* error) {
  const directory* dir = nullptr;
  // The result is dropped: dir stays null when both tries fail, and that null is what the caller
  // sees.
  with_retry(index, [&] { return (dir = open_chain(index, error)) != nullptr; });
  return dir;
}

const directory* source_directories::hold_keeping_others(std::uint32_t index, system_error* error) {
  const record& r = records_[index];
  if (r.handle != nullptr) return r.handle.get();
  // open_chain may also reopen parents, each adding to held_, so only the count before the call is
  // bounded here.
  if (held_.size() >= max_held_) return nullptr;
  return open_chain(index, error);
}

bool source_directories::link_leads_to(std::uint32_t index, const std::string& name,
                                       const node_id& holder, const std::string& end_name) {
  system_error error;
  // Every failure, of the hold or of the link, reads as the link not leading there.
  const directory* dir = hold(index, &error);
  node_id end_holder;
  std::string end;
  return dir != nullptr && fs_.link_end(*dir, name, &end_holder, &end, &error) &&
         end_holder == holder && end == end_name;
}

void source_directories::release(std::uint32_t index) {
  records_[index].handle.reset();
  // Removal swaps in the last entry, so held_ keeps no order. open_chain adds an index only when
  // its handle was null, so it occurs at most once and the loop can stop at the first match.
  for (std::size_t i = 0; i < held_.size(); ++i) {
    if (held_[i] == index) {
      held_[i] = held_.back();
      held_.pop_back();
      break;
    }
  }
}

const directory* source_directories::open_chain(std::uint32_t index, system_error* error) {
  record& r = records_[index];
  if (r.handle != nullptr) return r.handle.get();
  const directory* parent = nullptr;
  // The recursion reaches the root first, so a directory ten levels down costs up to ten opens
  // when its whole chain was closed.
  if (r.parent != kNoParent && (parent = open_chain(r.parent, error)) == nullptr) return nullptr;
  node_id id;
  if (!fs_.open_directory(parent, r.name, &r.handle, &id, error)) return nullptr;
  held_.push_back(index);
  return r.handle.get();
}

void source_directories::release_all_but(std::uint32_t in_use) {
  // The directory in use and its parents stay open: in a deep tree they
  // would otherwise be opened again, from the top, for every directory.
  for (std::uint32_t i = in_use; i != kNoParent; i = records_[i].parent) records_[i].in_use = true;
  // Compacts held_ in place, keeping the marked entries in their order.
  std::size_t kept = 0;
  for (const std::uint32_t index : held_) {
    record& r = records_[index];
    if (r.in_use) {
      held_[kept++] = index;
    } else {
      r.handle.reset();
    }
  }
  held_.resize(kept);
  // Marks are cleared so that a later call starts with none set.
  for (std::uint32_t i = in_use; i != kNoParent; i = records_[i].parent) records_[i].in_use = false;
}

}  // namespace dovavure
