#include "common/diagnostic.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "format/archive_format.h"

namespace dovavure {

namespace {

// The first failed write to an output stream since output_error last asked:
// a failed flush drops the buffered bytes, and with them the reason, so it
// is kept when it happens.
std::FILE* g_failed_stream = nullptr;
int g_failed_error = 0;

// The stream that buffer_progress gave a buffer, and when it was last flushed.
constexpr std::size_t kProgressBufferSize = 64 * 1024;
constexpr std::chrono::milliseconds kProgressFlushInterval(100);
std::FILE* g_buffered_stream = nullptr;
std::chrono::steady_clock::time_point g_last_flush;

void note_failure(std::FILE* out, int error) {
  if (g_failed_stream == nullptr) {
    g_failed_stream = out;
    g_failed_error = error != 0 ? error : EIO;
  }
}

void flush_output(std::FILE* out) {
  if (std::fflush(out) != 0) note_failure(out, errno);
}

bool needs_escape(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && byte <= 0x9F) || byte == 0xC2) return true;
  }
  return false;
}

// Writes `text` on `out` through printable_name; false when the stream
// fails.
bool write_printable(std::FILE* out, std::string_view text) {
  if (!needs_escape(text)) return std::fwrite(text.data(), 1, text.size(), out) == text.size();
  const std::string shown = printable_name(text);
  return std::fwrite(shown.data(), 1, shown.size(), out) == shown.size();
}

// Formats into `buffer` when the text fits there, else into `*spill`.
std::string_view format_into(char* buffer, std::size_t size, std::string* spill, const char* format,
                             va_list args) {
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(buffer, size, format, args);
  std::string_view text;
  if (length < 0) {
    text = std::string_view();
  } else if (static_cast<std::size_t>(length) < size) {
    text = std::string_view(buffer, static_cast<std::size_t>(length));
  } else {
    spill->resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(&(*spill)[0], spill->size(), format, again);
    spill->resize(static_cast<std::size_t>(length));
    text = *spill;
  }
  va_end(again);
  return text;
}

}  // namespace

void print_diagnostic(std::FILE* err, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprint_diagnostic(stdout, err, "dovavure", format, args);
  va_end(args);
}

void vprint_diagnostic(std::FILE* out, std::FILE* err, const char* program, const char* format,
                       va_list args) {
  char buffer[1024];
  std::string spill;
  if (err == nullptr) return;
  flush_output(out);
  const std::string_view message = format_into(buffer, sizeof buffer, &spill, format, args);
  std::fprintf(err, "%s: ", program);
  write_printable(err, message);
  std::fputc('\n', err);
  std::fflush(err);
}

void print_progress(std::FILE* out, const char* format, ...) {
  if (out == nullptr) return;
  va_list args;
  va_start(args, format);
  char buffer[4096];
  std::string spill;
  // The line goes out in one write with its newline, which takes the place
  // of the terminator: Windows' C runtime asks the system whether the
  // stream is a console for each newline written on its own.
  const std::string_view line = format_into(buffer, sizeof buffer, &spill, format, args);
  va_end(args);
  std::string_view whole;
  if (needs_escape(line)) {
    spill = printable_name(line) + '\n';
    whole = spill;
  } else if (!line.empty() && line.data() == buffer) {
    buffer[line.size()] = '\n';
    whole = std::string_view(buffer, line.size() + 1);
  } else {
    spill = std::string(line) + '\n';
    whole = spill;
  }
  // errno is what the failing write left: nothing else runs in between.
  if (std::fwrite(whole.data(), 1, whole.size(), out) != whole.size()) note_failure(out, errno);
  if (out == g_buffered_stream) {
    const auto now = std::chrono::steady_clock::now();
    if (now - g_last_flush >= kProgressFlushInterval) {
      flush_output(out);
      g_last_flush = now;
    }
  }
}

bool buffer_progress(std::FILE* out) {
  if (std::setvbuf(out, nullptr, _IOFBF, kProgressBufferSize) != 0) return false;
  g_buffered_stream = out;
  g_last_flush = std::chrono::steady_clock::now();
  return true;
}

int output_error(std::FILE* out) {
  flush_output(out);
  const int error = g_failed_stream == out ? g_failed_error : 0;
  g_failed_stream = nullptr;
  g_failed_error = 0;
  return error;
}

int output_failure(std::FILE* out) {
  const int error = output_error(out);
  if (error != EPIPE) return error;
  std::clearerr(out);
  return 0;
}

std::string output_refusal(std::FILE* out) {
  const int error = output_failure(out);
  if (error == 0) return std::string();
  return std::string("cannot write to standard output: ") + std::strerror(error);
}

}  // namespace dovavure
