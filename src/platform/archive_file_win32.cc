// Archive files on Windows: a handle opened by its UTF-8 path converted to
// UTF-16 (CreateFileW, so that any name the file system holds opens, not
// only those of the ANSI code page), without a sharing restriction, read at
// explicit positions.
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/archive_file.h"
#include "platform/text_win32.h"
#include "platform/windows_error.h"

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

// The archive's handle is synchronous, so that every read returns with its
// bytes: a batch is its reads in order, each at its position.
class read_queue {};

bool read_archive_batch(archive_file file, archive_read* reads, std::size_t count,
                        read_queue_ptr* /*queue*/, bool /*batched*/) {
  read_archive_each(file, reads, count);
  return false;
}

}  // namespace dovavure
