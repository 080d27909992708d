// Archive files on Windows: a handle opened by its UTF-8 path converted to
// UTF-16 (CreateFileW, so that any name the file system holds opens, not
// only those of the ANSI code page), without a sharing restriction, read at
// explicit positions.
#include "platform/archive_input.h"

#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/win32/text.h"
#include "platform/win32/windows_error.h"

namespace dovavure {

namespace {

HANDLE to_handle(std::intptr_t file) { return reinterpret_cast<HANDLE>(file); }

}  // namespace

bool open_archive_file(const std::string& path, archive_file* file, std::int64_t* length,
                       std::string* error, int* number) {
  std::wstring wide_path;
  if (!strict_wide(path, &wide_path)) {
    *error = "the path is not valid UTF-8";
    if (number != nullptr) *number = EINVAL;
    return false;
  }
  const HANDLE handle = CreateFileW(wide_path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A directory refuses the open as access denied: say what it is, as
    // on Linux.
    const DWORD attributes = GetFileAttributesW(wide_path.c_str());
    if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      *error = "it is a directory";
      if (number != nullptr) *number = EISDIR;
      return false;
    }
    *error = windows_reason(code);
    if (number != nullptr) *number = errno_of_windows(code);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION data;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    const bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    CloseHandle(handle);
    *error = directory ? "it is a directory" : "not a regular file";
    if (number != nullptr) *number = directory ? EISDIR : EINVAL;
    return false;
  }
  *file = reinterpret_cast<archive_file>(handle);
  *length = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                      data.nFileSizeLow);
  return true;
}

bool read_once_at(std::intptr_t file, std::int64_t position, void* buffer, std::size_t count,
                  std::size_t* got, std::string* error, int* number) {
  const auto at = static_cast<std::uint64_t>(position);
  OVERLAPPED where;
  std::memset(&where, 0, sizeof where);
  where.Offset = static_cast<DWORD>(at);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  const DWORD ask = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
  DWORD n = 0;
  if (!ReadFile(to_handle(file), buffer, ask, &n, &where)) {
    // Reading at or past the end is the end of the file, not an error.
    const DWORD code = GetLastError();
    if (code != ERROR_HANDLE_EOF) {
      *error = windows_reason(code);
      if (number != nullptr) *number = errno_of_windows(code);
      return false;
    }
    n = 0;
  }
  *got = n;
  return true;
}

bool read_archive_around(archive_file file, std::int64_t position, void* buffer, std::size_t count,
                         std::size_t* got, std::string* error, int* number) {
  return read_archive_file(file, position, buffer, count, got, error, number);
}

void close_archive_file(archive_file file) { CloseHandle(to_handle(file)); }

// A batch reads through a second handle to the same file, opened for
// overlapped I/O (the archive's own handle stays synchronous for everything
// else): kInFlight reads are started ahead of the one waited for, each
// with an event of its own, and they are finished in the order given.
// Vista, the oldest Windows the programs run on, has ReOpenFile and
// CancelIoEx, so they are imported as they are.
//
// Events, not a completion port: under wine a port costs a round trip to
// its server for every read, and a batch came out twice as slow as the
// loop. The low bit of each event's handle keeps the read's completion from
// being reported to any port: without it wine reports it to its server all
// the same, which again doubles the cost of a read.
namespace {

constexpr std::size_t kInFlight = 64;
// read_once_at's largest read; the rest of a larger one is read afterwards.
constexpr std::size_t kLargestRead = 0x40000000u;

}  // namespace

class read_queue {
 public:
  ~read_queue() { release(); }

  // Whether batches of `file` can go through this queue: the second handle
  // and the events are made on the first call, and a refusal is kept. (A
  // queue serves one file: a handle closed and given again by the system to
  // another file would look the same here.)
  bool ready(archive_file file) {
    if (tried_ && source_ == file) return twin_ != INVALID_HANDLE_VALUE;
    release();
    tried_ = true;
    source_ = file;
    twin_ =
        ReOpenFile(to_handle(file), GENERIC_READ,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_FLAG_OVERLAPPED);
    if (twin_ == INVALID_HANDLE_VALUE) return false;
    for (HANDLE& event : events_) {
      event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (event == nullptr) {
        release();
        return false;
      }
    }
    return true;
  }

