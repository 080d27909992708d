// A search path: archives and directories mounted in an order, and one name
// looked up across all of them. A program that ships a base archive, then a
// patch archive and mods, or that reads loose files while it is developed,
// finds every file by one name wherever it lies.
//
// This is the search path that the C interface (karv.h) and karv mount are
// built on; programs use it through karv.h or the C++ classes over it in
// karv_search_path.h. It is not installed.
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
// with one line that says where and why.
//
// Threads: the const members (lookup, open, list, mounts) may run on several
// threads at once; mounting, unmounting, moving and destroying must not run
// at the same time as any other call on the same search path. A file once
// opened stays readable after its mount is unmounted, and may be read from
// several threads at once.
#ifndef DOVAVURE_LIB_READ_SEARCH_PATH_H_
#define DOVAVURE_LIB_READ_SEARCH_PATH_H_

#include <karv_search_path.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "read/archive_reader.h"

namespace karv {
namespace core {

// Where a new mount goes, and a name found or listed: the same as the
// program sees them (karv_search_path.h).
using ::karv::listed_name;
using ::karv::mount_at;

class search_path_mount;

// A file opened from a search path: its size, and reads at any position.
class file {
 public:
  file();
  ~file();
  file(file&& other) noexcept;
  file& operator=(file&& other) noexcept;
  file(const file&) = delete;
  file& operator=(const file&) = delete;

  bool is_open() const { return mount_ != nullptr; }
  std::uint64_t size() const { return size_; }
  // The name as the mount stores it, and the mount's name.
  const std::string& name() const { return name_; }
  const std::string& mount() const;

  // Reads up to `count` bytes from `position` on into `buffer`; `*got` (got
  // may be null) is fewer than `count` only at the end of the file. Fails
  // when the file cannot be read, or, for a file of a mounted directory,
  // when it has changed since the mount.
  bool read(std::uint64_t position, void* buffer, std::size_t count, std::size_t* got,
            error_out error) const;

  void close();

 private:
  friend class search_path;
  std::shared_ptr<const search_path_mount> mount_;
  std::size_t index_ = 0;      // in the mount's table
  std::intptr_t handle_ = -1;  // a descriptor or HANDLE, for a file on disk
  std::uint64_t size_ = 0;
  std::string name_;
};

class search_path {
 public:
  search_path();
  ~search_path();
  search_path(search_path&& other) noexcept;
  search_path& operator=(search_path&& other) noexcept;
  search_path(const search_path&) = delete;
  search_path& operator=(const search_path&) = delete;

  // Mounts the archive at `path` (UTF-8), checked whole as karv::reader
  // checks it; its name in the search path is `path`. Every problem goes to
  // `problems` when it is given; `error` receives the first.
  // Every mount call takes a mount point: where in the search path the
  // mount's names sit ("" for the root; see karv_mount_file_at in karv.h).
  bool mount_file(const std::string& path, mount_at where, error_out error,
                  std::vector<std::string>* problems = nullptr, std::string_view mount_point = {});
  // Mounts an archive held in memory, under `name`. The bytes are not
  // copied: they must stay in place, unchanged, until it is unmounted and no
  // file opened from it remains.
  bool mount_memory(const void* data, std::size_t length, const std::string& name, mount_at where,
                    error_out error, std::vector<std::string>* problems = nullptr,
                    std::string_view mount_point = {});
  // Mounts the archive that `stream` reads, under `name`.
  bool mount_io(std::shared_ptr<const io_stream> stream, const std::string& name, mount_at where,
                error_out error, std::vector<std::string>* problems = nullptr,
                std::string_view mount_point = {});
  // Mounts the directory at `path`, walked now as dovavure walks it; its
  // name is `path`. Fails, with every problem in `problems`, when dovavure
  // could not archive it (a name too long, too many files, a directory that
  // cannot be listed...).
  bool mount_directory(const std::string& path, mount_at where, error_out error,
                       std::vector<std::string>* problems = nullptr,
                       std::string_view mount_point = {});
  // Takes the mount of that name out of the search path; the others keep
  // working, and what it hid is seen again. A name is mounted at most once.
  bool unmount(const std::string& name, error_out error);

  // The mounts' names, in the order in which names are looked up.
  std::vector<std::string> mounts() const;

  // Finds `name`, a file or a directory: false when no mount holds it. The
  // empty name (or "/") is the root, a directory that always exists.
  bool lookup(std::string_view name, listed_name* found) const;

  // Opens the file `name`, from the mount that serves it.
  bool open(std::string_view name, file* opened, error_out error) const;

  // The names directly under the directory `directory` ("" for the root),
  // each once, in byte order of their spelling, with the mount that serves
  // each. Each mount builds an index of its directories the first time it is
  // needed; listings cost no walk over the mounts' tables.
  bool list(std::string_view directory, std::vector<listed_name>* names, error_out error) const;

 private:
  std::vector<std::shared_ptr<search_path_mount>> mounts_;
};

}  // namespace core
}  // namespace karv

#endif  // DOVAVURE_LIB_READ_SEARCH_PATH_H_
