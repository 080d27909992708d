#include "dovavure/build_run.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "build/builder.h"
#include "build/progress_lines.h"
#include "common/diagnostic.h"

namespace dovavure {

namespace {

// Reports a write to standard output that failed, once, and returns false.
// A closed pipe (its reader gone, as after "dovavure ... | head") is no
// failure: the lines were not wanted.
bool output_written(std::FILE* out, std::FILE* err) {
  const std::string refusal = output_refusal(out);
  if (refusal.empty()) return true;
  print_diagnostic(err, "%s", refusal.c_str());
  return false;
}

// Tells the user of the builder's work: the progress lines, and a message
// for each warning and problem as it comes.
class build_observer : public karv::core::progress_lines {
 public:
  build_observer(const std::string& path, std::FILE* out, std::FILE* err)
      : progress_lines("dovavure", path, out, true), err_(err) {}

  void warning(const std::string& message) override {
    print_diagnostic(err_, "warning: %s", message.c_str());
  }
  void problem(const karv::core::failure& why) override {
    print_diagnostic(err_, "%s", why.message.c_str());
  }

 private:
  std::FILE* err_;
};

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

  karv::core::builder archive(fs);
  build_observer observer(archive_path, out, err);
  archive.watch(&observer);
  karv::core::failure why;
  if (!archive.create(archive_path, &why, karv::core::builder::spool::when_needed)) {
    print_diagnostic(err, "%s", why.message.c_str());
    return 1;
  }
  std::vector<std::string> problems;
  if (!archive.add_tree("", source_path, &why, &problems)) {
    if (problems.empty()) print_diagnostic(err, "%s", why.message.c_str());
    print_diagnostic(err, "%s",
                     karv::core::not_written(archive_path,
                                             std::max<std::size_t>(problems.size(), 1), source_path)
                         .c_str());
    return 1;
  }
  if (archive.commit(&why, &problems)) return 0;
  // Problems of the copy have been told as they came.
  if (problems.empty()) print_diagnostic(err, "%s", why.message.c_str());
  return 1;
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
