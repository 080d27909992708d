/*
 * Builds a KARV archive from names given one at a time. Bytes from memory or a reader, single
 * files and whole directories are copied at once into a spool file, while trees added with
 * add_tree are only walked and kept open until commit copies them. Before anything is written,
 * each call checks the name's form, case-folded uniqueness, file-and-directory clashes and the
 * archive's limits. A failing call rewinds the spool and neither remembers the name nor moves
 * spool_end_. commit merges spooled records and walked trees into one table in walk order, sorts
 * it, and writes the archive through write_archive_file, then discards all state.
 */
#include "build/builder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <utility>

#include "build/archive_output.h"
#include "build/copy_engine.h"
#include "common/diagnostic.h"
#include "format/archive_format.h"
#include "format/entry_table.h"
#include "platform/archive_input.h"
#include "platform/spool_file.h"
#include "walk/source_directories.h"
#include "walk/table_visitor.h"
#include "walk/walker.h"

namespace karv {
namespace core {

namespace {

// Points `output`'s failures at `sink` for as long as it lives.
class reporting_to {
 public:
  // The sink is a recorder local to the caller, declared before this guard, so the destructor
  // detaches it while the recorder still exists.
  reporting_to(dovavure::archive_output& output, dovavure::problem_sink* sink) : output_(output) {
    output_.report_to(sink);
  }
  ~reporting_to() { output_.report_to(nullptr); }
  reporting_to(const reporting_to&) = delete;
  reporting_to& operator=(const reporting_to&) = delete;

 private:
  dovavure::archive_output& output_;
};

using dovavure::kEntrySize;
using dovavure::kHeaderSize;
using dovavure::kMaxEntries;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The order in which dovavure's walk meets the names of a tree: component
// by component, each in byte order, so the separator comes before every
// byte. The table keeps that order among names of one hash.
bool walk_order(const char* a, const char* b) {
  // A separator compares as byte 0, so a component's children come before a sibling whose name
  // extends it: "x", then "x" + separator + "c", then "x-y". A name that runs out first is the
  // smaller, and equal names are not less.
  for (;; ++a, ++b) {
    if (*a == '\0' || *b == '\0') return *a == '\0' && *b != '\0';
    const auto x = static_cast<unsigned char>(*a == dovavure::kNameSeparator ? 0 : *a);
    const auto y = static_cast<unsigned char>(*b == dovavure::kNameSeparator ? 0 : *b);
    if (x != y) return x < y;
  }
}

// Reports the first message of `messages`, with `code` and the system's
// error `number`; false.
bool report_first(const std::vector<std::string>& messages, int code, int number, error_out error) {
  // Used when the walk kept no message at all.
  const std::string message =
      messages.empty() ? std::string("cannot write the archive") : messages.front();
  error.set(code, message, number);
  return false;
}

// The problems of one call: each told to the observer as it comes, and
// kept, in order; and, for the copy, each entry as its turn comes.
class recorder final : public dovavure::copy_observer {
 public:
  explicit recorder(builder_observer* observer) : observer_(observer) {}

  // Each problem is both kept for report and passed to the observer at once.
  void problem(const failure& why) override {
    problems.push_back(why);
    if (observer_ != nullptr) observer_->problem(why);
  }
  // on_saving is optional; add_directory and commit set it to report progress.
  void saving(std::size_t index) override {
    if (on_saving) on_saving(index);
  }

  // Reports the first problem as the call's error, and every one in
  // `messages` (null for none); false.
  bool report(error_out error, std::vector<std::string>* messages) const {
    // messages is cleared first, so it holds only this call's problems. With none recorded, a
    // generic KARV_ERR_IO error is set.
    if (messages != nullptr) {
      messages->clear();
      for (const failure& why : problems) messages->push_back(why.message);
    }
    if (problems.empty()) {
      error.set(KARV_ERR_IO, "cannot write the archive");
    } else {
      const failure& first = problems.front();
      error.set(first.code, first.message, first.number);
    }
    return false;
  }

  std::vector<failure> problems;
  std::function<void(std::size_t)> on_saving;

 private:
  builder_observer* observer_;
};

// dovavure's table of a walk, each name behind a prefix; what it refuses
// is kept, and told to the observer as it comes.
class prefixed_visitor : public dovavure::table_visitor {
 public:
  prefixed_visitor(dovavure::entry_table& table, std::string prefix,
                   std::vector<std::string>* problems, builder_observer* observer)
      : table_visitor(table, std::move(prefix)), problems_(problems), observer_(observer) {}

