// karv's files on Windows: paths in UTF-8, converted to UTF-16 for the
// wide-character Win32 calls, so that any name the file system holds can be
// reached; every file opened without a sharing restriction but the
// directories of an extraction. Names stored in archives are in the ANSI
// code page, as dovavure.exe stores them (stored_name, disk_name).
// Windows has no calls relative to a directory handle, so each directory of
// an extraction is opened as it is entered, refused when it is a symbolic
// link or junction, and held open so that it cannot be replaced by one.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cctype>
#include <cstring>

#include "karv/karv_files.h"
#include "platform/temporary_win32.h"
#include "platform/windows_error.h"

namespace karv {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string reason(DWORD code) { return dovavure::windows_reason(code); }

bool fail(std::string* error) {
  *error = reason(GetLastError());
  return false;
}

HANDLE to_handle(out_file file) { return reinterpret_cast<HANDLE>(file); }

// `text`, in the code page `from`, in UTF-16.
std::wstring wide(const std::string& text, UINT from = CP_UTF8) {
  if (text.empty()) return std::wstring();
  const int length =
      MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) {
    MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), &out[0], length);
  }
  return out;
}

// `text` in the code page `to`; false when a character has no byte there
// (without a look-alike in its place: CP_ACP would give 'a' for U+0105).
bool narrow(const std::wstring& text, UINT to, std::string* out) {
  out->clear();
  if (text.empty()) return true;
  const DWORD flags = to == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL defaulted = FALSE;
  BOOL* used_default = to == CP_UTF8 ? nullptr : &defaulted;
  const int length = WideCharToMultiByte(to, flags, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, used_default);
  if (length <= 0) return false;
  out->resize(static_cast<std::size_t>(length));
  WideCharToMultiByte(to, flags, text.data(), static_cast<int>(text.size()), &(*out)[0], length,
                      nullptr, used_default);
  return !defaulted;
}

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
  const std::string path = parent.path + kDiskSeparator + name;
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
  static unsigned long counter = 0;
  const unsigned long pid = GetCurrentProcessId();
  for (int tries = 0; tries < 1000; ++tries) {
    char name[64];
    std::snprintf(name, sizeof name, ".karv-%lu-%lu", pid, counter++);
    const std::wstring path = wide(dir.path + kDiskSeparator + name);
    if (!dovavure::fits_temporary_record(path)) {
      *error = reason(ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
    dovavure::temporary_lock lock;
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
      *error = reason(code);
      return false;
    }
    dovavure::arm_temporary(path);
    *file = reinterpret_cast<out_file>(handle);
    *temp_name = name;
    return true;
  }
  *error = reason(ERROR_FILE_EXISTS);
  return false;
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
  const std::wstring temp_path = wide(dir.path + kDiskSeparator + temp_name);
  const std::wstring final_path = wide(dir.path + kDiskSeparator + name);
  if (!CloseHandle(to_handle(file))) {
    const DWORD code = GetLastError();
    discard_file(dir, -1, temp_name);
    *error = reason(code);
    return false;
  }
  dovavure::temporary_lock lock;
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
  dovavure::disarm_temporary();
  return true;
}

void discard_file(const out_dir& dir, out_file file, const std::string& temp_name) {
  if (file != -1) CloseHandle(to_handle(file));
  dovavure::temporary_lock lock;
  DeleteFileW(wide(dir.path + kDiskSeparator + temp_name).c_str());
  dovavure::disarm_temporary();
}

bool output_exists(const out_dir& dir, const std::string& name) {
  return GetFileAttributesW(wide(dir.path + kDiskSeparator + name).c_str()) !=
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

std::string disk_name(const std::string& stored) {
  std::string out;
  narrow(wide(stored, CP_ACP), CP_UTF8, &out);
  return out;
}

std::vector<std::string> utf8_arguments(int argc, wchar_t** argv) {
  std::vector<std::string> out(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) narrow(argv[i], CP_UTF8, &out[static_cast<std::size_t>(i)]);
  return out;
}

void set_binary(std::FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

void prepare_process() { dovavure::install_cleanup_handler(); }

}  // namespace karv
