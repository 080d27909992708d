// What karv needs from the operating system beyond reading archives and
// writing extractions (src/platform): listing a tree to compare with an
// archive. One implementation per platform, chosen by the build.
//
// Functions that can fail return false and fill `error` with the reason,
// such as "Permission denied"; the caller names the path.
#ifndef DOVAVURE_KARV_KARV_FILES_H_
#define DOVAVURE_KARV_KARV_FILES_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace karv {

// Paths are UTF-8 on every platform.
//
// Joins the components of on-disk paths.
#ifdef _WIN32
constexpr char kDiskSeparator = '\\';
#else
constexpr char kDiskSeparator = '/';
#endif

enum class node_kind { regular, directory, other, unreadable };

// An entry of a listed directory, links followed.
struct dir_node {
  std::string name;    // as the path to it takes it
  std::string stored;  // as an archive of the tree stores it (see disk_name)
  node_kind kind = node_kind::unreadable;
  std::uint64_t device = 0;  // with `index`, tells directories apart
  std::uint64_t index = 0;
  std::string error;  // why it is unreadable
};

// Lists directory `path` without "." and "..", and identifies the directory
// itself in `self` (device and index).
bool list_directory(const std::string& path, std::vector<dir_node>* items, dir_node* self,
                    std::string* error);

// Describes the file or directory at `path`, links followed: its kind and
// its identity (device and index).
bool describe_path(const std::string& path, dir_node* node, std::string* error);
// The same of standard input, where the platform tells it; false where it
// does not.
bool describe_standard_input(dir_node* node);

// The on-disk name of the stored path component `stored`: on Windows,
// where dovavure.exe stores names in the ANSI code page and karv's paths are
// UTF-8, converted; elsewhere the same bytes.
std::string disk_name(const std::string& stored);

// Whether `path`, a file that is the archive at `archive` (the same device
// and index), is the archive's own directory entry or a symbolic link that
// leads to it, link after link, rather than a hard link of it: dovavure
// leaves out the one and archives the other. True where the platform does
// not tell entries apart.
bool is_archive_entry(const std::string& path, const std::string& archive);

}  // namespace karv

#endif  // DOVAVURE_KARV_KARV_FILES_H_