 private:
  void added(const std::string& name) override {
    if (observer_ != nullptr) observer_->found(name);
  }
  void warned(const std::string& message) override {
    if (observer_ != nullptr) observer_->warning(message);
  }
  void refused(const std::string& message) override { refused_with(message, 0); }
  // Only the first refusal's number is kept in first_number. refused passes 0, so a refusal that
  // carries no system error still claims that slot.
  void refused_with(const std::string& message, int number) override {
    if (!refused_any_) first_number = number;
    refused_any_ = true;
    problems_->push_back(message);
    if (observer_ == nullptr) return;
    failure why;
    why.message = message;
    why.code = KARV_ERR_IO;
    why.number = number;
    observer_->problem(why);
  }

 public:
  // The system's error number of the first problem, 0 for none.
  int first_number = 0;

 private:
  std::vector<std::string>* problems_;
  builder_observer* observer_;
  bool refused_any_ = false;
};

// Tells `observer` of the directories and files of a walk.
void tell_walked(builder_observer& observer, const dovavure::source_directories& directories,
                 const dovavure::entry_table& table) {
  // Each file's path is its directory's path, found through the entry's tag, joined to the part of
  // its stored name after the last separator. The stored name itself carries the prefix.
  std::vector<std::string> entered;
  entered.reserve(directories.size());
  for (std::uint32_t i = 0; i < directories.size(); ++i) entered.push_back(directories.path(i));
  std::vector<std::string> files;
  files.reserve(table.entry_count());
  for (std::size_t i = 0; i < table.entry_count(); ++i) {
    const char* name = table[i].name();
    const char* own = std::strrchr(name, dovavure::kNameSeparator);
    files.push_back(directories.path(table.tag(i)) + dovavure::kPathSeparator +
                    (own == nullptr ? name : own + 1));
  }
  observer.walked(entered, files);
}

}  // namespace

// A walked tree: its directories, held open until the commit copies its
// files, and its table, in the walk's order (each entry's tag the index of
// its directory).
struct builder::tree {
  explicit tree(dovavure::file_system& fs) : directories(fs) {}
  dovavure::source_directories directories;
  dovavure::entry_table table;
};

// Example: ("a.karv", 1, "src") gives "a.karv not written: 1 problem in src"; a count of 2 gives
// "2 problems".
std::string not_written(const std::string& archive, std::size_t problems,
                        const std::string& source) {
  return archive + " not written: " + std::to_string(problems) + " problem" +
         (problems == 1 ? "" : "s") + " in " + source;
}

// Returns the index where the last component starts, or 0 when there is no separator. On Windows a
// ':' also ends a drive prefix. Example: "dir/f" gives 4.
std::size_t last_component_at(const std::string& path) {
#ifdef _WIN32
  const std::size_t at = path.find_last_of("/\\:");
#else
  const std::size_t at = path.rfind('/');
#endif
  return at == std::string::npos ? 0 : at + 1;
}

// Examples: "f" gives "", "/f" gives "/", and "a/b/f" gives "a/b". On Windows, "C:f" gives "C:"
// and "C:\f" gives "C:\", keeping the drive.
std::string directory_of(const std::string& path) {
  const std::size_t at = last_component_at(path);
  if (at == 0) return "";
  if (at == 1) return path.substr(0, 1);  // the root
#ifdef _WIN32
  if (path[at - 1] == ':' || (at == 3 && path[1] == ':')) return path.substr(0, at);
#endif
  return path.substr(0, at - 1);
}

// Checks a caller's name and makes its stored form, with each '/' or '\' turned into
// kNameSeparator. Refusals are KARV_ERR_ARGUMENT, except a name that is too long, which is
// KARV_ERR_LIMIT.
bool stored_name(const char* name, std::string* stored, error_out error) {
  if (name == nullptr) {
    error.set(KARV_ERR_ARGUMENT, "no name: it is NULL");
    return false;
  }
  const std::string given(name);
  const std::string shown = "\"" + dovavure::printable_name(given) + "\"";
  if (given.empty()) {
    error.set(KARV_ERR_ARGUMENT, "the name is empty");
    return false;
  }
  if (is_separator(given.front()) || is_separator(given.back())) {
    error.set(KARV_ERR_ARGUMENT,
              "cannot add " + shown + ": a name cannot begin or end with a separator");
    return false;
  }
  stored->assign(given);
  std::size_t start = 0;
  // The loop runs to size inclusive, so the last component is checked at the end. Two separators
  // in a row give a zero length. Example: "a//b" fails at the second separator, and "a/./b" at its
  // "." component.
  for (std::size_t i = 0; i <= stored->size(); ++i) {
    if (i < stored->size() && !is_separator((*stored)[i])) continue;
    const std::size_t length = i - start;
    const char* component = stored->data() + start;
    if (length == 0 || (length == 1 && component[0] == '.') ||
        (length == 2 && component[0] == '.' && component[1] == '.')) {
      error.set(KARV_ERR_ARGUMENT,
                "cannot add " + shown + ": a name cannot hold an empty, \".\" or \"..\" component");
      return false;
    }
    if (i < stored->size()) (*stored)[i] = dovavure::kNameSeparator;
    start = i + 1;
  }
  // The length is checked after the conversion, which changes no byte count.
  if (stored->size() > dovavure::kMaxNameLength) {
    error.set(KARV_ERR_LIMIT, "cannot add " + shown + ": it is " + std::to_string(stored->size()) +
                                  " bytes long, and a KARV archive holds names of at most " +
                                  std::to_string(dovavure::kMaxNameLength) + " bytes");
    return false;
  }
  return true;
}

builder::builder(dovavure::file_system& fs) : fs_(fs) {}

// An existing path that is not a regular file, such as a directory, is refused as an argument
// error, not an I/O error.
bool builder::locate(const std::string& path, dovavure::archive_target* target,
                     error_out error) const {
  dovavure::system_error why;
  if (!fs_.locate_archive(path, target, &why)) {
    error.set(KARV_ERR_IO, "cannot write " + dovavure::printable_name(path) + ": " + why.text,
              why.number);
    return false;
  }
  if (target->exists && target->info.kind != dovavure::node_kind::regular) {
    error.set(KARV_ERR_ARGUMENT,
              "cannot write " + dovavure::printable_name(path) + ": not a regular file");
    return false;
  }
  return true;
}

builder::~builder() { discard(); }

// discard comes first, so nothing of an earlier archive survives. The target's directory and name
// are kept as the entry that walk_tree is told to exclude.
bool builder::create(const std::string& path, error_out error, spool when) {
  discard();
  if (path.empty()) {
    error.set(KARV_ERR_ARGUMENT, "no path for the archive: it is empty");
    return false;
  }
  dovavure::archive_target target;
  if (!locate(path, &target, error)) return false;
  path_ = path;
  directory_ = directory_of(target.path);
  has_excluded_ = target.has_directory;
  excluded_directory_ = target.directory;
  excluded_name_ = target.name;
  // With spool::at_create the spool file is made now, and its failure undoes the create. Otherwise
  // open_spool makes it the first time it is needed.
  if (when == spool::at_create && !open_spool(error)) {
    discard();
    return false;
  }
  return true;
}

// The spool is a file in the archive's directory. Its archive_output starts with no sink; each
// call points it at a recorder while it writes. An empty path_ means the builder was never
// created, or has committed.
bool builder::open_spool(error_out error) {
  if (spool_output_) return true;
  if (path_.empty()) {
    error.set(KARV_ERR_ARGUMENT, "no archive: the builder was not created, or is committed");
    return false;
  }
  std::string why;
  int number = 0;
  if (!dovavure::create_spool_file(directory_, &spool_, &why, &number)) {
    spool_ = -1;
    error.set(KARV_ERR_IO, "cannot write " + dovavure::printable_name(path_) + ": " + why, number);
    return false;
  }
  spool_output_.reset(new dovavure::archive_output(fs_, path_, nullptr));
  dovavure::output_file spool;
  spool.handle = spool_;
  spool_output_->attach(spool);
  return true;
}

// Trees from add_tree are indexed lazily, and indexed_trees_ counts those already done. Each entry
// adds its folded name to folded_, and every folded prefix before a separator to
// folded_directories_, mapped to the name that implies it.
void builder::index_trees() {
  for (; indexed_trees_ < trees_.size(); ++indexed_trees_) {
    const dovavure::entry_table& table = trees_[indexed_trees_]->table;
    for (std::size_t i = 0; i < table.entry_count(); ++i) {
      std::string folded = dovavure::folded_name(table[i].name());
      for (std::size_t at = folded.find(dovavure::kNameSeparator); at != std::string::npos;
           at = folded.find(dovavure::kNameSeparator, at + 1)) {
        folded_directories_.emplace(folded.substr(0, at), table[i].name());
      }
      folded_.insert(std::move(folded));
    }
  }
}

// The bytes of the header and table with `count` more entries. Example: with 10 entries and count
// 1, it is kHeaderSize + 11 * kEntrySize.
std::int64_t builder::used_with(std::size_t count) const {
  return static_cast<std::int64_t>(kHeaderSize + (entry_count() + count) * kEntrySize);
}

// The size check adds the header and table to spool_end_, the data spooled so far, and asks
// archive_can_hold about `bytes` more. The data of walked trees is not part of spool_end_.
bool builder::fits(std::size_t count, std::int64_t bytes, const std::string& what,
                   error_out error) const {
  if (entry_count() + count > kMaxEntries) {
    error.set(KARV_ERR_LIMIT, "cannot add " + what + ": a KARV archive holds at most " +
                                  std::to_string(kMaxEntries) + " files");
    return false;
  }
  if (!dovavure::archive_can_hold(used_with(count) + spool_end_, bytes)) {
    error.set(KARV_ERR_LIMIT, "cannot add " + what + ": the archive would be larger than a KARV " +
                                  "archive can hold (" + std::to_string(dovavure::kMaxArchiveSize) +
                                  " bytes)");
    return false;
  }
  return true;
}

// Compares folded names, so two names that differ in letter case alone count as one.
bool builder::is_new(const std::string& stored, error_out error) const {
  if (folded_.count(dovavure::folded_name(stored)) == 0) return true;
  error.set(KARV_ERR_ARGUMENT, "cannot add " + dovavure::printable_name(stored) +
                                   ": the archive holds that name already (letter case aside), "
                                   "and a reader would find only the first");
  return false;
}

// Two clashes are refused. Either the new name is already a directory of an earlier name, found in
// folded_directories_, or a prefix of it before a separator is an earlier file.
bool builder::fits_tree(const std::string& stored, error_out error) const {
  const std::string folded = dovavure::folded_name(stored);
  const std::string shown = dovavure::printable_name(stored);
  const auto below = folded_directories_.find(folded);
  if (below != folded_directories_.end()) {
    error.set(KARV_ERR_ARGUMENT, "cannot add " + shown + ": it is a directory of " +
                                     dovavure::printable_name(below->second) +
                                     ", added before (letter case aside), and no tree holds a "
                                     "file and a directory of one name");
    return false;
  }
  for (std::size_t at = folded.find(dovavure::kNameSeparator); at != std::string::npos;
       at = folded.find(dovavure::kNameSeparator, at + 1)) {
    if (folded_.count(folded.substr(0, at)) != 0) {
      error.set(KARV_ERR_ARGUMENT, "cannot add " + shown + ": " +
                                       dovavure::printable_name(stored.substr(0, at)) +
                                       " is a file added before (letter case aside), and no "
                                       "tree holds a file and a directory of one name");
      return false;
    }
  }
  return true;
}

// Keeps folded_ and folded_directories_ in step with records_, just as index_trees does for trees.
void builder::remember(std::string stored, std::int64_t spool_offset, std::uint32_t size) {
  std::string folded = dovavure::folded_name(stored);
  for (std::size_t at = folded.find(dovavure::kNameSeparator); at != std::string::npos;
       at = folded.find(dovavure::kNameSeparator, at + 1)) {
    folded_directories_.emplace(folded.substr(0, at), stored);
  }
  folded_.insert(std::move(folded));
  records_.push_back(record{std::move(stored), spool_offset, size});
}

// Made once, on first use, with find_shared_mappings called just then. Later calls reuse it.
dovavure::copy_engine& builder::copy() {
  if (!copy_) {
    copy_.reset(new dovavure::copy_engine(fs_));
    copy_->find_shared_mappings();
  }
  return *copy_;
}

bool builder::add(const char* name, const void* data, std::size_t size, error_out error) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  return add_bytes(
      name, size,
      [bytes](void* buffer, std::uint64_t offset, std::size_t count, error_out) {
        // The reader copies from the caller's memory at the offset asked for and cannot fail.
        std::memcpy(buffer, bytes + offset, count);
        return true;
      },
      true, error);
}

bool builder::add_from(const char* name, std::uint64_t size, const part_reader& read,
                       error_out error) {
  return add_bytes(name, size, read, false, error);
}

bool builder::add_bytes(const char* name, std::uint64_t size, const part_reader& read,
                        bool check_tree, error_out error) {
  std::string stored;
  if (!stored_name(name, &stored, error)) return false;
  index_trees();
  if (!is_new(stored, error) || (check_tree && !fits_tree(stored, error))) return false;
  const std::string shown = dovavure::printable_name(stored);
  // Beyond any archive: said so before its length is taken as a number.
  const std::int64_t length = size > static_cast<std::uint64_t>(dovavure::kMaxArchiveSize)
                                  ? dovavure::kMaxArchiveSize + 1
                                  : static_cast<std::int64_t>(size);
  // open_spool comes after the checks, so a refused add makes no spool file.
  if (!fits(1, length, shown, error) || !open_spool(error)) return false;
  recorder problems(observer_);
  reporting_to reporting(*spool_output_, &problems);
  const std::int64_t start = spool_end_;
  // Equal position and file offset: here spool positions are plain file offsets. On failure,
  // rewinding to start drops any bytes still held.
  if (!spool_output_->reposition(start, start)) {
    spool_output_->rewind(start);
    return problems.report(error, nullptr);
  }
  // The data is read in chunks of at most kCopyBufferSize, straight into the buffer. Example:
  // 450000 bytes go as 200000, 200000 and 50000. A failing reader has set `error` itself, so only
  // the spool is rewound.
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - done, dovavure::kCopyBufferSize));
    unsigned char* buffer = spool_output_->room(chunk);
    if (buffer == nullptr) {
      spool_output_->rewind(start);
      return problems.report(error, nullptr);
    }
    if (!read(buffer, done, chunk, error)) {
      spool_output_->rewind(start);
      return false;
    }
    spool_output_->fill(chunk);
    done += chunk;
  }
  // Some bytes may still be held in the buffer. spool_end_ counts them anyway, and commit flushes
  // them before reading back.
  spool_end_ = start + static_cast<std::int64_t>(size);
  remember(std::move(stored), start, static_cast<std::uint32_t>(size));
  return true;
}

