#include "read/search_path.h"

#include <karv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "format/archive_format.h"
#include "format/entry_table.h"
#include "platform/file_system.h"
#include "read/archive_reader.h"
#include "walk/source_directories.h"
#include "walk/table_visitor.h"
#include "walk/walker.h"

namespace karv {
namespace core {

namespace {

using dovavure::printable_name;

// `name` with '/' taken as the archive's separator and the separators at
// either end dropped: "/maps/" is the directory maps.
std::string normalized(std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '/', dovavure::kNameSeparator);
  const std::size_t first = key.find_first_not_of(dovavure::kNameSeparator);
  if (first == std::string::npos) return std::string();
  const std::size_t last = key.find_last_not_of(dovavure::kNameSeparator);
  return key.substr(first, last - first + 1);
}

// Whether a stored name can take its place in a tree of directories: no
// empty, "." or ".." component, and no '/' inside one. Other names are
// still found by lookup; they are left out of the listings.
bool fits_a_tree(std::string_view name) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(name.find(dovavure::kNameSeparator, start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos) {
      return false;
    }
    if (end == name.size()) return true;
    start = end + 1;
  }
}

}  // namespace

// One mount: its table of names, in the order of an archive's table
// (ascending hash, and for equal hashes the order in which dovavure adds
// them), and the index of its directories, built when first needed.
class search_path_mount {
 public:
  explicit search_path_mount(std::string name) : name_(std::move(name)) {}
  virtual ~search_path_mount() = default;

  const std::string& name() const { return name_; }

  // Where the mount sits in the search path: "" for the root, or its point
  // normalized, as spelled and folded.
  void place_at(std::string spelled) {
    point_folded_ = dovavure::folded_name(spelled);
    point_ = std::move(spelled);
  }
  const std::string& point() const { return point_; }
  const std::string& point_folded() const { return point_folded_; }

  virtual std::size_t count() const = 0;
  virtual std::string_view name_at(std::size_t index) const = 0;
  virtual std::uint64_t size_at(std::size_t index) const = 0;
  // The index of the file `key` (separators normalized), or reader::npos.
  virtual std::size_t find(const std::string& key) const = 0;
  // Readies file `index` for reading: `*handle` is what read and close
  // take, -1 when nothing is held open.
  virtual bool open(std::size_t index, std::intptr_t* handle, error_out error) const = 0;
  virtual bool read(std::size_t index, std::intptr_t handle, std::uint64_t position, void* buffer,
                    std::size_t count, std::size_t* got, error_out error) const = 0;
  virtual void close(std::intptr_t /*handle*/) const {}

  struct child {
    std::string name;  // the component, as spelled
    bool is_directory;
    std::size_t entry;  // a file's index in the table
  };
  struct directory_node {
    std::string spelled;  // the whole name, as the first name under it spells it
    std::vector<child> children;
  };

  // The directory whose folded name is `folded`, or null. Thread-safe.
  const directory_node* directory(const std::string& folded) const {
    std::call_once(index_built_, [this] { build_index(); });
    const auto it = directories_.find(folded);
    return it == directories_.end() ? nullptr : &it->second;
  }

 private:
  // One pass over the table. Within one directory the files come before the
  // directories, and each group keeps table order, so that the first child
  // of a folded name is the one that lookup finds.
  void build_index() const {
    directories_[std::string()];
    std::vector<std::pair<std::string, child>> subdirectories;  // parent's key, child
    for (std::size_t i = 0; i < count(); ++i) {
      const std::string_view name = name_at(i);
      if (!fits_a_tree(name)) continue;
      std::string parent_key;
      std::size_t start = 0;
      for (std::size_t end;
           (end = name.find(dovavure::kNameSeparator, start)) != std::string_view::npos;
           start = end + 1) {
        const std::string_view part = name.substr(start, end - start);
        std::string key = parent_key.empty() ? std::string() : parent_key + '\\';
        key += dovavure::folded_name(part);
        if (directories_.find(key) == directories_.end()) {
          directories_[key].spelled = std::string(name.substr(0, end));
          subdirectories.push_back({parent_key, child{std::string(part), true, 0}});
        }
        parent_key = std::move(key);
      }
      directories_[parent_key].children.push_back(child{std::string(name.substr(start)), false, i});
    }
    for (auto& d : subdirectories) directories_[d.first].children.push_back(std::move(d.second));
  }

