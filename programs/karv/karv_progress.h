// The one-line display of how far a long run of karv has come, for a
// terminal: files and bytes done of the total, redrawn in place.
#ifndef DOVAVURE_PROGRAMS_KARV_KARV_PROGRESS_H_
#define DOVAVURE_PROGRAMS_KARV_KARV_PROGRESS_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "karv/karv_console.h"

namespace karv {

// "writing 12/68 files, 1.5/3.4 MiB": `what` the run does, the files and
// bytes done of the totals; a negative `total_bytes` is not known yet, and
// only the bytes done are shown.
std::string progress_text(const char* what, std::uint64_t files, std::uint64_t total_files,
                          std::uint64_t bytes, std::int64_t total_bytes);

// Whether `stream` is a terminal, where a display that redraws its line
// can be read.
bool is_terminal(std::FILE* stream);

class progress_display : public live_line {
 public:
  // Seconds on a clock that never goes back.
  using clock = std::function<double()>;
  static double steady_seconds();

  // Draws on `out`, first once `delay` seconds have passed since it was
  // made, so that a short run shows nothing; then at most ten times a
  // second.
  explicit progress_display(std::FILE* out, double delay = 0, clock now = steady_seconds);

  // The state of the run now (see progress_text).
  void update(const char* what, std::uint64_t files, std::uint64_t total_files, std::uint64_t bytes,
              std::int64_t total_bytes);
  // Draws the last state, when the display is shown, and ends its line.
  void finish();
  // Takes the line away, so that a message stands on a line of its own;
  // the next update draws it again.
  void clear() override;

 private:
  void draw(const std::string& text);

  std::FILE* out_;
  clock now_;
  double start_;
  double drawn_at_ = 0;
  bool shown_ = false;
  std::string last_;       // the last state given
  std::size_t drawn_ = 0;  // the length of the line on the terminal
};

// The display of a run over files, on a console's output, for as long as
// it lives; nothing where it is not shown.
class files_progress {
 public:
  files_progress(console& io, bool shown, const char* what, std::uint64_t total_files,
                 std::uint64_t total_bytes, double delay);
  ~files_progress();
  files_progress(const files_progress&) = delete;
  files_progress& operator=(const files_progress&) = delete;

  // The next file, of `bytes`, begins: those before it are done.
  void next(std::uint64_t bytes);
  // All of them are done: the last state drawn, and the line ended.
  void done();

 private:
  console& io_;
  const bool shown_;
  const char* what_;
  std::uint64_t total_files_;
  std::uint64_t total_bytes_;
  std::uint64_t files_ = 0;
  std::uint64_t bytes_ = 0;
  progress_display display_;
};

}  // namespace karv

#endif  // DOVAVURE_PROGRAMS_KARV_KARV_PROGRESS_H_