bool builder::add_file(const char* name, const std::string& path, error_out error) {
  std::string stored;
  if (!stored_name(name, &stored, error)) return false;
  index_trees();
  if (!is_new(stored, error) || !fits_tree(stored, error)) return false;
  // Opened first for the reason a program can act on, and the length that
  // must fit; the copy opens it again, and takes it only if it holds still.
  dovavure::archive_file file = -1;
  std::int64_t length = 0;
  std::string why;
  int number = 0;
  // A path that is a directory is an argument error with number 0; any other failure is
  // KARV_ERR_IO with the system's number.
  if (!dovavure::open_archive_file(path, &file, &length, &why, &number)) {
    error.set(number == EISDIR ? KARV_ERR_ARGUMENT : KARV_ERR_IO,
              "cannot open " + path + ": " + why, number == EISDIR ? 0 : number);
    return false;
  }
  dovavure::close_archive_file(file);
  if (!fits(1, length, path, error)) return false;
  const std::size_t at = last_component_at(path);
  const std::string own_name = path.substr(at);
  std::string parent = directory_of(path);
  // A bare file name lives in the current directory.
  if (parent.empty()) parent = ".";
  if (!dovavure::is_name_component(own_name)) {
    error.set(KARV_ERR_ARGUMENT, "cannot add " + path + ": its own name holds a backslash");
    return false;
  }
  // The parent is entered as a directory source of its own, so copy_one copies the file with the
  // same engine and table as walked files.
  dovavure::source_directories directories(fs_);
  std::uint32_t index = 0;
  dovavure::node_id id;
  dovavure::system_error entered;
  if (!directories.enter(dovavure::source_directories::kNoParent, parent, parent, &index, &id,
                         &entered)) {
    error.set(KARV_ERR_IO, "cannot open " + path + ": " + entered.text, entered.number);
    return false;
  }
  return copy_one(std::move(stored), directories, index, own_name, error);
}

