// The little that dovavure needs from the operating system: directory
// listings, reading source files and writing the archive through a temporary
// file. One implementation per platform, chosen by the build; tests wrap it to
// inject faults.
//
// Functions that can fail return false and fill `error` with the system's
// reason, such as "No such file or directory".
#ifndef DOVAVURE_PLATFORM_FILE_SYSTEM_H_
#define DOVAVURE_PLATFORM_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dovavure {

// Joins the components of on-disk paths.
#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

enum class node_kind {
  regular,    // a regular file, possibly reached through a link
  directory,  // a directory, possibly reached through a link
  other,      // a FIFO, socket or device: never opened
  unreadable  // could not be described (a dangling link, say); see `error`
};

// What tells two directory entries apart as the same file or directory: the
// device and inode, or the volume serial number and file index.
struct node_id {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const node_id& o) const { return device == o.device && index == o.index; }
  bool operator!=(const node_id& o) const { return !(*this == o); }
};

struct node_info {
  node_kind kind = node_kind::unreadable;
  node_id id;
  std::int64_t size = 0;  // for regular files
  std::string error;      // for unreadable ones
};

struct dir_item {
  std::string name;  // the name as the platform reports it
  node_info info;    // links are followed
};

// A source file or the archive being written: a descriptor or a HANDLE.
using file_handle = std::intptr_t;

class file_system {
 public:
  virtual ~file_system() = default;

  // Describes `path`, following links. False when it does not exist.
  virtual bool describe(const std::string& path, node_info* info, std::string* error) = 0;

  // Lists the entries of directory `path`, without its entries for itself and
  // its parent, in the platform's order. `self` identifies the directory.
  virtual bool list_directory(const std::string& path, std::vector<dir_item>* items, node_id* self,
                              std::string* error) = 0;

  virtual bool open_for_reading(const std::string& path, file_handle* file, std::string* error) = 0;
  // Learns the file's length by seeking to its end, then seeks back to its start.
  virtual bool measure(file_handle file, std::int64_t* length, std::string* error) = 0;
  // Reads at most `count` bytes; `*got` is 0 only at the end of the file.
  virtual bool read(file_handle file, void* buffer, std::size_t count, std::size_t* got,
                    std::string* error) = 0;
  virtual void close_input(file_handle file) = 0;

  // Creates an empty temporary file in the directory of `final_path`, to be
  // moved there by `commit` or deleted by `discard`. An interrupted process
  // deletes it on its way out.
  virtual bool create_temporary(const std::string& final_path, file_handle* file,
                                std::string* temp_path, std::string* error) = 0;
  virtual bool write(file_handle file, const void* data, std::size_t count, std::string* error) = 0;
  virtual bool seek(file_handle file, std::int64_t position, std::string* error) = 0;
  // Closes the temporary file and puts it in place of `final_path` in one
  // step, with the permissions a newly created file would get.
  virtual bool commit(file_handle file, const std::string& temp_path, const std::string& final_path,
                      std::string* error) = 0;
  // Closes and deletes the temporary file.
  virtual void discard(file_handle file, const std::string& temp_path) = 0;
};

// The operating system's file system.
file_system& system_file_system();

// Readies the process: a closed standard output must not end the run, and
// an interrupted run must not leave its temporary file behind.
void prepare_process();

}  // namespace dovavure

#endif  // DOVAVURE_PLATFORM_FILE_SYSTEM_H_