  std::string name_;
  std::string point_;
  std::string point_folded_;
  mutable std::once_flag index_built_;
  mutable std::unordered_map<std::string, directory_node> directories_;
};

namespace {

class archive_mount : public search_path_mount {
 public:
  explicit archive_mount(std::string name) : search_path_mount(std::move(name)) {}

  reader archive;

  std::size_t count() const override { return archive.entry_count(); }
  std::string_view name_at(std::size_t index) const override {
    return archive.entry_at(index).name;
  }
  std::uint64_t size_at(std::size_t index) const override { return archive.entry_at(index).size; }
  std::size_t find(const std::string& key) const override { return archive.find(key); }
  bool open(std::size_t, std::intptr_t* handle, error_out) const override {
    *handle = -1;
    return true;
  }
  bool read(std::size_t index, std::intptr_t, std::uint64_t position, void* buffer,
            std::size_t count, std::size_t* got, error_out error) const override {
    return archive.read(index, position, buffer, count, got, error);
  }
};

// A directory on disk, as dovavure would archive it.
class directory_mount : public search_path_mount {
 public:
  explicit directory_mount(const std::string& path)
      : search_path_mount(path), fs_(dovavure::system_file_system()), directories_(fs_) {}
  ~directory_mount() override = default;

  // Walks the tree; false, with its problems, when dovavure could not
  // archive it, and `*beyond_limits` when a limit of the format is why.
  bool walk(const std::string& path, std::vector<std::string>* problems, bool* beyond_limits);

  std::size_t count() const override { return files_.size(); }
  std::string_view name_at(std::size_t index) const override { return files_[index].name; }
  std::uint64_t size_at(std::size_t index) const override {
    return static_cast<std::uint64_t>(files_[index].version.size);
  }
  std::size_t find(const std::string& key) const override;
  bool open(std::size_t index, std::intptr_t* handle, error_out error) const override;
  bool read(std::size_t index, std::intptr_t handle, std::uint64_t position, void* buffer,
            std::size_t count, std::size_t* got, error_out error) const override;
  void close(std::intptr_t handle) const override { fs_.close_file(handle); }

 private:
  struct disk_file {
    std::string name;
    std::uint32_t hash;
    std::uint32_t directory;         // in directories_
    dovavure::file_version version;  // as it was when mounted
  };

  // The file's on-disk path, for messages.
  std::string path_of(const disk_file& f) const {
    return directories_.path(f.directory) + dovavure::kPathSeparator +
           dovavure::last_component(f.name.c_str());
  }

  dovavure::file_system& fs_;
  // Opens files through the directories that the walk entered; it keeps a
  // cache of their handles, so opens are taken one at a time.
  mutable std::mutex open_mutex_;
  mutable dovavure::source_directories directories_;
  std::vector<disk_file> files_;  // in table order
  // Held mapped shared and writable as it was mounted: may change unseen.
  dovavure::shared_mappings mapped_;
};

// The problems of a walk, as dovavure would report them; a library prints
// nothing of its own, and a warning (a loop, a FIFO skipped) leaves the tree
// archivable.
class mount_visitor : public dovavure::table_visitor {
 public:
  mount_visitor(dovavure::entry_table& table, std::vector<std::string>* problems)
      : table_visitor(table), problems_(problems) {}

 private:
  void added(const std::string&) override {}
  void warned(const std::string&) override {}
  void refused(const std::string& message) override {
    problems_->push_back(dovavure::printable_name(message));
  }

