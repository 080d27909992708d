// Writing KARV archives from C++: files given one by one, from memory, from
// a file or from a directory, in any order, become the archive that
// dovavure would write of a directory holding them, byte for byte.
//
//   karv::writer out;
//   std::string error;
//   if (!out.create("assets.karv", &error) ||
//       !out.add("maps/level1.dat", level_bytes, &error) ||
//       !out.add_directory("textures", "build/textures", &error) ||
//       !out.commit(&error)) { /* report error */ }
//
// Nothing appears at the path before commit, which puts the whole archive
// there in one step; a writer destroyed (or discarded) without a commit
// leaves nothing behind. The rules for names, duplicates and limits are
// those of karv_writer_create and its kin in karv.h; a call that fails
// changes nothing, and the writer goes on. The kind of failure is
// karv_last_error_code(), on the same thread, for the class's own refusals
// too: a call before create, or a name or path with a NUL inside, is
// KARV_ERR_ARGUMENT (karv_last_error() then gives the C interface's words
// for it, such as "no writer: it is NULL", where `error` gives the class's).
//
// Like the readers (karv_reader.h), the class is written inline over the C
// interface: the library's ABI is the C one alone.
#ifndef KARV_WRITER_H_
#define KARV_WRITER_H_

#include <karv.h>
#include <karv_reader.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace karv {

class writer {
 public:
  writer() = default;
  ~writer() { discard(); }
  writer(writer&& other) noexcept : w_(std::exchange(other.w_, nullptr)) {}
  writer& operator=(writer&& other) noexcept {
    if (this != &other) {
      discard();
      w_ = std::exchange(other.w_, nullptr);
    }
    return *this;
  }
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  // Readies an archive at `path` (UTF-8); a writer that holds one discards
  // it first. A path with a NUL inside, as a name with one, is refused
  // (KARV_ERR_ARGUMENT), not cut there.
  bool create(const std::string& path, std::string* error) {
    discard();
    w_ = karv_writer_create(detail::whole_path(path));
    return w_ != nullptr || detail::failed_path(path, error);
  }

  // Adds the file `name` ('/' or '\' between components) holding `size`
  // bytes at `data`, or `bytes`.
  bool add(std::string_view name, const void* data, std::size_t size, std::string* error) {
    if (!ready(error)) return false;
    const std::string n(name);
    if (n.size() != std::strlen(n.c_str())) return refused(name, error);
    return karv_writer_add(w_, n.c_str(), data, size) == 0 || failed(error);
  }
  bool add(std::string_view name, std::string_view bytes, std::string* error) {
    return add(name, bytes.data(), bytes.size(), error);
  }

  // Adds the file `name` with the bytes of the file at `path`, copied as
  // dovavure copies a file.
  bool add_file(std::string_view name, const std::string& path, std::string* error) {
    if (!ready(error)) return false;
    const std::string n(name);
    if (n.size() != std::strlen(n.c_str())) return refused(name, error);
    return karv_writer_add_file(w_, n.c_str(), detail::whole_path(path)) == 0 ||
           detail::failed_path(path, error);
  }

  // Adds every file below the directory `path` as dovavure would archive
  // it, each name behind `prefix` ("" for none): all or none. `problems`
  // receives every problem found.
  bool add_directory(std::string_view prefix, const std::string& path, std::string* error,
                     std::vector<std::string>* problems = nullptr) {
    if (!ready(error)) return false;
    const std::string p(prefix);
    if (p.size() != std::strlen(p.c_str())) return refused(prefix, error);
    return karv_writer_add_directory(w_, p.c_str(), detail::whole_path(path)) == 0 ||
           detail::failed_path(path, error, problems);
  }

  // Writes the archive and puts it in place; the writer holds nothing after
  // it, whether it succeeds or not.
  bool commit(std::string* error) {
    if (!ready(error)) return false;
    return karv_writer_commit(std::exchange(w_, nullptr)) == 0 || failed(error);
  }

  // Forgets everything given; nothing is left behind.
  void discard() { karv_writer_discard(std::exchange(w_, nullptr)); }

  bool is_open() const { return w_ != nullptr; }

 private:
  static bool failed(std::string* error, std::vector<std::string>* problems = nullptr) {
    return detail::failed(error, problems);
  }
  // No archive created: the C interface refuses a NULL writer.
  bool ready(std::string* error) const {
    if (w_ != nullptr) return true;
    return detail::refused(error, "no archive is being written: create one first",
                           [] { karv_writer_add(nullptr, "", nullptr, 0); });
  }
  // A name with a NUL inside it, which no archive holds: the C interface
  // refuses a name that is none, which makes the thread's last failure
  // KARV_ERR_ARGUMENT.
  bool refused(std::string_view, std::string* error) const {
    return detail::refused(error, "a name cannot hold a NUL byte",
                           [this] { karv_writer_add(w_, nullptr, nullptr, 0); });
  }

  karv_writer* w_ = nullptr;
};

}  // namespace karv

#endif  // KARV_WRITER_H_
