#include "driver/build_run.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_format.h"
#include "archive/entry_table.h"
#include "platform/commit_signals.h"
#include "scan/source_directories.h"
#include "scan/table_visitor.h"
#include "scan/walker.h"
#include "util/diagnostic.h"
#include "write/archive_output.h"
#include "write/copy_engine.h"

namespace dovavure {

namespace {

// Fills the table from the walk and tells the user: an "adding file" line
// for each file added, a message for each warning and problem.
class build_visitor : public table_visitor {
 public:
  build_visitor(entry_table& table, std::FILE* out, std::FILE* err)
      : table_visitor(table), out_(out), err_(err) {}

 private:
  void added(const std::string& name) override {
    print_progress(out_, "adding file %s into KARV", name.c_str());
  }
  void warned(const std::string& message) override {
    print_diagnostic(err_, "warning: %s", message.c_str());
  }
  void refused(const std::string& message) override {
    print_diagnostic(err_, "%s", message.c_str());
  }

  std::FILE* out_;
  std::FILE* err_;
};

// Reports a write to standard output that failed, once, and returns false.
// A closed pipe (its reader gone, as after "dovavure ... | head") is no
// failure: the lines were not wanted.
bool output_written(std::FILE* out, std::FILE* err) {
  const int error = output_failure(out);
  if (error == 0) return true;
  print_diagnostic(err, "cannot write to standard output: %s", std::strerror(error));
  return false;
}

// Moves the complete archive into place. The exit status agrees with the
// archive's path: a signal that comes while it is moved waits for the
// outcome, and once the archive is in place the run has succeeded, whatever
// signal comes (see commit_signal_guard).
bool commit_archive(archive_output& archive, const std::string& path) {
  commit_signal_guard guard;
  if (!archive.commit()) return false;
  guard.committed(path);
  return true;
}

// Writes the archive; every progress line is written by then: standard
// output is checked before the archive is put in place.
bool write_archive(const std::string& path, const archive_target& target,
                   source_directories& directories, entry_table& table, archive_output& archive,
                   copy_engine& copy, std::FILE* out, std::FILE* err) {
  return write_archive_file(
      archive, target, table, [&] { return copy.copy_all(directories, table, archive); },
      [&] { return output_written(out, err); }, [&] { return commit_archive(archive, path); });
}

int run_guarded(int argc, const char* const* argv, file_system& fs, std::FILE* out,
                std::FILE* err) {
  print_progress(out, "dovavure - KARV archive builder");
  if (argc < 3) {
    print_progress(out, "Usage is: dovavure <karv file> <directory name>");
    return -1;
  }
  const std::string archive_path = argv[1];
  const std::string source_path = argv[2];
  print_progress(out, "Creating %s with contents %s\\*.* (recursive)", argv[1], argv[2]);

  // All the memory that the writing needs is taken before anything is
  // created: the whole table, the copy buffer and the copy's batch.
  entry_table table;
  archive_output archive(fs, archive_path, err);
  copy_engine copy(fs, out, err);
  archive_target target;
  std::string error;
  if (!fs.locate_archive(archive_path, &target, &error)) {
    print_diagnostic(err, "cannot write %s: %s", archive_path.c_str(), error.c_str());
    return 1;
  }
  if (target.exists && target.info.kind != node_kind::regular) {
    // A device, a FIFO or a directory is never replaced by an archive.
    print_diagnostic(err, "cannot write %s: not a regular file", archive_path.c_str());
    return 1;
  }
  const excluded_entry excluded{target.directory, target.name};
  source_directories directories(fs);
  build_visitor walk(table, out, err);
  walk_tree(directories, source_path, target.has_directory ? &excluded : nullptr, walk);
  const int problems = walk.problems();
  if (problems > 0) {
    print_diagnostic(err, "%s not written: %d problem%s in %s", archive_path.c_str(), problems,
                     problems == 1 ? "" : "s", source_path.c_str());
    return 1;
  }

  print_progress(out, "Number of files in KARV: %d", static_cast<int>(table.entry_count()));
  table.sort_entries();
  for (const std::string& message : case_twin_warnings(table)) {
    print_diagnostic(err, "warning: %s", message.c_str());
  }
  print_progress(out, "Writing...");
  return write_archive(archive_path, target, directories, table, archive, copy, out, err) ? 0 : 1;
}

}  // namespace

int run(int argc, const char* const* argv, file_system& fs, std::FILE* out, std::FILE* err) {
  int status = 1;
  try {
    status = run_guarded(argc, argv, fs, out, err);
  } catch (const std::bad_alloc&) {
    // The archive writer, unwound, has taken its temporary file with it.
    print_diagnostic(err, "out of memory");
  }
  // A run that put its archive in place has checked standard output first;
  // any other reports a failed one too, after its own problems.
  if (status != 0) output_written(out, err);
  return status;
}

}  // namespace dovavure