  std::vector<std::string>* problems_;
};

bool directory_mount::walk(const std::string& path, std::vector<std::string>* problems,
                           bool* beyond_limits) {
  dovavure::entry_table table;
  mount_visitor visitor(table, problems);
  fs_.find_shared_mappings(&mapped_);
  dovavure::walk_tree(directories_, path, nullptr, visitor);
  *beyond_limits = visitor.beyond_limits();
  if (visitor.problems() > 0) return false;
  table.sort_entries();
  files_.reserve(table.entry_count());
  for (std::size_t i = 0; i < table.entry_count(); ++i) {
    disk_file f{table[i].name(), table[i].hash(), table.tag(i), {}};
    // The version that every later open and read is held to.
    dovavure::source_file opened;
    dovavure::system_error reason;
    if (!directories_.open_file(f.directory, dovavure::last_component(f.name.c_str()), &opened,
                                &reason)) {
      problems->push_back("cannot open " + printable_name(path_of(f)) + ": " + reason.text);
      continue;
    }
    f.version = opened.version;
    fs_.close_file(opened.handle);
    files_.push_back(std::move(f));
  }
  return problems->empty();
}

std::size_t directory_mount::find(const std::string& key) const {
  if (key.find('\0') != std::string::npos) return reader::npos;
  const std::uint32_t hash = dovavure::name_hash(key.c_str());
  auto it = std::lower_bound(files_.begin(), files_.end(), hash,
                             [](const disk_file& f, std::uint32_t h) { return f.hash < h; });
  for (; it != files_.end() && it->hash == hash; ++it) {
    if (dovavure::names_equal_folded(it->name, key)) {
      return static_cast<std::size_t>(it - files_.begin());
    }
  }
  return reader::npos;
}

bool directory_mount::open(std::size_t index, std::intptr_t* handle, error_out error) const {
  const disk_file& f = files_[index];
  dovavure::source_file disk;
  dovavure::system_error reason;
  {
    std::lock_guard<std::mutex> lock(open_mutex_);
    if (!directories_.open_file(f.directory, dovavure::last_component(f.name.c_str()), &disk,
                                &reason)) {
      // It opened when mounted: EIO where no system call gave a number.
      error.set(KARV_ERR_IO, "cannot open " + printable_name(path_of(f)) + ": " + reason.text,
                reason.number != 0 ? reason.number : EIO);
      return false;
    }
  }
  if (disk.version != f.version) {
    fs_.close_file(disk.handle);
    error.set(KARV_ERR_CHANGED,
              printable_name(path_of(f)) + ": it has changed since it was mounted");
    return false;
  }
  if (mapped_.holds(disk.version.id)) {
    fs_.close_file(disk.handle);
    error.set(KARV_ERR_CHANGED, printable_name(path_of(f)) +
                                    ": a process holds it mapped for writing, and may change "
                                    "it unseen");
    return false;
  }
  *handle = disk.handle;
  return true;
}

bool directory_mount::read(std::size_t index, std::intptr_t handle, std::uint64_t position,
                           void* buffer, std::size_t count, std::size_t* got,
                           error_out error) const {
  const disk_file& d = files_[index];
  *got = 0;
  const auto size = static_cast<std::uint64_t>(d.version.size);
  if (position >= size) return true;
  const std::uint64_t left = size - position;
  const std::size_t wanted = left < count ? static_cast<std::size_t>(left) : count;
  auto* out = static_cast<unsigned char*>(buffer);
  dovavure::system_error reason;
  while (*got < wanted) {
    std::size_t n = 0;
    if (!fs_.read_at(handle, static_cast<std::int64_t>(position + *got), out + *got, wanted - *got,
                     &n, &reason)) {
      error.set(KARV_ERR_IO, "cannot read " + printable_name(path_of(d)) + ": " + reason.text,
                reason.number != 0 ? reason.number : EIO);
      return false;
    }
    if (n == 0) break;
    *got += n;
  }
  // A file rewritten in place keeps its length but not its times.
  dovavure::file_version now;
  if (!fs_.version_of(handle, &now, &reason)) {
    error.set(KARV_ERR_IO, "cannot read " + printable_name(path_of(d)) + ": " + reason.text,
              reason.number != 0 ? reason.number : EIO);
    return false;
  }
  if (now != d.version || *got != wanted) {
    error.set(KARV_ERR_CHANGED,
              printable_name(path_of(d)) + ": it has changed since it was mounted");
    *got = 0;
    return false;
  }
  return true;
}

}  // namespace

// ---- file

file::file() = default;

