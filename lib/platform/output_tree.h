// What an extraction needs from the operating system: the directories and
// files it creates below an output directory, without following the links
// it finds there, each file written whole and put in place in one step.
// One implementation per platform, chosen by the build.
//
// Paths are UTF-8 on every platform. Functions that can fail return false
// and fill `error` with the reason, such as "Permission denied"; the caller
// names the path.
#ifndef DOVAVURE_LIB_PLATFORM_OUTPUT_TREE_H_
#define DOVAVURE_LIB_PLATFORM_OUTPUT_TREE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace dovavure {

// A directory of an extraction: an open descriptor where the system can
// create files relative to one, else only its path.
struct out_dir {
  std::intptr_t handle = -1;
  std::string path;  // for messages, and the way to it where there is no handle
  // What tells the directory from every other however it was reached (two
  // stored names equal but for case lead to one on a file system that
  // ignores case): on POSIX systems its device and inode; else empty.
  std::string identity;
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

// One file for an batch_output to write: the `size` bytes at `data`, put
// in place as `name` in `dir`.
struct output_job {
  const out_dir* dir = nullptr;
  std::string name;
  const void* data = nullptr;
  std::size_t size = 0;
  // Set by batch_output::write:
  bool ok = false;    // in place, or kept
  bool kept = false;  // without `replace`, what held the name is kept
  std::string error;  // why not, when !ok
};

// Writes many small files, each whole or not at all, as create_temporary,
// write_file and commit_file do one file at a time. On POSIX systems the
// files of a batch are written side by side by a few threads (as many as
// the machine has cores, up to four), each file made unnamed, written,
// linked into place and closed by one of them; a file that takes more (a
// name that is taken, a file system that makes no unnamed files) goes on
// one call at a time once the others are done. Elsewhere, one call at a
// time. Jobs that name one file (capitals folded, as a file system that
// ignores case folds them) go in separate batches, so that the later
// replaces, or without `replace` is kept against, the earlier, as one at a
// time.
class batch_output {
 public:
  batch_output();
  ~batch_output();
  batch_output(const batch_output&) = delete;
  batch_output& operator=(const batch_output&) = delete;

  // Writes every job and sets its outcome; `replace` as for commit_file.
  // The jobs' directories and data must stay until it returns.
  void write(output_job* jobs, std::size_t count, bool replace);

  // How many threads write a batch, the caller's included.
  std::size_t threads() const;

  struct helpers;

 private:
  std::unique_ptr<helpers> helpers_;
};

// Writes one job one call at a time: what batch_output does where it
// cannot batch.
void write_output(output_job* job, bool replace);

// Whether anything (a file, a directory, a link, dangling or not) is named
// `name` in `dir`.
bool output_exists(const out_dir& dir, const std::string& name);

// False, with the reason, when the platform cannot hold a file or directory
// named `component` (Windows device names such as CON or aux.txt, say).
bool platform_accepts_component(const std::string& component, std::string* reason);

// Puts a standard stream in binary mode, where the platform has a text mode.
void set_binary(std::FILE* stream);

// Readies a process that extracts: an interrupted extraction deletes its
// temporary file, and a write past the file size limit fails instead of
// ending the process.
void prepare_extracting_process();

// How many directories of an extraction to keep open at once, from what the
// process may hold (after prepare_extracting_process): directories visited
// in the order of the archive's data, the order of their names' hashes,
// come and go otherwise, and each comes back at the cost of opening it
// again.
std::size_t output_directories_held();

#ifdef _WIN32
// The command line, given by Windows in UTF-16, in UTF-8.
std::vector<std::string> utf8_arguments(int argc, wchar_t** argv);
#endif

}  // namespace dovavure

#endif  // DOVAVURE_LIB_PLATFORM_OUTPUT_TREE_H_
