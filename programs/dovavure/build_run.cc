#include "dovavure/build_run.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "build/builder.h"
#include "common/diagnostic.h"
#include "platform/process.h"

namespace dovavure {

namespace {

// Reports a write to standard output that failed, once, and returns false.
// A closed pipe (its reader gone, as after "dovavure ... | head") is no
// failure: the lines were not wanted.
bool output_written(std::FILE* out, std::FILE* err) {
  const int error = output_failure(out);
  if (error == 0) return true;
  print_diagnostic(err, "cannot write to standard output: %s", std::strerror(error));
  return false;
}

// Tells the user of the builder's work: an "adding file" line for each file
// that the walk adds, a "Saving" line for each as the commit copies it, a
// message for each warning and problem as it comes.
class build_observer : public karv::core::builder_observer {
 public:
  build_observer(std::string path, std::FILE* out, std::FILE* err)
      : path_(std::move(path)), out_(out), err_(err) {}

  void found(const std::string& name) override {
    print_progress(out_, "adding file %s into KARV", name.c_str());
  }
  void warning(const std::string& message) override {
    print_diagnostic(err_, "warning: %s", message.c_str());
  }
  void problem(const karv::core::failure& why) override {
    print_diagnostic(err_, "%s", why.message.c_str());
  }
  void writing(std::size_t /*count*/) override { print_progress(out_, "Writing..."); }
  void copying(std::size_t /*index*/, std::size_t /*count*/, const std::string& name,
               std::int64_t /*bytes*/) override {
    print_progress(out_, "Saving %s", name.c_str());
  }
  // Every progress line is written by then: standard output is checked
  // before the archive is put in place.
  bool refused_output() const { return refused_output_; }
  bool ready(std::string* /*reason*/) override {
    refused_output_ = !output_written(out_, err_);
    return !refused_output_;
  }
  // The exit status agrees with the archive's path: a signal that comes
  // while it is moved waits for the outcome, and once the archive is in
  // place the run has succeeded, whatever signal comes (see
  // commit_signal_guard).
  bool put_in_place(const std::function<bool()>& put) override {
    commit_signal_guard guard;
    if (!put()) return false;
    guard.committed(path_);
    return true;
  }

 private:
  const std::string path_;
  std::FILE* out_;
  std::FILE* err_;
  bool refused_output_ = false;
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
  print_progress(out, "Number of files in KARV: %d", static_cast<int>(archive.entry_count()));
  if (archive.commit(&why, &problems)) return 0;
  // Problems of the copy have been told as they came, and standard output's.
  if (problems.empty() && !observer.refused_output()) {
    print_diagnostic(err, "%s", why.message.c_str());
  }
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