bool builder::add_walked(const char* name, dovavure::source_directories& directories,
                         std::uint32_t index, const std::string& own_name, error_out error) {
  std::string stored;
  if (!stored_name(name, &stored, error)) return false;
  index_trees();
  // The length passed to fits is 0, so only the entry count and the table's growth are checked
  // before copy_one.
  if (!is_new(stored, error) || !fits(1, 0, dovavure::printable_name(stored), error)) return false;
  return copy_one(std::move(stored), directories, index, own_name, error);
}

// The one-entry table is reused from call to call. origin is the header and table size with this
// entry; positions include it while file offsets stay at spool_end_. Example: with spool_end_
// 5000, position origin + 5000 maps to file offset 5000, and an entry copied at that position
// records spool offset 5000.
bool builder::copy_one(std::string stored, dovavure::source_directories& directories,
                       std::uint32_t index, const std::string& own_name, error_out error) {
  if (!one_file_) one_file_.reset(new dovavure::entry_table);
  dovavure::entry_table& table = *one_file_;
  table.clear();
  if (table.add_entry(own_name.c_str(), index) != dovavure::add_result::added) {
    error.set(KARV_ERR_LIMIT, "cannot add " + directories.path(index) + dovavure::kPathSeparator +
                                  own_name + ": its own name is too long");
    return false;
  }
  if (!open_spool(error)) return false;
  recorder problems(observer_);
  reporting_to reporting(*spool_output_, &problems);
  const std::int64_t origin = used_with(1);
  if (!spool_output_->reposition(origin + spool_end_, spool_end_) ||
      !copy().copy_all(directories, table, *spool_output_, problems)) {
    spool_output_->rewind(origin + spool_end_);
    return problems.report(error, nullptr);
  }
  // Subtracting origin turns the entry's archive position back into its offset in the spool.
  const std::int64_t offset = table[0].offset() - origin;
  spool_end_ = spool_output_->position() - origin;
  remember(std::move(stored), offset, static_cast<std::uint32_t>(table[0].size()));
  return true;
}

