// What every karv command shares: the console, the names of archives in
// messages, and opening an archive from a path or from standard input.
#ifndef DOVAVURE_PROGRAMS_KARV_KARV_CONSOLE_H_
#define DOVAVURE_PROGRAMS_KARV_KARV_CONSOLE_H_

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/diagnostic.h"
#include "platform/file_system.h"
#include "read/archive_reader.h"

namespace karv {

// Data moves through one buffer of this size.
constexpr std::size_t kBufferSize = 1 << 20;

// A line that a display keeps redrawing on the terminal (see
// karv_progress.h): taken away before a message, which then stands on a
// line of its own.
class live_line {
 public:
  virtual ~live_line() = default;
  virtual void clear() = 0;
};

// Messages on `err`, each "karv: " and one line. Standard output is flushed
// first, so the two streams stay in order on one terminal or file.
class console {
 public:
  console(std::FILE* out, std::FILE* err) : out(out), err_(err) {}

  DOVAVURE_PRINTF_FORMAT(2, 3) void complain(const char* format, ...) {
    if (live != nullptr) live->clear();
    va_list args;
    va_start(args, format);
    dovavure::vprint_diagnostic(out, err_, "karv", format, args);
    va_end(args);
  }

  // Reports a command line that is not understood; returns exit status 2.
  int usage(const std::string& what) {
    complain("%s", what.c_str());
    std::fputs("Try 'karv --help' for more information.\n", err_);
    return 2;
  }

  // Flushes `out` and reports a failure to write it; returns `status`, or 1
  // when the output could not be written.
  int finish(int status) {
    if (std::fflush(out) != 0 || std::ferror(out)) {
      complain("cannot write to standard output: %s", std::strerror(errno));
      return 1;
    }
    return status;
  }

  std::FILE* out;
  // The display on `out`, when one is drawn.
  live_line* live = nullptr;

 private:
  std::FILE* err_;
};

// A name made fit for the terminal: control characters escaped.
std::string shown(std::string_view name);

// Whether writing at `written` would replace the file at `other`: the same
// file (device and inode) where both exist, or the same name in the same
// directory, links followed, where neither does, however each path is
// spelled ("a.karv", "./a.karv", "d/../a.karv", a link, a hard link).
bool same_file(dovavure::file_system& fs, const std::string& written, const std::string& other);

// The archive's name in messages: "-" is standard input.
std::string archive_label(const std::string& path);

// Opens the archive at `path`, or, for "-", the archive read from standard
// input into `memory`, which must outlive the core::reader: its header, then its
// table, then the data that the table lists and one byte more, to tell that
// bytes follow its end (an error). Fails as core::reader::open_file does, the
// messages beginning with the archive's label.
bool open_archive(core::reader* archive, const std::string& path, std::vector<char>* memory,
                  std::string* error, std::vector<std::string>* problems = nullptr);

// The same, reporting a failure on the console.
bool open_archive(console& io, core::reader* archive, const std::string& path,
                  std::vector<char>* memory);

}  // namespace karv

#endif  // DOVAVURE_PROGRAMS_KARV_KARV_CONSOLE_H_
