// The library's archive builder: every archive is written through it, by
// dovavure, by karv pack and by the C interface's writer. Files given one
// by one, from memory, from a file or from a directory, in any order, and
// trees walked whole, become the archive that dovavure would write of a
// directory holding them, byte for byte.
//
// An entry is one of two kinds. The bytes of a file given by add, add_from,
// add_file, add_walked or add_directory are taken at the call: they go to a
// spool file beside the archive as they come (the table and one buffer are
// all that stays in memory). The files that add_tree finds are only named:
// the commit copies each, once, straight into the archive, with every check
// of the copy (a file that changes as it is read fails the commit). The
// commit sorts the table, writes the archive through a temporary file with
// the files in the table's order (spooled ones from the spool, walked ones
// from their trees) and puts it in place in one step.
//
// Each call that fails reports why through `error_out` (with a code of
// karv.h and the system's error number) and leaves the builder as it was
// before the call.
#ifndef DOVAVURE_LIB_BUILD_BUILDER_H_
#define DOVAVURE_LIB_BUILD_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/failure.h"
#include "platform/file_system.h"

namespace dovavure {
class archive_output;
class copy_engine;
class entry_table;
class source_directories;
}  // namespace dovavure

namespace karv {
namespace core {

// `name` ('/' or '\' between components) as an archive stores it, with
// backslashes; false, with the reason in `error`, for a name that no
// archive of a tree holds: empty, with an empty, "." or ".." component, or a
// separator at either end (KARV_ERR_ARGUMENT); longer than a stored name can
// be (KARV_ERR_LIMIT).
bool stored_name(const char* name, std::string* stored, error_out error);

// The line that tells that `archive` was not written for the `problems`
// found in the tree at `source`.
std::string not_written(const std::string& archive, std::size_t problems,
                        const std::string& source);

// What a writer tells of its work as it goes, for a program that shows
// its progress or records what an archive was made of (the C interface
// watches nothing). Each call does nothing unless overridden.
// Where a path's last component begins: past its last separator, which on
// Windows a backslash or a drive's colon may be too.
std::size_t last_component_at(const std::string& path);
// The directory that holds the path's last component, "" for the working
// directory.
std::string directory_of(const std::string& path);

class builder_observer {
 public:
  virtual ~builder_observer() = default;
  // add_directory's or add_tree's walk found the file stored as `name`.
  virtual void found(const std::string& /*name*/) {}
  // An entry that a walk leaves out (a FIFO, a loop, the archive itself),
  // or, at commit, names that differ only in case.
  virtual void warning(const std::string& /*message*/) {}
  // A problem, as it is found: one that a walk refuses, or one of the
  // commit's copy or of the archive's writing. Every one of them is also
  // in the failing call's `problems`, the first being its error.
  virtual void problem(const failure& /*why*/) {}
  // A walk is over: the on-disk paths of every directory it entered and of
  // every file it found, in the order of the walk.
  virtual void walked(const std::vector<std::string>& /*directories*/,
                      const std::vector<std::string>& /*files*/) {}
  // add_directory reads file `index` of the walk's `count`, after `bytes`.
  virtual void reading(std::size_t /*index*/, std::size_t /*count*/, std::int64_t /*bytes*/) {}
  // commit writes the archive of `count` files now: the table is sorted,
  // and its warnings told.
  virtual void writing(std::size_t /*count*/) {}
  // commit copies the file stored as `name`, entry `index` of the
  // archive's `count`, into the archive, after `bytes` bytes of the files
  // before it. A walked file is read now.
  virtual void copying(std::size_t /*index*/, std::size_t /*count*/, const std::string& /*name*/,
                       std::int64_t /*bytes*/) {}
  // commit has copied every file, `bytes` bytes in all.
  virtual void copied(std::int64_t /*bytes*/) {}
  // commit has written every file, and puts the archive in place only when
  // this agrees: false fails the commit with `reason`, the archive's path
  // left as it was (a program whose lines could not be written says so
  // before the archive lands).
  virtual bool ready(std::string* /*reason*/) { return true; }
  // commit puts the complete archive in place through `put`, which returns
  // whether it is there: a program may hold back signals around it. The
  // library holds back none.
  virtual bool put_in_place(const std::function<bool()>& put) { return put(); }
};

class builder {
 public:
  // Writes through `fs`, which must outlive it.
  explicit builder(dovavure::file_system& fs);
  // Without a commit, leaves nothing behind.
  ~builder();
  builder(const builder&) = delete;
  builder& operator=(const builder&) = delete;

  // When the spool file is made: at create, so that a directory that cannot
  // take it fails there (the C interface's promise), or before the first
  // bytes that go to it (a builder of walked trees alone makes none, and
  // needs no more room than its archive).
  enum class spool { at_create, when_needed };

  // Readies an archive at `path`: nothing appears there before commit.
  bool create(const std::string& path, error_out error, spool when = spool::at_create);

