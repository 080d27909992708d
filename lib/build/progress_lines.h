// What dovavure and karv pack print while they build an archive: a line
// for each file the walk adds, the count, "Writing..." and a line for each
// file the commit copies; standard output checked before the archive is
// put in place; and the signals held back while it is moved there.
#ifndef DOVAVURE_LIB_BUILD_PROGRESS_LINES_H_
#define DOVAVURE_LIB_BUILD_PROGRESS_LINES_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "build/builder.h"

namespace karv {
namespace core {

class progress_lines : public builder_observer {
 public:
  // The build of the archive at `path` by `program` (the name that begins
  // its messages, "dovavure" or "karv"), whose standard output is `out`;
  // the lines are printed there only where `lines` says so, but `out` is
  // checked before the commit whatever it says.
  progress_lines(std::string program, std::string path, std::FILE* out, bool lines);

  void found(const std::string& name) override;
  void walked(const std::vector<std::string>& directories,
              const std::vector<std::string>& files) override;
  void writing(std::size_t count) override;
  void copying(std::size_t index, std::size_t count, const std::string& name,
               std::int64_t bytes) override;
  // Every line is written by then: standard output must have taken them
  // all, or the commit fails with output_refusal's reason and the
  // archive's path as it was.
  bool ready(std::string* reason) override;
  // The exit status agrees with the archive's path: a signal that comes
  // while it is moved waits for the outcome, and once the archive is in
  // place the run has succeeded, whatever signal comes (see
  // commit_signal_guard).
  bool put_in_place(const std::function<bool()>& put) override;

  // ready() found standard output failed, and said so in its reason.
  bool refused_output() const { return refused_output_; }

 private:
  const std::string program_;
  const std::string path_;
  std::FILE* const out_;
  const bool lines_;
  bool refused_output_ = false;
};

}  // namespace core
}  // namespace karv

#endif  // DOVAVURE_LIB_BUILD_PROGRESS_LINES_H_
