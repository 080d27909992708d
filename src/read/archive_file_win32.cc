// Archive files on Windows: a handle opened by its UTF-8 path converted to
// UTF-16 (CreateFileW, so that any name the file system holds opens, not
// only those of the ANSI code page), without a sharing restriction, read at
// explicit positions.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/windows_error.h"
#include "read/archive_file.h"

namespace karv {
namespace detail {

namespace {

std::string reason(DWORD code) { return dovavure::windows_reason(code); }

HANDLE to_handle(archive_file file) { return reinterpret_cast<HANDLE>(file); }

// `path` in UTF-16, or false when it is not UTF-8.
bool wide_path(const std::string& path, std::wstring* wide) {
  wide->clear();
  // MultiByteToWideChar fails on a zero length, so an empty path gives an empty wide string here
  // and CreateFileW reports the failure.
  if (path.empty()) return true;
  // The first call, with no output buffer, only measures; MB_ERR_INVALID_CHARS makes any invalid
  // UTF-8 sequence fail it.
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                         static_cast<int>(path.size()), nullptr, 0);
  if (length <= 0) return false;
  wide->resize(static_cast<std::size_t>(length));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                             static_cast<int>(path.size()), &(*wide)[0], length) == length;
}

}  // namespace

bool open_archive_file(const std::string& path, archive_file* file, std::int64_t* length,
                       std::string* error) {
  std::wstring wide;
  if (!wide_path(path, &wide)) {
    *error = "the path is not valid UTF-8";
    return false;
  }
  // Other processes may still read, write, rename or delete the file while it is open here.
  const HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = reason(GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION data;
  // FILE_TYPE_DISK rules out pipes, consoles and devices; the size comes from the same information
  // call.
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(handle);
    *error = "not a regular file";
    return false;
  }
  *file = reinterpret_cast<archive_file>(handle);
  *length = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                      data.nFileSizeLow);
  return true;
}

bool read_archive_file(archive_file file, std::int64_t position, void* buffer, std::size_t count,
                       std::size_t* got, std::string* error) {
  char* p = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    // The OVERLAPPED offset sets the position for this one call on a handle opened without
    // FILE_FLAG_OVERLAPPED, so reads need no seek.
    const std::uint64_t at = static_cast<std::uint64_t>(position) + done;
    OVERLAPPED where;
    std::memset(&where, 0, sizeof where);
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const std::size_t left = count - done;
    // ReadFile takes a 32-bit count, so each call asks for at most 1 GiB: a 3 GiB request takes
    // three calls.
    const DWORD ask = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!ReadFile(to_handle(file), p + done, ask, &n, &where)) {
      const DWORD code = GetLastError();
      // Reading at or past the end can fail with ERROR_HANDLE_EOF instead of returning zero bytes;
      // both end the loop with what was read.
      if (code == ERROR_HANDLE_EOF) break;
      *error = reason(code);
      return false;
    }
    if (n == 0) break;
    done += n;
  }
  *got = done;
  return true;
}

void close_archive_file(archive_file file) { CloseHandle(to_handle(file)); }

}  // namespace detail
}  // namespace karv
