/*
 * Opens an archive for the karv commands, either from a file or, when the path is "-", by reading
 * the whole of standard input into the caller's `memory` and opening the reader over those bytes.
 * Every error from standard input is prefixed with "standard input: ", and so is each collected
 * problem. The console overload reports the error through complain and collects no problems.
 */
#include "karv/karv_console.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "archive/archive_format.h"
#include "platform/output_tree.h"
#include "util/diagnostic.h"

namespace karv {

std::string shown(std::string_view name) { return dovavure::printable_name(name); }

// "-" names standard input; any other path is shown as it is.
std::string archive_label(const std::string& path) { return path == "-" ? "standard input" : path; }

bool open_archive(core::reader* archive, const std::string& path, std::vector<char>* memory,
                  std::string* error, std::vector<std::string>* problems) {
  if (path != "-") return archive->open_file(path, error, problems);
  const std::string label = archive_label(path) + ": ";
  dovavure::set_binary(stdin);
  std::size_t length = 0;
  for (;;) {
    // One byte past the largest archive is enough to know it is too long.
    const std::size_t room = static_cast<std::size_t>(dovavure::kMaxArchiveSize) + 1 - length;
    if (room == 0) break;
    try {
      memory->resize(length + std::min<std::size_t>(room, kBufferSize));
    } catch (const std::bad_alloc&) {
      // A 32-bit process may not find room for the largest archives.
      *error = label + "not enough memory to hold the archive";
      if (problems != nullptr) problems->push_back(*error);
      return false;
    }
    const std::size_t got = std::fread(memory->data() + length, 1, memory->size() - length, stdin);
    length += got;
    // A read of zero means end of input or an error; ferror below tells the two apart.
    if (got == 0) break;
  }
  // Drops the unused tail of the last growth, so size() is exactly the bytes read.
  memory->resize(length);
  if (std::ferror(stdin)) {
    *error = label + "cannot read: " + std::strerror(errno);
    if (problems != nullptr) problems->push_back(*error);
    return false;
  }
  if (!dovavure::archive_can_hold(0, static_cast<std::int64_t>(length))) {
    *error = label + "longer than a KARV archive can be (" +
             std::to_string(dovavure::kMaxArchiveSize) + " bytes)";
    if (problems != nullptr) problems->push_back(*error);
    return false;
  }
  if (archive->open_memory(memory->data(), memory->size(), error, problems)) return true;
  *error = label + *error;
  if (problems != nullptr) {
    for (std::string& p : *problems) p = label + p;
  }
  return false;
}

bool open_archive(console& io, core::reader* archive, const std::string& path,
                  std::vector<char>* memory) {
  std::string error;
  if (open_archive(archive, path, memory, &error)) return true;
  io.complain("%s", error.c_str());
  return false;
}

}  // namespace karv
