// A search path: archives and directories mounted in an order, and one name
// looked up across all of them. A program that ships a base archive, then a
// patch archive and mods, or that reads loose files while it is developed,
// finds every file by one name wherever it lies.
//
//   karv::search_path assets;
//   std::string error;
//   if (!assets.mount_file("base.karv", karv::mount_at::last, &error) ||
//       !assets.mount_file("patch.karv", karv::mount_at::first, &error)) { ... }
//   karv::file level;
//   std::string bytes;
//   if (!assets.open("maps/level1.dat", &level, &error) || !level.read_all(&bytes, &error)) ...
//   std::vector<karv::listed_name> maps;
//   assets.list("maps", &maps, &error);
//
// A name is served by the first mount, in the search path's order, that
// holds it as a file or as a directory; the mounts after it are not asked.
// Names are looked up as an archive looks them up: ASCII capitals folded,
// '/' or '\' between components. Directories are made of the components of
// the names, and a directory's contents are those of every mount that holds
// it, each name once.
//
// A directory is mounted as dovavure would archive it: walked the way
// dovavure walks it (names that begin with a dot left out, links followed,
// the same limits), each file named and ordered as in the archive built from
// it, so that a program finds the same names, and the same one of two names
// equal but for case, in both. Its files are read from the disk; a file that
// has changed or gone since the mount is an error when it is opened or read,
// never served in its new state.
//
// Functions that can fail return false and fill `error` (which may be null)
// with one line that says where and why; karv_last_error_code() (karv.h)
// tells the kind of failure on the same thread, for the classes' own
// refusals too: a closed file read, or a name or mount point with a NUL
// inside, is KARV_ERR_ARGUMENT (karv_last_error() then gives the C
// interface's words for it, where `error` gives the class's).
//
// Threads: the const members (lookup, open, list, mounts) may run on several
// threads at once; mounting, unmounting, moving and destroying must not run
// at the same time as any other call on the same search path. A file once
// opened stays readable after its mount is unmounted, and may be read from
// several threads at once.
//
// The classes here are written inline over the C interface (karv.h), as
// karv_reader.h's are: the library's ABI is the C one alone.
#ifndef KARV_SEARCH_PATH_H_
#define KARV_SEARCH_PATH_H_

#include <karv.h>
#include <karv_reader.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace karv {

// Where a new mount goes: before every other one, so that it overrides them,
// or after them all.
enum class mount_at { first, last };

// A name found in a search path, or one name of a directory's listing.
struct listed_name {
  // In a listing, the name's last component; from lookup, the whole name
  // ("" for the root). Spelled as the serving mount spells it.
  std::string name;
  bool is_directory = false;
  std::uint64_t size = 0;  // a file's length in bytes
  std::string mount;       // the name of the mount that serves it
};

namespace detail {

// The names of a listing, which it frees.
inline std::vector<listed_name> names_of(karv_listing* listing) {
  std::vector<listed_name> names;
  const std::size_t n = karv_listing_count(listing);
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    listed_name one;
    one.name = karv_listing_name(listing, i);
    one.is_directory = karv_listing_is_directory(listing, i) != 0;
    one.size = karv_listing_size(listing, i);
    one.mount = karv_listing_mount(listing, i);
    names.push_back(std::move(one));
  }
  karv_listing_free(listing);
  return names;
}

inline int where_of(mount_at where) {
  return where == mount_at::first ? KARV_MOUNT_FIRST : KARV_MOUNT_LAST;
}

}  // namespace detail

// A file opened from a search path: its size, and reads at any position.
class file {
 public:
  file() = default;
  ~file() { close(); }
  file(file&& other) noexcept
      : file_(std::exchange(other.file_, nullptr)),
        name_(std::move(other.name_)),
        mount_(std::move(other.mount_)) {}
  file& operator=(file&& other) noexcept {
    if (this != &other) {
      close();
      file_ = std::exchange(other.file_, nullptr);
      name_ = std::move(other.name_);
      mount_ = std::move(other.mount_);
    }
    return *this;
  }
  file(const file&) = delete;
  file& operator=(const file&) = delete;