bool builder::walk_fits(const dovavure::entry_table& table, error_out error,
                        std::vector<std::string>* problems) {
  // Against the names of earlier calls alone: the walk's own are those of
  // one tree, kept as found (a file beside a directory whose name differs
  // from it in case alone, on a file system that tells them apart).
  if (entry_count() == 0) return true;
  index_trees();
  const std::size_t count = table.entry_count();
  const auto refused = [this](const std::string& name, error_out why) {
    return !is_new(name, why) || !fits_tree(name, why);
  };
  for (std::size_t i = 0; i < count; ++i) {
    // From the first refused name on, every later name is checked again, so `problems` lists each
    // clash while `error` holds the first.
    if (refused(table[i].name(), error)) {
      for (std::size_t k = i; k < count; ++k) {
        std::string message;
        if (refused(table[k].name(), &message)) problems->push_back(message);
      }
      return false;
    }
  }
  return true;
}

// Walks the tree, checks it, and copies all of it into the spool in one call; a problem at any
// stage remembers nothing. Walk problems are KARV_ERR_LIMIT when they are beyond limits, and
// otherwise KARV_ERR_IO with the first refusal's number.
bool builder::add_directory(const char* prefix, const std::string& path, error_out error,
                            std::vector<std::string>* problems) {
  std::vector<std::string> unwanted;
  if (problems == nullptr) problems = &unwanted;
  std::string before;
  if (prefix != nullptr && prefix[0] != '\0') {
    if (!stored_name(prefix, &before, error)) return false;
    // A non-empty prefix ends with a separator, so the walk's names follow it as components.
    before += dovavure::kNameSeparator;
  }
  dovavure::source_directories directories(fs_);
  dovavure::entry_table table;
  prefixed_visitor visitor(table, before, problems, observer_);
  const dovavure::excluded_entry excluded{excluded_directory_, excluded_name_};
  dovavure::walk_tree(directories, path, has_excluded_ ? &excluded : nullptr, visitor);
  if (visitor.problems() > 0) {
    return visitor.beyond_limits()
               ? report_first(*problems, KARV_ERR_LIMIT, 0, error)
               : report_first(*problems, KARV_ERR_IO, visitor.first_number, error);
  }
  if (!walk_fits(table, error, problems)) return false;
  const std::size_t count = table.entry_count();
  if (!fits(count, 0, path, error) || !open_spool(error)) return false;
  const std::int64_t origin = used_with(count);
  recorder copied(observer_);
  reporting_to reporting(*spool_output_, &copied);
  if (observer_ != nullptr) {
    tell_walked(*observer_, directories, table);
    const std::int64_t start = origin + spool_end_;
    // Progress counts the bytes read since this directory's data began in the spool.
    copied.on_saving = [this, count, start](std::size_t i) {
      observer_->reading(i, count, spool_output_->position() - start);
    };
  }
  if (!spool_output_->reposition(origin + spool_end_, spool_end_) ||
      !copy().copy_all(directories, table, *spool_output_, copied)) {
    spool_output_->rewind(origin + spool_end_);
    return copied.report(error, problems);
  }
  // remember runs only once the whole copy has succeeded, so either all of the names are recorded
  // or none is.
  records_.reserve(records_.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    remember(table[i].name(), table[i].offset() - origin,
             static_cast<std::uint32_t>(table[i].size()));
  }
  spool_end_ = spool_output_->position() - origin;
  return true;
}

