// What karv needs from the operating system beyond reading archives:
// creating the directories and files of an extraction without following the
// links it finds there. One implementation per platform, chosen by the
// build. (verify walks a tree through the platform layer, as dovavure does.)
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

// A directory of an extraction: an open descriptor where the system can
// create files relative to one, else only its path.
struct out_dir {
  std::intptr_t handle = -1;
  std::string path;  // for messages, and the way to it where there is no handle
};

// Opens `path`, the directory to extract into, creating it when it is
// missing (its parent must exist). Links in `path` itself are followed: the
// user chose it.
bool open_output_root(const std::string& path, out_dir* dir, std::string* error);

// Opens the directory `name` inside `parent`, creating it when it is missing.
// Fails when `name` is a symbolic link (or a junction), whatever it leads to,
// or not a directory.
bool open_output_subdir(const out_dir& parent, const std::string& name, out_dir* child,
                        std::string* error);

void close_output_dir(out_dir* dir);

// A file being written: a descriptor or a HANDLE.
using out_file = std::intptr_t;

// Creates an empty temporary file in `dir`, with the permissions a new file
// gets, for commit_file or discard_file. Where the system can, the file has
// no name until it is committed (`temp_name` empty), so that not even
// SIGKILL leaves it behind; where it cannot, the file has a temporary name,
// which a process ended by a signal that it can catch deletes on its way out.
bool create_temporary(const out_dir& dir, out_file* file, std::string* temp_name,
                      std::string* error);
bool write_file(out_file file, const void* data, std::size_t count, std::string* error);
// Puts the temporary file in place as `name` in `dir` and closes it. With
// `replace`, a file or a link already there is replaced in one step (never
// what a link leads to); without it, whatever is there is kept, the new
// file is dropped and `*kept` is set. On failure the temporary file is
// deleted.
bool commit_file(const out_dir& dir, out_file file, const std::string& temp_name,
                 const std::string& name, bool replace, bool* kept, std::string* error);
void discard_file(const out_dir& dir, out_file file, const std::string& temp_name);

// Whether anything (a file, a directory, a link, dangling or not) is named
// `name` in `dir`.
bool output_exists(const out_dir& dir, const std::string& name);

// False, with the reason, when the platform cannot hold a file or directory
// named `component` (Windows device names such as CON or aux.txt, say).
bool platform_accepts_component(const std::string& component, std::string* reason);

// The on-disk name of the stored path component `stored`: on Windows,
// where dovavure.exe stores names in the ANSI code page and karv's paths are
// UTF-8, converted; elsewhere the same bytes.
std::string disk_name(const std::string& stored);

#ifdef _WIN32
// The command line, given by Windows in UTF-16, in UTF-8.
std::vector<std::string> utf8_arguments(int argc, wchar_t** argv);
#endif

// Puts a standard stream in binary mode, where the platform has a text mode.
void set_binary(std::FILE* stream);

// Readies the process: an interrupted extraction deletes its temporary file.
void prepare_process();

}  // namespace karv

#endif  // DOVAVURE_KARV_KARV_FILES_H_