  bool is_open() const { return file_ != nullptr; }
  std::uint64_t size() const { return file_ != nullptr ? karv_file_size(file_) : 0; }
  // The name as the mount stores it, and the mount's name.
  const std::string& name() const { return name_; }
  const std::string& mount() const { return mount_; }

  // Reads up to `count` bytes from `position` on into `buffer`; `*got` (got
  // may be null) is fewer than `count` only at the end of the file. Fails
  // when the file cannot be read, or, for a file of a mounted directory,
  // when it has changed since the mount.
  bool read(std::uint64_t position, void* buffer, std::size_t count, std::size_t* got,
            std::string* error) const {
    if (got != nullptr) *got = 0;
    if (file_ == nullptr) return closed(error);
    return karv_file_read(file_, position, buffer, count, got) == 0 || detail::failed(error);
  }
  // The whole file.
  bool read_all(std::string* bytes, std::string* error) const {
    bytes->clear();
    if (file_ == nullptr) return closed(error);
    bytes->resize(static_cast<std::size_t>(size()));
    std::size_t got = 0;
    if (!read(0, &(*bytes)[0], bytes->size(), &got, error)) {
      bytes->clear();
      return false;
    }
    if (got != bytes->size()) {
      bytes->clear();
      if (error != nullptr) *error = name_ + ": it ended before its length";
      return false;
    }
    return true;
  }

  void close() {
    karv_file_close(file_);
    file_ = nullptr;
    name_.clear();
    mount_.clear();
  }

 private:
  friend class search_path;
  // No file open: the C interface refuses a NULL file.
  static bool closed(std::string* error) {
    return detail::refused(error, "no file is open",
                           [] { karv_file_read(nullptr, 0, nullptr, 0, nullptr); });
  }

  karv_file* file_ = nullptr;
  std::string name_;
  std::string mount_;
};

class search_path {
 public:
  // An empty search path; std::bad_alloc when memory runs out.
  search_path() : path_(karv_search_path_new()) {
    if (path_ == nullptr) throw std::bad_alloc();
  }
  ~search_path() { karv_search_path_free(path_); }
  search_path(search_path&& other) noexcept : path_(std::exchange(other.path_, nullptr)) {}
  search_path& operator=(search_path&& other) noexcept {
    if (this != &other) {
      karv_search_path_free(path_);
      path_ = std::exchange(other.path_, nullptr);
    }
    return *this;
  }
  search_path(const search_path&) = delete;
  search_path& operator=(const search_path&) = delete;

  // Every mount call takes a mount point last: where in the search path
  // the mount's names sit, "" for the root (see karv_mount_file_at in
  // karv.h for the rules).
  //
  // Mounts the archive at `path` (UTF-8), checked whole as karv::reader
  // checks it; its name in the search path is `path`. Every problem goes to
  // `problems` when it is given; `error` receives the first.
  bool mount_file(const std::string& path, mount_at where, std::string* error,
                  std::vector<std::string>* problems = nullptr, std::string_view mount_point = {}) {
    if (!no_nul(mount_point, error)) return false;
    const std::string point(mount_point);
    return karv_mount_file_at(path_, detail::whole_path(path), point.c_str(),
                              detail::where_of(where)) == 0 ||
           detail::failed_path(path, error, problems);
  }
  // Mounts the archive that `io` reads (see karv_io in karv.h), under `name`.
  bool mount_io(const karv_io& io, const std::string& name, mount_at where, std::string* error,
                std::vector<std::string>* problems = nullptr, std::string_view mount_point = {}) {
    if (!no_nul(mount_point, error)) {
      if (io.close != nullptr) io.close(io.user);
      return false;
    }
    const std::string point(mount_point);
    // A name with a NUL inside goes as null, which the C call refuses
    // after it has taken the stream (and closed it).
    return karv_mount_io_at(path_, &io, detail::whole_path(name), point.c_str(),
                            detail::where_of(where)) == 0 ||
           detail::failed_name(name, error, problems);
  }
  // Mounts an archive held in memory, under `name`. The bytes are not
  // copied: they must stay in place, unchanged, until it is unmounted and no
  // file opened from it remains.
  bool mount_memory(const void* data, std::size_t length, const std::string& name, mount_at where,
                    std::string* error, std::vector<std::string>* problems = nullptr,
                    std::string_view mount_point = {}) {
    if (!no_nul(mount_point, error)) return false;
    const std::string point(mount_point);
    return karv_mount_memory_at(path_, data, length, detail::whole_path(name), point.c_str(),
                                detail::where_of(where)) == 0 ||
           detail::failed_name(name, error, problems);
  }
  // Mounts the directory at `path`, walked now as dovavure walks it; its
  // name is `path`. Fails, with every problem in `problems`, when dovavure
  // could not archive it (a name too long, too many files, a directory that
  // cannot be listed...).
  bool mount_directory(const std::string& path, mount_at where, std::string* error,
                       std::vector<std::string>* problems = nullptr,
                       std::string_view mount_point = {}) {
    if (!no_nul(mount_point, error)) return false;
    const std::string point(mount_point);
    return karv_mount_directory_at(path_, detail::whole_path(path), point.c_str(),
                                   detail::where_of(where)) == 0 ||
           detail::failed_path(path, error, problems);
  }
  // Takes the mount of that name out of the search path; the others keep
  // working, and what it hid is seen again. A name is mounted at most once.
  bool unmount(const std::string& name, std::string* error) {
    return karv_unmount(path_, detail::whole_path(name)) == 0 || detail::failed_name(name, error);
  }

