/*
 * Adds each walked file to the entry table, behind the prefix when there is one. Refusals of the
 * table and problems of the walk are counted, then passed to the derived class.
 */
#include "walk/table_visitor.h"

#include "format/archive_format.h"

namespace dovavure {

bool table_visitor::file(const walked_file& file) {
  const std::string* name = &file.name;
  std::string prefixed;
  if (!prefix_.empty()) {
    prefixed = prefix_ + file.name;
    name = &prefixed;
  }
  // With prefix "data/" and file "a.txt", the entry is "data/a.txt". A name too long returns true
  // so the walk goes on and reports every such name; a full table returns false to stop it.
  switch (table_.add_entry(name->c_str(), file.directory)) {
    case add_result::added:
      added(*name);
      return true;
    case add_result::name_too_long:
      beyond_limits_ = true;
      problem("cannot archive " + file.path + ": its name is " + std::to_string(name->size()) +
              " bytes long, and a KARV archive holds names of at most " +
              std::to_string(kMaxNameLength) + " bytes");
      return true;
    case add_result::table_full:
      beyond_limits_ = true;
      problem("cannot archive " + file.path + " and later files: a KARV archive holds at most " +
              std::to_string(kMaxEntries) + " files");
      return false;
  }
  return true;
}

void table_visitor::problem(const std::string& message) {
  // Counted here so problems() covers both the walk's problems and the table's refusals.
  ++problems_;
  refused(message);
}

void table_visitor::problem_with(const std::string& message, int number) {
  ++problems_;
  refused_with(message, number);
}

}  // namespace dovavure
