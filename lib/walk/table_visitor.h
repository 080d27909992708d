// The visitor that makes an entry table of a walk: each file added under
// its name, tagged with its directory's index, within the names and the
// number of files that a KARV archive can hold; the lengths of the files are
// checked by the copy, which learns them when it opens each file. dovavure and the reader library's
// directory mounts derive their own from it, each telling the user its way.
#ifndef DOVAVURE_LIB_WALK_TABLE_VISITOR_H_
#define DOVAVURE_LIB_WALK_TABLE_VISITOR_H_

#include <cstdint>
#include <string>
#include <utility>

#include "format/entry_table.h"
#include "walk/walker.h"

namespace dovavure {

class table_visitor : public walk_visitor {
 public:
  explicit table_visitor(entry_table& table) : table_(table) {}
  // Each file's name behind `prefix` (which ends with the separator).
  table_visitor(entry_table& table, std::string prefix)
      : table_(table), prefix_(std::move(prefix)) {}

  // Adds the file, or counts the problem that it cannot be added; false
  // once the table is full.
  bool file(const walked_file& file) final;
  void warning(const std::string& message) final { warned(message); }
  void problem(const std::string& message) final;
  void problem_with(const std::string& message, int number) final;

  // Problems that make the tree impossible to archive as a whole.
  int problems() const { return problems_; }
  // Whether one of them is a limit of the format: a name too long, too many
  // files.
  bool beyond_limits() const { return beyond_limits_; }

 protected:
  // The file `name` is in the table.
  virtual void added(const std::string& name) = 0;
  // A warning or a problem of the walk or of the table.
  virtual void warned(const std::string& message) = 0;
  virtual void refused(const std::string& message) = 0;
  // The same where a call of the system failed with error `number`; the
  // default tells `message` alone.
  virtual void refused_with(const std::string& message, int number) {
    static_cast<void>(number);
    refused(message);
  }

 private:
  entry_table& table_;
  const std::string prefix_;
  int problems_ = 0;
  bool beyond_limits_ = false;
};

}  // namespace dovavure

#endif  // DOVAVURE_LIB_WALK_TABLE_VISITOR_H_
