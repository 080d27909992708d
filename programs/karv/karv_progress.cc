/*
 * Formats and draws a one-line display of files and bytes done, redrawn in place with carriage
 * returns. `progress_text` builds the line. `progress_display` keeps the last state, holds back
 * drawing until its delay has passed, redraws at most every tenth of a second, and can wipe or end
 * its line. `files_progress` counts files and bytes as `next` is called and registers its display
 * as the console's live line for as long as it lives.
 */
#include "karv/karv_progress.h"

#include <chrono>
#include <utility>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace karv {

namespace {

// Redraws come this often at most: faster than the eye needs costs writes.
constexpr double kRedrawSeconds = 0.1;

// `bytes` in the unit `unit` (a power of 1024), with one decimal beyond
// bytes: "1.5".
std::string in_unit(std::uint64_t bytes, std::uint64_t unit) {
  // The value is truncated, not rounded: 1536 bytes in KiB gives 15360/1024 = 15 tenths, "1.5",
  // and 1023 bytes gives 9 tenths, "0.9".
  if (unit == 1) return std::to_string(bytes);
  const std::uint64_t tenths = bytes * 10 / unit;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// The unit in which `bytes` reads best, and its name.
std::pair<std::uint64_t, const char*> unit_for(std::uint64_t bytes) {
  static const char* const kNames[] = {"bytes", "KiB", "MiB", "GiB"};
  std::uint64_t unit = 1;
  std::size_t n = 0;
  // The loop stops at GiB however large the value: 1023 stays in bytes, 1048576 gives MiB.
  while (n + 1 < sizeof kNames / sizeof kNames[0] && bytes >= unit * 1024) {
    unit *= 1024;
    ++n;
  }
  return {unit, kNames[n]};
}

}  // namespace

std::string progress_text(const char* what, std::uint64_t files, std::uint64_t total_files,
                          std::uint64_t bytes, std::int64_t total_bytes) {
  std::string text = std::string(what) + " " + std::to_string(files) + "/" +
                     std::to_string(total_files) + " files, ";
  // The bytes done in the unit of the total, so that the two compare at a
  // glance.
  const auto unit = unit_for(total_bytes < 0 ? bytes : static_cast<std::uint64_t>(total_bytes));
  text += in_unit(bytes, unit.first);
  if (total_bytes >= 0) text += "/" + in_unit(static_cast<std::uint64_t>(total_bytes), unit.first);
  return text + " " + unit.second;
}

bool is_terminal(std::FILE* stream) {
#ifdef _WIN32
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

double progress_display::steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

progress_display::progress_display(std::FILE* out, double delay, clock now)
    : out_(out), now_(std::move(now)), start_(now_() + delay) {}

void progress_display::update(const char* what, std::uint64_t files, std::uint64_t total_files,
                              std::uint64_t bytes, std::int64_t total_bytes) {
  last_ = progress_text(what, files, total_files, bytes, total_bytes);
  const double t = now_();
  // The state is always kept, so that finish draws the latest even when this update drew nothing.
  // Once clear sets drawn_ to 0, the next update draws at once.
  if (t < start_ || (shown_ && drawn_ > 0 && t - drawn_at_ < kRedrawSeconds)) return;
  drawn_at_ = t;
  draw(last_);
}

void progress_display::finish() {
  if (!shown_) return;
  draw(last_);
  std::fputc('\n', out_);
  std::fflush(out_);
  shown_ = false;
  drawn_ = 0;
}

void progress_display::clear() {
  if (drawn_ == 0) return;
  // Spaces as wide as the drawn line wipe it out, and the cursor returns to the start of the line.
  std::fprintf(out_, "\r%*s\r", static_cast<int>(drawn_), "");
  std::fflush(out_);
  drawn_ = 0;
}

void progress_display::draw(const std::string& text) {
  // Spaces cover what is left of a longer line drawn before.
  const std::size_t pad = drawn_ > text.size() ? drawn_ - text.size() : 0;
  std::fprintf(out_, "\r%s%*s", text.c_str(), static_cast<int>(pad), "");
  std::fflush(out_);
  drawn_ = text.size();
  shown_ = true;
}

files_progress::files_progress(console& io, bool shown, const char* what, std::uint64_t total_files,
                               std::uint64_t total_bytes, double delay)
    : io_(io),
      shown_(shown),
      what_(what),
      total_files_(total_files),
      total_bytes_(total_bytes),
      display_(io.out, delay) {
  // As the console's live line, the display can be cleared before a message; the destructor
  // removes it.
  if (shown_) io_.live = &display_;
}

files_progress::~files_progress() {
  if (shown_) io_.live = nullptr;
}

void files_progress::next(std::uint64_t bytes) {
  if (!shown_) return;
  // The state is drawn before the new file is counted, so files_ holds only finished files: the
  // first next(100) shows 0 files and 0 bytes.
  display_.update(what_, files_, total_files_, bytes_, static_cast<std::int64_t>(total_bytes_));
  ++files_;
  bytes_ += bytes;
}

void files_progress::done() {
  if (!shown_) return;
  display_.update(what_, total_files_, total_files_, total_bytes_,
                  static_cast<std::int64_t>(total_bytes_));
  display_.finish();
}

}  // namespace karv