// Walks and checks the tree now but leaves the copy to commit, keeping its directories open in the
// tree. It does not open the spool, so it checks path_ itself.
bool builder::add_tree(const char* prefix, const std::string& path, error_out error,
                       std::vector<std::string>* problems) {
  std::vector<std::string> unwanted;
  if (problems == nullptr) problems = &unwanted;
  if (path_.empty()) {
    error.set(KARV_ERR_ARGUMENT, "no archive: the builder was not created, or is committed");
    return false;
  }
  std::string before;
  if (prefix != nullptr && prefix[0] != '\0') {
    if (!stored_name(prefix, &before, error)) return false;
    before += dovavure::kNameSeparator;
  }
  std::unique_ptr<tree> walked(new tree(fs_));
  prefixed_visitor visitor(walked->table, before, problems, observer_);
  const dovavure::excluded_entry excluded{excluded_directory_, excluded_name_};
  dovavure::walk_tree(walked->directories, path, has_excluded_ ? &excluded : nullptr, visitor);
  if (visitor.problems() > 0) {
    return visitor.beyond_limits()
               ? report_first(*problems, KARV_ERR_LIMIT, 0, error)
               : report_first(*problems, KARV_ERR_IO, visitor.first_number, error);
  }
  if (!walk_fits(walked->table, error, problems)) return false;
  const std::size_t count = walked->table.entry_count();
  if (!fits(count, 0, path, error)) return false;
  if (observer_ != nullptr) tell_walked(*observer_, walked->directories, walked->table);
  trees_.push_back(std::move(walked));
  // walked_count_ counts the entries of trees that are not yet copied.
  walked_count_ += count;
  return true;
}

