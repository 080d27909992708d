// karv's listing of a tree on Windows: paths in UTF-8, converted to UTF-16
// for the wide-character Win32 calls, so that any name the file system holds
// can be reached. Names stored in archives are in the ANSI code page, as
// dovavure.exe stores them (stored_name, disk_name).
#include <windows.h>

#include <cctype>
#include <cstring>

#include "karv/karv_files.h"
#include "platform/text_win32.h"
#include "platform/windows_error.h"

namespace karv {

using dovavure::narrow;
using dovavure::wide;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string reason(DWORD code) { return dovavure::windows_reason(code); }

bool fail(std::string* error) {
  *error = reason(GetLastError());
  return false;
}

bool describe(const std::string& path, dir_node* node, std::string* error) {
  const HANDLE handle = CreateFileW(wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(error);
  bool ok = true;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    node->kind = node_kind::other;
  } else {
    BY_HANDLE_FILE_INFORMATION data;
    if (!GetFileInformationByHandle(handle, &data)) {
      ok = fail(error);
    } else {
      node->kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? node_kind::directory
                                                                           : node_kind::regular;
      node->device = data.dwVolumeSerialNumber;
      node->index = (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
    }
  }
  CloseHandle(handle);
  return ok;
}

}  // namespace

bool list_directory(const std::string& path, std::vector<dir_node>* items, dir_node* self,
                    std::string* error) {
  items->clear();
  if (!describe(path, self, error)) return false;
  if (self->kind != node_kind::directory) {
    *error = reason(ERROR_DIRECTORY);
    return false;
  }
  WIN32_FIND_DATAW found;
  const HANDLE find = FindFirstFileW(wide(path + "\\*.*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    // The root of a drive lists neither "." nor "..": it may list nothing.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;
    return fail(error);
  }
  bool ok = true;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    dir_node item;
    narrow(name, CP_UTF8, &item.name);
    if (!narrow(name, CP_ACP, &item.stored)) {
      // The ANSI code page has no byte for a character of the name, and
      // dovavure.exe refuses such a name.
      item.error = "its name holds characters that the ANSI code page cannot represent";
    } else if (!describe(path + kDiskSeparator + item.name, &item, &item.error)) {
      item.kind = node_kind::unreadable;
    }
    items->push_back(std::move(item));
  } while (FindNextFileW(find, &found));
  if (GetLastError() != ERROR_NO_MORE_FILES) ok = fail(error);
  FindClose(find);
  return ok;
}

bool describe_path(const std::string& path, dir_node* node, std::string* error) {
  return describe(path, node, error);
}

std::string disk_name(const std::string& stored) {
  std::string out;
  narrow(wide(stored, CP_ACP), CP_UTF8, &out);
  return out;
}

bool describe_standard_input(dir_node*) { return false; }

bool is_archive_entry(const std::string&, const std::string&) { return true; }

}  // namespace karv