file::~file() { close(); }

file::file(file&& other) noexcept { *this = std::move(other); }

file& file::operator=(file&& other) noexcept {
  if (this != &other) {
    close();
    mount_ = std::move(other.mount_);
    index_ = other.index_;
    handle_ = other.handle_;
    size_ = other.size_;
    name_ = std::move(other.name_);
    other.mount_.reset();
    other.handle_ = -1;
    other.size_ = 0;
    other.name_.clear();
  }
  return *this;
}

const std::string& file::mount() const {
  static const std::string kNone;
  return mount_ != nullptr ? mount_->name() : kNone;
}

void file::close() {
  if (mount_ != nullptr && handle_ != -1) mount_->close(handle_);
  mount_.reset();
  handle_ = -1;
  size_ = 0;
  name_.clear();
}

bool file::read(std::uint64_t position, void* buffer, std::size_t count, std::size_t* got,
                error_out error) const {
  std::size_t ignored = 0;
  if (got == nullptr) got = &ignored;
  *got = 0;
  if (mount_ == nullptr) {
    error.set(KARV_ERR_ARGUMENT, "no file is open");
    return false;
  }
  return mount_->read(index_, handle_, position, buffer, count, got, error);
}

// ---- search_path

search_path::search_path() = default;
search_path::~search_path() = default;
search_path::search_path(search_path&& other) noexcept = default;
search_path& search_path::operator=(search_path&& other) noexcept = default;

namespace {

bool is_mounted(const std::vector<std::shared_ptr<search_path_mount>>& mounts,
                const std::string& name) {
  return std::any_of(
      mounts.begin(), mounts.end(),
      [&](const std::shared_ptr<search_path_mount>& m) { return m->name() == name; });
}

void add_mount(std::vector<std::shared_ptr<search_path_mount>>* mounts,
               std::shared_ptr<search_path_mount> mount, mount_at where) {
  mounts->insert(where == mount_at::first ? mounts->begin() : mounts->end(), std::move(mount));
}

// The mount point `given`, normalized as names are ("/dlc/" is dlc), into
// `*point`; false, with KARV_ERR_ARGUMENT, when a component inside it is
// empty, "." or "..".
bool point_of(std::string_view given, std::string* point, error_out error,
              std::vector<std::string>* problems) {
  *point = normalized(given);
  if (point->empty() || fits_a_tree(*point)) return true;
  const std::string message =
      "mount point " + printable_name(given) + ": a component is empty, \".\" or \"..\"";
  if (problems != nullptr) problems->push_back(message);
  error.set(KARV_ERR_ARGUMENT, message);
  return false;
}

bool refuse_twice(const std::vector<std::shared_ptr<search_path_mount>>& mounts,
                  const std::string& name, error_out error, std::vector<std::string>* problems);

// Whether a mount named `name` may go at `mount_point`: a well-formed point
// (normalized into `*point`) and a name not mounted yet.
bool admit(const std::vector<std::shared_ptr<search_path_mount>>& mounts, const std::string& name,
           std::string_view mount_point, std::string* point, error_out error,
           std::vector<std::string>* problems) {
  return point_of(mount_point, point, error, problems) &&
         !refuse_twice(mounts, name, error, problems);
}

bool refuse_twice(const std::vector<std::shared_ptr<search_path_mount>>& mounts,
                  const std::string& name, error_out error, std::vector<std::string>* problems) {
  if (!is_mounted(mounts, name)) return false;
  const std::string message = printable_name(name) + ": it is mounted already";
  if (problems != nullptr) problems->push_back(message);
  error.set(KARV_ERR_ARGUMENT, message);
  return true;
}

}  // namespace

bool search_path::mount_file(const std::string& path, mount_at where, error_out error,
                             std::vector<std::string>* problems, std::string_view mount_point) {
  std::string point;
  if (!admit(mounts_, path, mount_point, &point, error, problems)) return false;
  auto mount = std::make_shared<archive_mount>(path);
  if (!mount->archive.open_file(path, error, problems)) return false;
  mount->place_at(std::move(point));
  add_mount(&mounts_, std::move(mount), where);
  return true;
}