  // The mounts' names, in the order in which names are looked up.
  std::vector<std::string> mounts() const {
    std::vector<std::string> names;
    const std::size_t n = path_ != nullptr ? karv_mount_count(path_) : 0;
    for (std::size_t i = 0; i < n; ++i) names.emplace_back(karv_mount_name(path_, i));
    return names;
  }

  // Finds `name`, a file or a directory: false when no mount holds it. The
  // empty name (or "/") is the root, a directory that always exists.
  bool lookup(std::string_view name, listed_name* found) const {
    *found = listed_name();
    karv_listing* listing =
        detail::with_c_string(name, [this](const char* key) { return karv_stat(path_, key); });
    if (listing == nullptr) return false;
    *found = std::move(detail::names_of(listing).front());
    return true;
  }

  // Opens the file `name`, from the mount that serves it.
  bool open(std::string_view name, file* opened, std::string* error) const {
    opened->close();
    karv_file* f = detail::with_c_string(name, [this](const char* key) {
      return karv_file_open(path_, key);  // null, for a name with a NUL, is refused
    });
    if (f == nullptr) {
      if (name.find('\0') != std::string_view::npos) {
        if (error != nullptr) *error = "a name holds no NUL: no such file";
        return false;
      }
      return detail::failed(error);
    }
    opened->file_ = f;
    opened->name_ = karv_file_name(f);
    opened->mount_ = karv_file_mount(f);
    return true;
  }

  // The names directly under the directory `directory` ("" for the root),
  // each once, in byte order of their spelling, with the mount that serves
  // each. Each mount builds an index of its directories the first time it is
  // needed; listings cost no walk over the mounts' tables.
  bool list(std::string_view directory, std::vector<listed_name>* names, std::string* error) const {
    names->clear();
    karv_listing* listing = detail::with_c_string(directory, [this](const char* key) {
      return karv_list(path_, key);  // null, for a name with a NUL, is refused
    });
    if (listing == nullptr) {
      if (directory.find('\0') != std::string_view::npos) {
        if (error != nullptr) *error = "a name holds no NUL: no such directory";
        return false;
      }
      return detail::failed(error);
    }
    *names = detail::names_of(listing);
    return true;
  }

  // The C search path, for calls that this class does not wrap.
  karv_search_path* handle() const { return path_; }

 private:
  // A mount point with a NUL inside is none; says so through `error`. The
  // C interface refuses a mount point that is none, "..", before it opens
  // or takes anything.
  bool no_nul(std::string_view mount_point, std::string* error) const {
    if (mount_point.find('\0') == std::string_view::npos) return true;
    return detail::refused(error, "mount point: it holds a NUL", [this] {
      karv_mount_memory_at(path_, nullptr, 0, "", "..", KARV_MOUNT_LAST);
    });
  }

  karv_search_path* path_;
};

}  // namespace karv

#endif  // KARV_SEARCH_PATH_H_
