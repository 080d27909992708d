#include "scan/source_directories.h"

#include <utility>

namespace dovavure {

namespace {

// Handles kept open at most. The files of a table come in hash order, from
// all over the tree: a handle per directory spares the system a lookup of
// the whole path for each file, but every one of them takes a descriptor.
constexpr std::size_t kMaxHeld = 256;

}  // namespace

template <typename Open>
bool source_directories::with_retry(Open open) {
  if (open_count_ >= kMaxHeld) release_all();
  if (open()) return true;
  if (open_count_ == 0) return false;
  // The held directories may take the last descriptors the process may have.
  release_all();
  return open();
}

bool source_directories::enter(std::uint32_t parent, const std::string& name, std::string path,
                               std::uint32_t* index, node_id* id, std::string* error) {
  directory_ptr dir;
  const bool ok = with_retry([&] {
    const directory* in = nullptr;
    if (parent != kNoParent && (in = open_chain(parent, error)) == nullptr) return false;
    return fs_.open_directory(in, name, &dir, id, error);
  });
  if (!ok) return false;
  records_.push_back(record{parent, name, std::move(path), std::move(dir)});
  ++open_count_;
  *index = static_cast<std::uint32_t>(records_.size() - 1);
  return true;
}

bool source_directories::list(std::uint32_t index, std::vector<dir_item>* items,
                              std::string* error) {
  return with_retry([&] {
    const directory* dir = open_chain(index, error);
    return dir != nullptr && fs_.list_directory(*dir, items, error);
  });
}

bool source_directories::open_file(std::uint32_t index, const char* name, source_file* file,
                                   std::string* error) {
  return with_retry([&] {
    const directory* dir = open_chain(index, error);
    return dir != nullptr && fs_.open_file(*dir, name, file, error);
  });
}

void source_directories::release(std::uint32_t index) {
  if (records_[index].handle == nullptr) return;
  records_[index].handle.reset();
  --open_count_;
}

const directory* source_directories::open_chain(std::uint32_t index, std::string* error) {
  record& r = records_[index];
  if (r.handle != nullptr) return r.handle.get();
  const directory* parent = nullptr;
  if (r.parent != kNoParent && (parent = open_chain(r.parent, error)) == nullptr) return nullptr;
  node_id id;
  if (!fs_.open_directory(parent, r.name, &r.handle, &id, error)) return nullptr;
  ++open_count_;
  return r.handle.get();
}

void source_directories::release_all() {
  for (record& r : records_) r.handle.reset();
  open_count_ = 0;
}

}  // namespace dovavure