bool search_path::mount_io(std::shared_ptr<const io_stream> stream, const std::string& name,
                           mount_at where, error_out error, std::vector<std::string>* problems,
                           std::string_view mount_point) {
  std::string point;
  if (!admit(mounts_, name, mount_point, &point, error, problems)) return false;
  auto mount = std::make_shared<archive_mount>(name);
  if (!mount->archive.open_io(std::move(stream), name, error, problems)) return false;
  mount->place_at(std::move(point));
  add_mount(&mounts_, std::move(mount), where);
  return true;
}

bool search_path::mount_memory(const void* data, std::size_t length, const std::string& name,
                               mount_at where, error_out error, std::vector<std::string>* problems,
                               std::string_view mount_point) {
  std::string point;
  if (!admit(mounts_, name, mount_point, &point, error, problems)) return false;
  auto mount = std::make_shared<archive_mount>(name);
  std::vector<std::string> found;
  if (!mount->archive.open_memory(data, length, nullptr, &found)) {
    // The reader's messages name no file: the mount's name leads them.
    for (std::string& p : found) p = printable_name(name) + ": " + p;
    if (!found.empty()) error.set(KARV_ERR_FORMAT, found.front());
    if (problems != nullptr) problems->insert(problems->end(), found.begin(), found.end());
    return false;
  }
  mount->place_at(std::move(point));
  add_mount(&mounts_, std::move(mount), where);
  return true;
}

bool search_path::mount_directory(const std::string& path, mount_at where, error_out error,
                                  std::vector<std::string>* problems,
                                  std::string_view mount_point) {
  std::string point;
  if (!admit(mounts_, path, mount_point, &point, error, problems)) return false;
  auto mount = std::make_shared<directory_mount>(path);
  std::vector<std::string> found;
  bool beyond_limits = false;
  if (!mount->walk(path, &found, &beyond_limits)) {
    // The walk gives the system's reasons as text alone.
    error.set(beyond_limits ? KARV_ERR_LIMIT : KARV_ERR_IO, found.front(), beyond_limits ? 0 : EIO);
    if (problems != nullptr) problems->insert(problems->end(), found.begin(), found.end());
    return false;
  }
  mount->place_at(std::move(point));
  add_mount(&mounts_, std::move(mount), where);
  return true;
}

bool search_path::unmount(const std::string& name, error_out error) {
  const auto it =
      std::find_if(mounts_.begin(), mounts_.end(),
                   [&](const std::shared_ptr<search_path_mount>& m) { return m->name() == name; });
  if (it == mounts_.end()) {
    error.set(KARV_ERR_NOT_FOUND, printable_name(name) + ": it is not mounted");
    return false;
  }
  mounts_.erase(it);
  return true;
}

namespace {

// Where a name stands against a mount's point.
struct placement {
  enum { outside, inside, above } where = outside;
  // inside: the name below the point, as spelled and folded ("" for the
  // point itself).
  std::string rest;
  std::string rest_folded;
  // above (the name is the root or a directory on the way to the point):
  // the point's next component, as the point spells it.
  std::string next;
};

// `key` (normalized) and `folded` (its folded form) against the point of
// `m`. Folding keeps lengths, so positions found in the folded forms hold
// in the spelled ones.
placement place_of(const search_path_mount& m, const std::string& key, const std::string& folded) {
  placement p;
  const std::string& point = m.point_folded();
  const auto below = [](const std::string& path, const std::string& top) {
    return top.empty() || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
                           path[top.size()] == dovavure::kNameSeparator);
  };
  if (folded == point || below(folded, point)) {
    p.where = placement::inside;
    const std::size_t skip = point.empty() || folded == point ? point.size() : point.size() + 1;
    p.rest = key.substr(skip);
    p.rest_folded = folded.substr(skip);
  } else if (below(point, folded)) {
    p.where = placement::above;
    const std::size_t start = folded.empty() ? 0 : folded.size() + 1;
    const std::size_t end = m.point().find(dovavure::kNameSeparator, start);
    p.next = m.point().substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return p;
}

// The whole name of something at `rest` below `m`'s point.
std::string under_point(const search_path_mount& m, std::string_view rest) {
  if (m.point().empty()) return std::string(rest);
  if (rest.empty()) return m.point();
  return m.point() + dovavure::kNameSeparator + std::string(rest);
}

}  // namespace

