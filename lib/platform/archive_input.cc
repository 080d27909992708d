// Reading an archive to the end of a span, on every platform.
#include "platform/archive_input.h"

#include <cerrno>

namespace dovavure {

// A read that returns no bytes means the end of the file, so the loop stops there and `*got` is
// short of `count` only at the end; each pass asks at `position + done`, so a short read resumes
// where it stopped.
bool read_archive_file(archive_file file, std::int64_t position, void* buffer, std::size_t count,
                       std::size_t* got, std::string* error, int* number) {
  char* p = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    std::size_t n = 0;
    if (!read_once_at(file, position + static_cast<std::int64_t>(done), p + done, count - done, &n,
                      error, number)) {
      return false;
    }
    if (n == 0) break;
    done += n;
  }
  *got = done;
  return true;
}

void read_archive_each(archive_file file, archive_read* reads, std::size_t count) {
  std::string reason;
  for (std::size_t i = 0; i < count; ++i) {
    archive_read& r = reads[i];
    r.got = 0;
    r.error = 0;
    int number = 0;
    if (!read_archive_file(file, r.position, r.buffer, r.count, &r.got, &reason, &number)) {
      // A failed read reports no bytes, and EIO stands in when the system gave no number, so
      // `error` is nonzero exactly when the read failed.
      r.got = 0;
      r.error = number != 0 ? number : EIO;
    }
  }
}

}  // namespace dovavure
