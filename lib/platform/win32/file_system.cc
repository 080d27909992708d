// The file system on Windows: raw HANDLEs, no C runtime streams, so that
// the archive is written in binary whatever the console does with standard
// output. Names are in the ANSI code page, as archives store them; the
// paths of the tree are held in UTF-16, so that the walk reaches a tree
// below a directory whose path the ANSI code page cannot spell, as karv's
// UTF-8 command line can.
#include "platform/file_system.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <utility>

#include "common/diagnostic.h"
#include "platform/archive_input.h"
#include "platform/win32/process.h"
#include "platform/win32/windows_error.h"

namespace dovavure {

namespace {

// Every file is opened without a sharing restriction: other programs may
// read, write, rename or delete it meanwhile.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

system_error reason(DWORD code) {
  return system_error{errno_of_windows(code), dovavure::windows_reason(code)};
}

bool fail(system_error* error) {
  *error = reason(GetLastError());
  return false;
}

HANDLE to_handle(file_handle file) { return reinterpret_cast<HANDLE>(file); }
file_handle from_handle(HANDLE handle) { return reinterpret_cast<file_handle>(handle); }

// `text` of the code page `code_page` in UTF-16; every text of the ANSI code
// page has a conversion.
std::wstring to_wide(const std::string& text, UINT code_page = CP_ACP) {
  const int length = MultiByteToWideChar(code_page, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(length > 0 ? static_cast<std::size_t>(length) : 1, L'\0');
  if (length > 0) MultiByteToWideChar(code_page, 0, text.c_str(), -1, &wide[0], length);
  wide.resize(wide.size() - 1);
  return wide;
}

// Converts `name` to the ANSI code page into *ansi, with '?' for a character
// that the code page lacks; false when there was one.
bool to_ansi(const wchar_t* name, std::string* ansi) {
  // A UTF-8 code page holds every character, and takes neither the flag nor
  // the report of a substitution.
  const bool utf8 = GetACP() == CP_UTF8;
  const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL substituted = FALSE;
  BOOL* report = utf8 ? nullptr : &substituted;
  const int length = WideCharToMultiByte(CP_ACP, flags, name, -1, nullptr, 0, nullptr, report);
  if (length <= 0) {
    *ansi = "?";
    return false;
  }
  ansi->assign(static_cast<std::size_t>(length), '\0');
  if (WideCharToMultiByte(CP_ACP, flags, name, -1, &(*ansi)[0], length, nullptr, report) !=
      length) {
    return false;
  }
  ansi->resize(ansi->size() - 1);
  return !substituted;
}

// Describes what `path` leads to, following junctions and symbolic links:
// a directory, a file on a disk, or something else (a device, a pipe).
bool describe_path(const std::wstring& path, node_info* info, system_error* error) {
  // No access rights asked: only the attributes are read. Directories open
  // only with FILE_FLAG_BACKUP_SEMANTICS.
  const HANDLE handle = CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(error);
  bool ok = true;
  node_info result;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    result.kind = node_kind::other;
  } else {
    BY_HANDLE_FILE_INFORMATION data;
    if (!GetFileInformationByHandle(handle, &data)) {
      ok = fail(error);
    } else {
      result.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? node_kind::directory
                                                                            : node_kind::regular;
      result.id.device = data.dwVolumeSerialNumber;
      result.id.index =
          (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
      result.size = static_cast<std::int64_t>(
          (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    }
  }
  CloseHandle(handle);
  if (ok) *info = result;
  return ok;
}

// Everything of `path` up to and including its last separator, or its drive
// ("C:" of "C:out.karv"); empty for a bare name.
std::string directory_prefix(const std::string& path) {
  const std::size_t separator = path.find_last_of("\\/");
  if (separator != std::string::npos) return path.substr(0, separator + 1);
  if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
  return std::string();
}

struct win32_directory : directory {
  explicit win32_directory(std::wstring path) : path(std::move(path)) {}
  // As the caller gave it, or joined from its parent's: the Win32 calls take
  // paths, so a held directory is its path.
  const std::wstring path;
};

// The path of `name`, in the ANSI code page, in `dir`.
std::wstring path_in(const directory& dir, const std::string& name) {
  return static_cast<const win32_directory&>(dir).path + L'\\' + to_wide(name);
}

std::int64_t join(DWORD high, DWORD low) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

// The length, times and attributes of an open file: two queries of the
// file alone. GetFileInformationByHandle would also ask for the volume's
// serial number, which costs more than the rest of the file's copy (under
// wine, a round trip to the mount manager each time), and a source file's
// identity is never needed.
bool read_version(HANDLE handle, file_version* version, DWORD* attributes) {
  FILE_BASIC_INFO basic;
  LARGE_INTEGER size;
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileSizeEx(handle, &size)) {
    return false;
  }
  version->size = size.QuadPart;
  version->modified = basic.LastWriteTime.QuadPart;
  version->changed = basic.ChangeTime.QuadPart;
  *attributes = basic.FileAttributes;
  return true;
}

OVERLAPPED at_offset(std::int64_t offset) {
  OVERLAPPED where;
  std::memset(&where, 0, sizeof where);
  where.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  where.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return where;
}

// Deletes the closed temporary file and its record.
void remove_temporary(const std::string& temp_path) {
  temporary_lock lock;
  DeleteFileA(temp_path.c_str());
  disarm_temporary();
}

class win32_file_system : public file_system {
 public:
  // `path_code_page`: that of the paths that the program gives.
  explicit win32_file_system(UINT path_code_page) : path_code_page_(path_code_page) {}

  bool locate_archive(const std::string& path, archive_target* target,
                      system_error* /*error*/) override {
    // The file a path names, links and junctions followed, is what writing
    // it opens; MoveFileExA then replaces the entry at the path itself.
    *target = archive_target();
    target->path = path;
    system_error reason_ignored;
    const std::wstring wide_path = to_wide(path, path_code_page_);
    target->exists = describe_path(wide_path, &target->info, &reason_ignored);
    std::string dir = directory_prefix(path);
    if (dir.empty() || dir.back() == ':') dir += '.';
    node_info holder;
    if (describe_path(to_wide(dir, path_code_page_), &holder, &reason_ignored) &&
        holder.kind == node_kind::directory) {
      target->has_directory = true;
      target->directory = holder.id;
    }
    // The entry's name as listings show it: names are compared without
    // regard to case here, listings give them as they were created.
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileW(wide_path.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE || !to_ansi(found.cFileName, &target->name)) {
      target->name = path.substr(directory_prefix(path).size());
    }
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
    return true;
  }

  bool open_directory(const directory* parent, const std::string& name, directory_ptr* dir,
                      node_id* id, system_error* error) override {
    std::wstring path = parent != nullptr ? path_in(*parent, name) : to_wide(name, path_code_page_);
    node_info info;
    if (!describe_path(path, &info, error)) return false;
    if (info.kind != node_kind::directory) {
      *error = reason(ERROR_DIRECTORY);
      return false;
    }
    *id = info.id;
    dir->reset(new win32_directory(std::move(path)));
    return true;
  }

  bool list_directory(const directory& dir, std::vector<dir_item>* items,
                      system_error* error) override {
    items->clear();
    // The listing is read in UTF-16 and each name converted here without
    // best fit: FindFirstFileA would show a character that the ANSI code
    // page lacks as a look-alike (a for ą), the name of another file.
    const std::wstring pattern = path_in(dir, "*.*");
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileW(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
      // No entry at all: the root of a drive lists neither "." nor "..".
      if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;
      return fail(error);
    }
    bool ok = true;
    do {
      const wchar_t* name = found.cFileName;  // the long name, never the 8.3 alias
      if (std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0) continue;
      dir_item item;
      if (!to_ansi(name, &item.name)) {
        // Nothing can open the file by a name in the ANSI code page.
        item.info.kind = node_kind::unreadable;
        item.info.error =
            system_error{0, "its name holds characters that the ANSI code page cannot represent"};
      } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A link or a junction: the listing describes it, not what it leads to.
        if (!describe_path(path_in(dir, item.name), &item.info, &item.info.error)) {
          item.info.kind = node_kind::unreadable;  // a link whose target is gone, say
        }
      } else {
        // Everything else, from the listing itself: a directory's identity
        // comes when it is opened, a file's length again when it is opened.
        item.info.kind = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                             ? node_kind::directory
                             : node_kind::regular;
        item.info.size = join(found.nFileSizeHigh, found.nFileSizeLow);
      }
      items->push_back(std::move(item));
    } while (FindNextFileW(find, &found));
    if (GetLastError() != ERROR_NO_MORE_FILES) ok = fail(error);
    FindClose(find);
    return ok;
  }

  bool open_file(const directory& dir, const char* name, source_file* file,
                 system_error* error) override {
    const HANDLE handle = CreateFileW(path_in(dir, name).c_str(), GENERIC_READ, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fail(error);
    DWORD attributes = 0;
    if (GetFileType(handle) != FILE_TYPE_DISK ||
        !read_version(handle, &file->version, &attributes) ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      CloseHandle(handle);
      *error = system_error{0, "not a regular file"};
      return false;
    }
    file->handle = from_handle(handle);
    return true;
  }

  bool read_at(file_handle file, std::int64_t offset, void* buffer, std::size_t count,
               std::size_t* got, system_error* error) override {
    // Not read_once_at, which the reader library shares between threads:
    // a source file is read by one thread, and the position and the read
    // are two calls.
    DWORD n = 0;
    const DWORD ask = count > MAXDWORD ? MAXDWORD : static_cast<DWORD>(count);
    // The position is set, then read from: a read given its offset in an
    // OVERLAPPED also reports its end to the handle's completion port, if
    // any, which under wine is a round trip to its server for every read
    // (a run over 5,000 files took 1.11 of the Windows floor that way,
    // 0.92-0.96 this way).
    LARGE_INTEGER position;
    position.QuadPart = offset;
    if (!SetFilePointerEx(to_handle(file), position, nullptr, FILE_BEGIN)) return fail(error);
    if (!ReadFile(to_handle(file), buffer, ask, &n, nullptr)) {
      // Reading at or past the end is the end of the file, not an error.
      if (GetLastError() != ERROR_HANDLE_EOF) return fail(error);
      n = 0;
    }
    *got = n;
    return true;
  }

  bool version_of(file_handle file, file_version* version, system_error* error) override {
    DWORD attributes = 0;
    if (!read_version(to_handle(file), version, &attributes)) return fail(error);
    return true;
  }

  void close_file(file_handle file) override { CloseHandle(to_handle(file)); }

  bool identify(file_handle file, node_id* id, system_error* error) override {
    BY_HANDLE_FILE_INFORMATION data;
    if (!GetFileInformationByHandle(to_handle(file), &data)) return fail(error);
    id->device = data.dwVolumeSerialNumber;
    id->index = (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
    return true;
  }

  bool create_temporary(const archive_target& target, output_file* file,
                        system_error* error) override {
    const std::string prefix = directory_prefix(target.path);
    std::string name;
    DWORD code = 0;
    const HANDLE handle = create_temporary_file(to_wide(prefix), "dovavure", &name, &code);
    if (handle == INVALID_HANDLE_VALUE) {
      *error = reason(code);
      return false;
    }
    file->handle = from_handle(handle);
    file->temp_path = prefix + name;
    return true;
  }

  bool write_at(const output_file& file, std::int64_t offset, const void* data, std::size_t count,
                system_error* error) override {
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
      const DWORD ask = count > MAXDWORD ? MAXDWORD : static_cast<DWORD>(count);
      DWORD n = 0;
      OVERLAPPED where = at_offset(offset);
      if (!WriteFile(to_handle(file.handle), p, ask, &n, &where)) return fail(error);
      if (n == 0) {
        *error = reason(ERROR_DISK_FULL);
        return false;
      }
      p += n;
      offset += n;
      count -= n;
    }
    return true;
  }

  bool commit(const output_file& file, const archive_target& target, system_error* error) override {
    if (!CloseHandle(to_handle(file.handle))) {
      const DWORD code = GetLastError();
      remove_temporary(file.temp_path);
      *error = reason(code);
      return false;
    }
    // Critical sections are recursive: remove_temporary may take the lock again.
    temporary_lock lock;
    if (!MoveFileExA(file.temp_path.c_str(), target.path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      const DWORD code = GetLastError();
      remove_temporary(file.temp_path);
      *error = reason(code);
      return false;
    }
    disarm_temporary();
    return true;
  }

  void discard(const output_file& file) override {
    CloseHandle(to_handle(file.handle));
    remove_temporary(file.temp_path);
  }

 private:
  const UINT path_code_page_;
};

}  // namespace

file_system& system_file_system() {
  static win32_file_system fs(CP_ACP);
  return fs;
}

file_system& utf8_path_file_system() {
  static win32_file_system fs(CP_UTF8);
  return fs;
}

file_handle standard_input() { return from_handle(GetStdHandle(STD_INPUT_HANDLE)); }

std::unique_ptr<file_system> make_system_file_system(bool /*unnamed_temporaries*/,
                                                     bool /*batched_io*/) {
  return std::unique_ptr<file_system>(new win32_file_system(CP_ACP));
}

}  // namespace dovavure