  // Starts `r` in slot `s`. A read that fails to start is read at once
  // through `file`, one call at a time.
  void start(archive_file file, archive_read& r, std::size_t s) {
    r.got = 0;
    r.error = 0;
    pending_[s] = false;
    if (r.count == 0) return;
    const auto at = static_cast<std::uint64_t>(r.position);
    OVERLAPPED& where = slots_[s];
    std::memset(&where, 0, sizeof where);
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    where.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(events_[s]) | 1);
    const DWORD ask = static_cast<DWORD>(r.count < kLargestRead ? r.count : kLargestRead);
    if (ReadFile(twin_, r.buffer, ask, nullptr, &where) || GetLastError() == ERROR_IO_PENDING) {
      pending_[s] = true;
    } else if (GetLastError() != ERROR_HANDLE_EOF) {
      read_archive_each(file, &r, 1);
    }
  }

  // Waits for the read of slot `s`, `r`, and sets its result; reads the
  // rest of a short one through `file`. False where the wait itself failed
  // and the read may still be in flight.
  bool finish(archive_file file, archive_read& r, std::size_t s) {
    if (!pending_[s]) return true;
    OVERLAPPED& where = slots_[s];
    DWORD n = 0;
    if (!GetOverlappedResult(twin_, &where, &n, TRUE)) {
      const DWORD code = GetLastError();
      if (!HasOverlappedIoCompleted(&where)) return false;
      pending_[s] = false;
      if (code != ERROR_HANDLE_EOF) {
        r.error = errno_of_windows(code);
        return true;
      }
      n = 0;
    }
    pending_[s] = false;
    if (n > 0 && n < r.count) {
      // Short, which a regular file is only at its end, or the first part
      // of a larger read: read on, as read_archive_file does.
      archive_read rest = r;
      rest.position += n;
      rest.buffer = static_cast<char*>(r.buffer) + n;
      rest.count -= n;
      read_archive_each(file, &rest, 1);
      r.error = rest.error;
      r.got = rest.error == 0 ? n + rest.got : 0;
      return true;
    }
    r.got = n;
    return true;
  }

  // Cancels every read in flight and waits until the system is done with
  // each: their buffers are the caller's.
  void drain() {
    if (twin_ == INVALID_HANDLE_VALUE) return;
    CancelIoEx(twin_, nullptr);
    for (std::size_t s = 0; s < kInFlight; ++s) {
      // The completion's status, not its event: the event's wait may be
      // what failed.
      while (pending_[s] && !HasOverlappedIoCompleted(&slots_[s])) Sleep(1);
      pending_[s] = false;
    }
  }

  // Closes the second handle and the events; batches are refused until
  // ready() makes them anew.
  void release() {
    drain();
    for (HANDLE& event : events_) {
      if (event != nullptr) CloseHandle(event);
      event = nullptr;
    }
    if (twin_ != INVALID_HANDLE_VALUE) CloseHandle(twin_);
    twin_ = INVALID_HANDLE_VALUE;
  }

 private:
  bool tried_ = false;  // ready() was asked for source_: twin_ tells its answer
  archive_file source_ = -1;
  HANDLE twin_ = INVALID_HANDLE_VALUE;
  HANDLE events_[kInFlight] = {};
  OVERLAPPED slots_[kInFlight];
  bool pending_[kInFlight] = {};  // slot's read started and not yet finished
};

namespace {

void free_read_queue(read_queue* queue) { delete queue; }

}  // namespace

bool read_archive_batch(archive_file file, archive_read* reads, std::size_t count,
                        read_queue_ptr* queue, bool batched) {
  if (!batched || count == 0) {
    read_archive_each(file, reads, count);
    return false;
  }
  if (*queue == nullptr) *queue = read_queue_ptr(new read_queue, read_queue_free{free_read_queue});
  read_queue& q = **queue;
  if (!q.ready(file)) {
    read_archive_each(file, reads, count);
    return false;
  }
  try {
    std::size_t next = 0;  // the first read not started
    for (std::size_t i = 0; i < count; ++i) {
      for (; next < count && next < i + kInFlight; ++next) {
        q.start(file, reads[next], next % kInFlight);
      }
      if (!q.finish(file, reads[i], i % kInFlight)) {
        // The system cannot be waited on: no more batches through this
        // queue, and the reads not finished are read again one at a time.
        q.release();
        read_archive_each(file, reads + i, count - i);
        return false;
      }
    }
  } catch (...) {
    // (Reading on after a short read can run out of memory for a message.)
    q.drain();
    throw;
  }
  return true;
}

}  // namespace dovavure