  // Adds the file `name` holding the `size` bytes at `data`.
  bool add(const char* name, const void* data, std::size_t size, error_out error);
  // Adds the file `name` holding `size` bytes that `read` gives, in parts:
  // `read(buffer, offset, count, error)` puts `count` bytes from `offset` on
  // at `buffer`, or fails, reporting why.
  using part_reader =
      std::function<bool(void* buffer, std::uint64_t offset, std::size_t count, error_out error)>;
  // Names are taken as a tree holds them: a file beside a directory whose
  // name differs from it in case alone is kept (`add` refuses it).
  bool add_from(const char* name, std::uint64_t size, const part_reader& read, error_out error);
  // Adds the file at `path` (UTF-8), copied as dovavure copies a file.
  bool add_file(const char* name, const std::string& path, error_out error);
  // Adds the file `own_name` of directory `index` of `directories` as
  // `name`, copied as dovavure copies a file; `path` names it in messages.
  bool add_walked(const char* name, dovavure::source_directories& directories, std::uint32_t index,
                  const std::string& own_name, error_out error);
  // Adds every file below the directory `path` as dovavure would archive
  // it, each name behind `prefix` ("" for none), its bytes taken now; all
  // of them or none. `problems` receives every problem found, the first
  // being the error.
  bool add_directory(const char* prefix, const std::string& path, error_out error,
                     std::vector<std::string>* problems);
  // The same walk, whose files the commit copies straight into the
  // archive: nothing is read now. The directories stay open until then.
  bool add_tree(const char* prefix, const std::string& path, error_out error,
                std::vector<std::string>* problems);

  // Writes the archive and puts it at the path; whether or not it succeeds,
  // the builder holds nothing after it. `problems` (null for none) receives
  // every problem of the copy and of the archive's writing, the first being
  // the error; it stays empty where the commit failed otherwise.
  bool commit(error_out error, std::vector<std::string>* problems = nullptr);
  // Forgets everything given; nothing is left.
  void discard();

  std::size_t entry_count() const { return records_.size() + walked_count_; }
  // The bytes of the files given so far, all together, those of walked
  // trees aside (the commit learns them).
  std::int64_t data_size() const { return spool_end_; }

  // Tells `observer` (null for none), which must outlive the calls it
  // watches, of the work of later calls.
  void watch(builder_observer* observer) { observer_ = observer; }

 private:
  // Where the archive at `path` goes; false, with the reason, when it
  // cannot go there (a directory or other non-file in its place).
  bool locate(const std::string& path, dovavure::archive_target* target, error_out error) const;
  struct record {
    std::string name;           // as stored
    std::int64_t spool_offset;  // where its bytes start in the spool file
    std::uint32_t size;
  };

  // Whether `count` more files of `bytes` more bytes fit in the archive;
  // else reports it (KARV_ERR_LIMIT), naming `what`.
  bool fits(std::size_t count, std::int64_t bytes, const std::string& what, error_out error) const;
  // Whether `stored` may be added: no file added before is the same name
  // to a reader.
  bool is_new(const std::string& stored, error_out error) const;
  // Whether `stored` may be a file beside the files added before: none of
  // them lies below a directory of that name, and none is a file where it
  // needs a directory, letter case aside (no tree holds both).
  bool fits_tree(const std::string& stored, error_out error) const;
  bool add_bytes(const char* name, std::uint64_t size, const part_reader& read, bool check_tree,
                 error_out error);
  void remember(std::string stored, std::int64_t spool_offset, std::uint32_t size);
  // The archive's length with `count` more entries, before their bytes.
  std::int64_t used_with(std::size_t count) const;
  // Copies the file `own_name` of directory `index` as `stored`, checked
  // already.
  bool copy_one(std::string stored, dovavure::source_directories& directories, std::uint32_t index,
                const std::string& own_name, error_out error);
  // The copy, made when it is first needed; it learns then, once for the
  // builder, which files processes hold mapped.
  dovavure::copy_engine& copy();
  // The spool file, made when `create` did not; false, with the reason.
  bool open_spool(error_out error);
  // Enters the names of walked trees into the folded sets, which the
  // checks of a later call need.
  void index_trees();
  // Whether the names of `table` may join the files added before.
  bool walk_fits(const dovavure::entry_table& table, error_out error,
                 std::vector<std::string>* problems);
  struct tree;

  dovavure::file_system& fs_;
  std::string path_;
  std::string directory_;  // where the archive goes, links resolved
  bool has_excluded_ = false;
  dovavure::node_id excluded_directory_;
  std::string excluded_name_;
  dovavure::file_handle spool_ = -1;
  std::int64_t spool_end_ = 0;
  std::unique_ptr<dovavure::archive_output> spool_output_;
  std::unique_ptr<dovavure::copy_engine> copy_;
  // The table of one file that add_file and add_walked copy through, made
  // once: its room for a full table is reserved on construction.
  std::unique_ptr<dovavure::entry_table> one_file_;
  std::vector<record> records_;
  std::vector<std::unique_ptr<tree>> trees_;
  std::size_t walked_count_ = 0;
  std::size_t indexed_trees_ = 0;
  // The names, folded as a reader folds them, and each directory that holds
  // them, folded, with one name below it (for messages), as stored.
  std::unordered_set<std::string> folded_;
  std::unordered_map<std::string, std::string> folded_directories_;
  builder_observer* observer_ = nullptr;
};

}  // namespace core
}  // namespace karv

#endif  // DOVAVURE_LIB_BUILD_BUILDER_H_