bool builder::commit(error_out error, std::vector<std::string>* messages) {
  // discard_at_end runs on every return, so the builder holds nothing after commit, whether it
  // succeeds or not.
  struct discard_at_end {
    builder* self;
    ~discard_at_end() { self->discard(); }
  } at_end{this};
  if (messages != nullptr) messages->clear();
  if (path_.empty()) {
    error.set(KARV_ERR_ARGUMENT, "no archive: the builder was not created, or is committed");
    return false;
  }
  recorder problems(observer_);
  dovavure::archive_target target;
  if (!locate(path_, &target, error)) return false;
  // The spool's bytes, all on disk, before they are read back.
  if (spool_output_) {
    reporting_to reporting(*spool_output_, &problems);
    // Flushes the held spool bytes, so copy_spooled reads complete data back.
    if (!spool_output_->reposition(spool_end_, spool_end_)) return problems.report(error, messages);
  }

  // The table, as dovavure's walk would have filled it: in the walk's
  // order, then sorted by hash, that order kept among equal hashes. A
  // single walked tree is in that order already, and its own table serves;
  // otherwise each entry's tag is its place in `sources`.
  constexpr std::uint32_t kSpooled = 0xFFFFFFFF;
  struct source {
    std::uint32_t tree;   // kSpooled, or the index of a walked tree
    std::uint32_t index;  // of its record, or of its entry in the tree's table
  };
  // With only one tree and nothing spooled, that tree's own table is used in place and its tags
  // stay directory indices.
  const bool one_tree = records_.empty() && trees_.size() == 1;
  std::vector<source> sources;
  // A table takes its memory as it is made: only where it is needed.
  std::unique_ptr<dovavure::entry_table> merged;
  if (!one_tree) merged.reset(new dovavure::entry_table);
  dovavure::entry_table& table = one_tree ? trees_[0]->table : *merged;
  if (!one_tree) {
    sources.reserve(entry_count());
    // Spooled records come first in sources, then each tree's entries. `order` sorts their indices
    // by walk_order, and each entry's tag is its index in sources.
    for (std::size_t i = 0; i < records_.size(); ++i)
      sources.push_back(source{kSpooled, static_cast<std::uint32_t>(i)});
    for (std::size_t t = 0; t < trees_.size(); ++t) {
      for (std::size_t k = 0; k < trees_[t]->table.entry_count(); ++k)
        sources.push_back(source{static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(k)});
    }
    const auto name_of = [this](const source& from) {
      return from.tree == kSpooled ? records_[from.index].name.c_str()
                                   : trees_[from.tree]->table[from.index].name();
    };
    std::vector<std::uint32_t> order(sources.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return walk_order(name_of(sources[a]), name_of(sources[b]));
    });
    for (const std::uint32_t i : order) table.add_entry(name_of(sources[i]), i);
  }
  table.sort_entries();
  const std::size_t count = table.entry_count();
  if (observer_ != nullptr) {
    // Warnings for names that differ in case alone go out before the writing starts.
    for (const std::string& message : dovavure::case_twin_warnings(table)) {
      observer_->warning(message);
    }
    observer_->writing(count);
  }

  // All the memory that the copy needs is taken before the archive's
  // temporary file is made.
  if (!trees_.empty()) copy();
  // Write failures of the archive go to the same recorder as read-back failures, so report gives
  // the first of them.
  dovavure::archive_output archive(fs_, path_, &problems);
  std::int64_t data_start = 0;
  const auto tell_copying = [&](std::size_t i) {
    if (observer_ != nullptr)
      observer_->copying(i, count, table[i].name(), archive.position() - data_start);
  };
  const auto copy_spooled = [&](std::size_t i, const record& r) {
    // The offset is taken before any byte is filled, so it is where this record's data begins.
    table[i].set_offset(static_cast<std::int32_t>(archive.position()));
    table[i].set_size(static_cast<std::int32_t>(r.size));
    for (std::uint32_t done = 0; done < r.size;) {
      const std::size_t chunk = std::min<std::size_t>(r.size - done, dovavure::kCopyBufferSize);
      unsigned char* buffer = archive.room(chunk);
      if (buffer == nullptr) return false;
      std::size_t got = 0;
      int number = 0;
      std::string why;
      // A short read with no reason from the system is reported as "they were cut short".
      if (!dovavure::read_archive_file(spool_, r.spool_offset + done, buffer, chunk, &got, &why,
                                       &number) ||
          got != chunk) {
        failure lost;
        lost.message = "cannot write " + dovavure::printable_name(path_) +
                       ": cannot read back its files: " +
                       (got != chunk && why.empty() ? std::string("they were cut short") : why);
        lost.code = KARV_ERR_IO;
        lost.number = number;
        lost.path = path_;
        problems.problem(lost);
        return false;
      }
      archive.fill(chunk);
      done += static_cast<std::uint32_t>(chunk);
    }
    return true;
  };
  const auto copy_files = [&] {
    data_start = archive.position();
    if (one_tree) {
      problems.on_saving = tell_copying;
      if (!copy().copy_all(trees_[0]->directories, table, archive, problems)) return false;
    }
    // Spooled entries go one at a time. Neighbouring entries of one tree are gathered into a run
    // and copied with a single copy_all call.
    for (std::size_t i = 0; !one_tree && i < count;) {
      const source& from = sources[table.tag(i)];
      if (from.tree == kSpooled) {
        tell_copying(i);
        if (!copy_spooled(i, records_[from.index])) return false;
        ++i;
        continue;
      }
      // The entries of one tree that come together in the table are copied
      // by one call, a batch of files at a time.
      std::size_t end = i + 1;
      while (end < count && sources[table.tag(end)].tree == from.tree) ++end;
      tree& walked = *trees_[from.tree];
      dovavure::entry_table run;
      for (std::size_t k = i; k < end; ++k) {
        // Each run entry's tag is the directory index from the tree's own table, the tag that
        // copy_all is given for walked tables elsewhere.
        run.add_entry(table[k].name(), walked.table.tag(sources[table.tag(k)].index));
      }
      // The run's index k is shifted by i, so progress uses the entry's place in the whole table.
      problems.on_saving = [&tell_copying, i](std::size_t k) { tell_copying(i + k); };
      if (!copy().copy_all(walked.directories, run, archive, problems)) return false;
      for (std::size_t k = i; k < end; ++k) {
        // The copy set offsets and sizes in the run; they are copied back into the merged table
        // before it is written.
        table[k].set_offset(run[k - i].offset());
        table[k].set_size(run[k - i].size());
      }
      i = end;
    }
    if (observer_ != nullptr) observer_->copied(archive.position() - data_start);
    return true;
  };
  bool refused = false;
  // An observer that declines sets `error` with its reason. `refused` keeps the recorder's report
  // from overwriting it.
  const auto ready = [&] {
    std::string reason;
    if (observer_ == nullptr || observer_->ready(&reason)) return true;
    error.set(KARV_ERR_IO, reason, 0);
    refused = true;
    return false;
  };
  const auto put = [&] { return archive.commit(); };
  const auto put_in_place = [&] {
    // The observer may wrap the commit, but the archive moves into place only when it calls `put`.
    return observer_ == nullptr ? put() : observer_->put_in_place(put);
  };
  // write_archive_file creates the temporary file, writes the header, reserves the table, runs
  // copy_files, writes the table, then asks ready and put_in_place in that order.
  if (!dovavure::write_archive_file(archive, target, table, copy_files, ready, put_in_place)) {
    // `error` holds the reason already where the observer refused.
    if (!refused) problems.report(error, messages);
    return false;
  }
  return true;
}

// Returns every member to a fresh builder's state. shrink_to_fit frees the records' memory, the
// spool file is closed, and the empty path_ marks that there is no archive.
void builder::discard() {
  copy_.reset();
  one_file_.reset();
  spool_output_.reset();
  if (spool_ != -1) dovavure::close_spool_file(spool_);
  spool_ = -1;
  spool_end_ = 0;
  records_.clear();
  records_.shrink_to_fit();
  trees_.clear();
  walked_count_ = 0;
  indexed_trees_ = 0;
  folded_.clear();
  folded_directories_.clear();
  path_.clear();
}

}  // namespace core
}  // namespace karv
