/*
 * Prints the build's progress lines on `out` only when `lines` is set, and stands between the
 * builder and the commit. ready() asks output_refusal whether standard output took every line and
 * remembers a refusal for refused_output(). put_in_place() runs the move under a
 * commit_signal_guard.
 */
#include "build/progress_lines.h"

#include <utility>

#include "common/diagnostic.h"
#include "platform/process.h"

namespace karv {
namespace core {

progress_lines::progress_lines(std::string program, std::string path, std::FILE* out, bool lines)
    : program_(std::move(program)), path_(std::move(path)), out_(out), lines_(lines) {}

void progress_lines::found(const std::string& name) {
  if (lines_) dovavure::print_progress(out_, "adding file %s into KARV", name.c_str());
}

void progress_lines::walked(const std::vector<std::string>& /*directories*/,
                            const std::vector<std::string>& files) {
  if (lines_) dovavure::print_progress(out_, "Number of files in KARV: %zu", files.size());
}

void progress_lines::writing(std::size_t /*count*/) {
  if (lines_) dovavure::print_progress(out_, "Writing...");
}

void progress_lines::copying(std::size_t /*index*/, std::size_t /*count*/, const std::string& name,
                             std::int64_t /*bytes*/) {
  if (lines_) dovavure::print_progress(out_, "Saving %s", name.c_str());
}

bool progress_lines::ready(std::string* reason) {
  *reason = dovavure::output_refusal(out_);
  // An EPIPE is cleared by output_failure and gives an empty reason, so a reader that closed the
  // pipe does not stop the commit.
  refused_output_ = !reason->empty();
  return !refused_output_;
}

bool progress_lines::put_in_place(const std::function<bool()>& put) {
  dovavure::commit_signal_guard guard;
  if (!put()) return false;
  // Reached only when put() succeeded; a false return leaves the guard uncommitted.
  guard.committed(program_, path_);
  return true;
}

}  // namespace core
}  // namespace karv
