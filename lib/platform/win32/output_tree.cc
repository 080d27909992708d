// Extraction on Windows: paths in UTF-8, converted to UTF-16 for the
// wide-character Win32 calls, so that any name the file system holds can be
// reached; every file opened without a sharing restriction but the
// directories of an extraction. Windows has no calls relative to a
// directory handle, so each directory of an extraction is opened as it is
// entered, refused when it is a symbolic link or junction, and held open so
// that it cannot be replaced by one.
#include "platform/output_tree.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cctype>
#include <cstring>

#include "platform/file_system.h"
#include "platform/win32/process.h"
#include "platform/win32/text.h"
#include "platform/win32/windows_error.h"

namespace dovavure {

namespace {

std::string reason(DWORD code) { return windows_reason(code); }

bool fail(std::string* error) {
  *error = reason(GetLastError());
  return false;
}

HANDLE to_handle(out_file file) { return reinterpret_cast<HANDLE>(file); }

}  // namespace

bool open_output_root(const std::string& path, out_dir* dir, std::string* error) {
  const std::wstring wide_path = wide(path);
  if (!CreateDirectoryW(wide_path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail(error);
  }
  const DWORD attributes = GetFileAttributesW(wide_path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(error);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *error = reason(ERROR_DIRECTORY);
    return false;
  }
  dir->handle = -1;
  dir->path = path;
  return true;
}

bool open_output_subdir(const out_dir& parent, const std::string& name, out_dir* child,
                        std::string* error) {
  const std::string path = parent.path + kPathSeparator + name;
  const std::wstring wide_path = wide(path);
  if (!CreateDirectoryW(wide_path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail(error);
  }
  // The directory stays open while the extraction writes into it, without
  // FILE_SHARE_DELETE: then no one can rename or remove it, or a directory
  // above it, to put a link in its place. FILE_FLAG_OPEN_REPARSE_POINT opens
  // a link or junction itself, so that the check below sees what is held.
  const HANDLE handle = CreateFileW(
      wide_path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    const DWORD attributes = GetFileAttributesW(wide_path.c_str());
    *error = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0
                 ? "it exists and is not a directory"
                 : reason(code);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(handle, &data)) {
    const DWORD code = GetLastError();
    CloseHandle(handle);
    *error = reason(code);
    return false;
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(handle);
    *error = "it is a symbolic link or junction, and karv follows none inside the output directory";
    return false;
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(handle);
    *error = "it exists and is not a directory";
    return false;
  }
  child->handle = reinterpret_cast<std::intptr_t>(handle);
  child->path = path;
  return true;
}

void close_output_dir(out_dir* dir) {
  if (dir->handle != -1) CloseHandle(reinterpret_cast<HANDLE>(dir->handle));
  dir->handle = -1;
}

bool create_temporary(const out_dir& dir, out_file* file, std::string* temp_name,
                      std::string* error) {
  DWORD code = 0;
  const HANDLE handle =
      create_temporary_file(wide(dir.path + kPathSeparator), "karv", temp_name, &code);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = reason(code);
    return false;
  }
  *file = reinterpret_cast<out_file>(handle);
  return true;
}

bool write_file(out_file file, const void* data, std::size_t count, std::string* error) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    const DWORD ask = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
    DWORD n = 0;
    if (!WriteFile(to_handle(file), p, ask, &n, nullptr)) return fail(error);
    if (n == 0) {
      *error = reason(ERROR_DISK_FULL);
      return false;
    }
    p += n;
    count -= n;
  }
  return true;
}

bool commit_file(const out_dir& dir, out_file file, const std::string& temp_name,
                 const std::string& name, bool replace, bool* kept, std::string* error) {
  *kept = false;
  const std::wstring temp_path = wide(dir.path + kPathSeparator + temp_name);
  const std::wstring final_path = wide(dir.path + kPathSeparator + name);
  if (!CloseHandle(to_handle(file))) {
    const DWORD code = GetLastError();
    discard_file(dir, -1, temp_name);
    *error = reason(code);
    return false;
  }
  temporary_lock lock;
  // Replaces a link at final_path itself, not what it leads to; without
  // `replace`, fails where anything holds the name.
  if (!MoveFileExW(temp_path.c_str(), final_path.c_str(),
                   replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
    const DWORD code = GetLastError();
    if (!replace && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)) {
      discard_file(dir, -1, temp_name);
      *kept = true;
      return true;
    }
    const DWORD attributes = GetFileAttributesW(final_path.c_str());
    discard_file(dir, -1, temp_name);
    *error = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                 ? "a directory is in its place"
                 : reason(code);
    return false;
  }
  disarm_temporary();
  return true;
}

void discard_file(const out_dir& dir, out_file file, const std::string& temp_name) {
  if (file != -1) CloseHandle(to_handle(file));
  temporary_lock lock;
  DeleteFileW(wide(dir.path + kPathSeparator + temp_name).c_str());
  disarm_temporary();
}

bool output_exists(const out_dir& dir, const std::string& name) {
  return GetFileAttributesW(wide(dir.path + kPathSeparator + name).c_str()) !=
         INVALID_FILE_ATTRIBUTES;
}

bool platform_accepts_component(const std::string& component, std::string* why) {
  if (component.empty()) return true;
  for (const char ch : component) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || std::strchr("<>\"|?*", c) != nullptr) {
      *why = "Windows names hold no control characters and none of < > \" | ? *";
      return false;
    }
  }
  if (component.back() == '.' || component.back() == ' ') {
    *why = "Windows drops a final dot or space from a name";
    return false;
  }
  // Device names, with or without an extension, open the device.
  std::string stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* const kDevices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1",   "COM2",
                                         "COM3", "COM4", "COM5", "COM6", "COM7",   "COM8",
                                         "COM9", "LPT1", "LPT2", "LPT3", "LPT4",   "LPT5",
                                         "LPT6", "LPT7", "LPT8", "LPT9", "CONIN$", "CONOUT$"};
  for (const char* device : kDevices) {
    if (stem == device) {
      *why = "it is the name of a Windows device";
      return false;
    }
  }
  return true;
}

// On Windows an extraction writes one file at a time.
struct batch_output::helpers {};

batch_output::batch_output() = default;
batch_output::~batch_output() = default;

void batch_output::write(output_job* jobs, std::size_t count, bool replace) {
  for (std::size_t i = 0; i < count; ++i) write_output(&jobs[i], replace);
}

std::size_t batch_output::threads() const { return 1; }

std::vector<std::string> utf8_arguments(int argc, wchar_t** argv) {
  std::vector<std::string> out(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) narrow(argv[i], CP_UTF8, &out[static_cast<std::size_t>(i)]);
  return out;
}

void set_binary(std::FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

void prepare_extracting_process() { install_cleanup_handler(); }

std::size_t output_directories_held() { return 256; }

}  // namespace dovavure