std::vector<std::string> search_path::mounts() const {
  std::vector<std::string> names;
  for (const auto& m : mounts_) names.push_back(m->name());
  return names;
}

bool search_path::lookup(std::string_view name, listed_name* found) const {
  const std::string key = normalized(name);
  *found = listed_name();
  if (key.empty()) {
    found->is_directory = true;
    return true;
  }
  const std::string folded = dovavure::folded_name(key);
  for (const auto& m : mounts_) {
    const placement p = place_of(*m, key, folded);
    if (p.where == placement::outside) continue;
    found->mount = m->name();
    if (p.where == placement::above) {
      // A directory on the way to the mount point.
      found->name = m->point().substr(0, key.size());
      found->is_directory = true;
      return true;
    }
    if (p.rest.empty()) {
      found->name = m->point();
      found->is_directory = true;
      return true;
    }
    const std::size_t index = m->find(p.rest);
    if (index != reader::npos) {
      found->name = under_point(*m, m->name_at(index));
      found->size = m->size_at(index);
      return true;
    }
    if (const auto* d = m->directory(p.rest_folded)) {
      found->name = under_point(*m, d->spelled);
      found->is_directory = true;
      return true;
    }
    found->mount.clear();
  }
  return false;
}

bool search_path::open(std::string_view name, file* opened, error_out error) const {
  opened->close();
  const std::string key = normalized(name);
  const std::string folded = dovavure::folded_name(key);
  for (const auto& m : mounts_) {
    const placement p = place_of(*m, key, folded);
    if (p.where == placement::outside) continue;
    const std::size_t index = p.rest.empty() ? reader::npos : m->find(p.rest);
    if (index != reader::npos) {
      if (!m->open(index, &opened->handle_, error)) return false;
      opened->mount_ = m;
      opened->index_ = index;
      opened->size_ = m->size_at(index);
      opened->name_ = std::string(m->name_at(index));
      return true;
    }
    if (p.where == placement::above || p.rest.empty() || m->directory(p.rest_folded) != nullptr) {
      error.set(KARV_ERR_ARGUMENT, printable_name(name) + ": it is a directory");
      return false;
    }
  }
  error.set(KARV_ERR_NOT_FOUND, printable_name(name) + ": no such file");
  return false;
}

bool search_path::list(std::string_view directory, std::vector<listed_name>* names,
                       error_out error) const {
  names->clear();
  listed_name self;
  if (!lookup(directory, &self)) {
    error.set(KARV_ERR_NOT_FOUND, printable_name(directory) + ": no such directory");
    return false;
  }
  if (!self.is_directory) {
    error.set(KARV_ERR_ARGUMENT, printable_name(directory) + ": it is a file, not a directory");
    return false;
  }
  const std::string key = normalized(directory);
  const std::string folded = dovavure::folded_name(key);
  std::unordered_set<std::string> seen;
  for (const auto& m : mounts_) {
    const placement p = place_of(*m, key, folded);
    if (p.where == placement::above) {
      // The next component of a mount point below this directory.
      if (!seen.insert(dovavure::folded_name(p.next)).second) continue;
      listed_name n;
      n.name = p.next;
      n.is_directory = true;
      n.mount = m->name();
      names->push_back(std::move(n));
      continue;
    }
    if (p.where == placement::outside) continue;
    const auto* d = m->directory(p.rest_folded);
    if (d == nullptr) continue;
    for (const auto& c : d->children) {
      if (!seen.insert(dovavure::folded_name(c.name)).second) continue;
      listed_name n;
      n.name = c.name;
      n.is_directory = c.is_directory;
      n.size = c.is_directory ? 0 : m->size_at(c.entry);
      n.mount = m->name();
      names->push_back(std::move(n));
    }
  }
  std::sort(names->begin(), names->end(),
            [](const listed_name& a, const listed_name& b) { return a.name < b.name; });
  return true;
}

}  // namespace core
}  // namespace karv
