// The directories of a source tree, as the walk found them, and the
// directory handles through which their files are opened: first by the walk,
// then, in table order, by the copy.
#ifndef DOVAVURE_LIB_WALK_SOURCE_DIRECTORIES_H_
#define DOVAVURE_LIB_WALK_SOURCE_DIRECTORIES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace dovavure {

class source_directories {
 public:
  // The parent of the source directory itself.
  static constexpr std::uint32_t kNoParent = UINT32_MAX;

  explicit source_directories(file_system& fs) : fs_(fs), max_held_(fs.directory_handles()) {}
  source_directories(const source_directories&) = delete;
  source_directories& operator=(const source_directories&) = delete;

  // Opens the directory `name` of directory `parent` (the path `name` for
  // kNoParent) and records it under the next index, with `path`, its
  // on-disk path, for messages. Nothing is recorded on failure.
  bool enter(std::uint32_t parent, const std::string& name, std::string path, std::uint32_t* index,
             node_id* id, system_error* error);

  // Lists directory `index`. This and `open_file` open the directory again
  // (through its parents, by their names) when its handle was given back.
  bool list(std::uint32_t index, std::vector<dir_item>* items, system_error* error);

  // Opens the file `name` of directory `index`.
  bool open_file(std::uint32_t index, const char* name, source_file* file, system_error* error);

  // The handle of directory `index`, for opening files in it, opened as
  // open_file opens it: other handles may be given back on the way, so a
  // handle that an earlier call returned may be closed by this one.
  const directory* hold(std::uint32_t index, system_error* error);
  // The same, but giving back no handle: every handle returned before stays
  // open. Null when that would be needed (too many are held), or when
  // opening fails.
  const directory* hold_keeping_others(std::uint32_t index, system_error* error);

  // Whether the link `name` of directory `index` leads, followed to its
  // end, to the entry `end_name` of the directory `holder`.
  bool link_leads_to(std::uint32_t index, const std::string& name, const node_id& holder,
                     const std::string& end_name);

  // Closes the handle of directory `index`; it is opened again if needed.
  void release(std::uint32_t index);

  // The on-disk path of directory `index`, as the walk joined it.
  const std::string& path(std::uint32_t index) const { return records_[index].path; }

  std::size_t size() const { return records_.size(); }

 private:
  struct record {
    std::uint32_t parent;
    std::string name;  // in the parent, or the source's path
    std::string path;
    directory_ptr handle;
    bool in_use = false;  // kept while handles are given back
  };

  const directory* open_chain(std::uint32_t index, system_error* error);
  // Gives back every handle but those of directory `in_use` and its parents
  // (all of them for kNoParent).
  void release_all_but(std::uint32_t in_use);
  // Runs `open`, which needs directory `in_use`, after giving handles back
  // when too many are held; gives all of them back and runs it again when
  // it fails for want of descriptors (or for any reason: the retry costs one
  // more failed call at most).
  template <typename Open>
  bool with_retry(std::uint32_t in_use, Open open);

  file_system& fs_;
  // Handles kept open at most, beyond those of the directory in use and its
  // parents. The files of a table come in hash order, from all over the
  // tree: a handle per directory spares the system a lookup of the whole
  // path for each file, and lets the copy open a batch of files from as
  // many directories, but every one of them takes a descriptor.
  const std::size_t max_held_;
  std::vector<record> records_;
  std::vector<std::uint32_t> held_;  // the records whose handle is open
};

}  // namespace dovavure

#endif  // DOVAVURE_LIB_WALK_SOURCE_DIRECTORIES_H_
