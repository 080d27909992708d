// Reading KARV archives: open one, from a file or from bytes in memory, find
// a file in it by name, walk its entries and get a file's bytes.
//
//   karv::reader archive;
//   std::string error;
//   if (!archive.open_file("assets.karv", &error)) { /* report error */ }
//   const std::size_t i = archive.find("maps/level1.dat");
//   std::string bytes;
//   if (i == karv::reader::npos || !archive.read_all(i, &bytes, &error)) { ... }
//
// An archive is checked whole when it is opened, before anything in it is
// served: a reader that opened successfully holds a well-formed table whose
// files all lie inside the archive. Nothing is read from an archive that
// fails a check, and no size or count taken from it is trusted before it is
// checked against the archive's length.
//
// Functions that can fail return false and fill `error` with one line that
// says where and why, such as "assets.karv: entry 3 (maps\a.dat): reserved
// word is 0x00000001, expected 0". Every `error` and `problems` may be null,
// for a caller that wants only the answer. The kind of failure, for a
// program to act on, is karv_last_error_code() (karv.h), on the same thread.
//
// Paths are UTF-8 on every platform; on Windows they are opened through the
// system's wide-character calls, so that any name the file system holds
// opens.
//
// Threads: once open, a reader may be used by several threads at once
// through its const members (entry_count, entry_at, find, view, read,
// read_many, read_all), which change nothing in it. open_file, open_memory, close,
// moving and destroying it must not run at the same time as any other call
// on the same reader. Distinct readers are independent.
//
// The classes here are written inline over the C interface (karv.h): a
// program's binary holds them, and the library's ABI is the C one alone, so
// a program built against one 1.x library runs with any later one.
#ifndef KARV_READER_H_
#define KARV_READER_H_

#include <karv.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace karv {

// One file of an archive, as its table entry describes it.
struct entry {
  std::uint32_t hash = 0;    // the name's hash; see name_hash
  std::uint32_t size = 0;    // the file's length in bytes
  std::uint32_t offset = 0;  // where its bytes start, from the start of the archive
  // The name as stored: the path below the archived directory, components
  // joined by backslashes, letter case kept. Points into the reader, and is
  // valid until it is closed or opens another archive.
  std::string_view name;
};

// One read of read_many (karv.h's karv_request): up to `count` bytes of
// the entry `index` from `position` into `buffer`; the call sets `got` and
// `error`.
using request = karv_request;

namespace detail {

// The calling thread's last failure, for a wrapper that failed.
inline bool failed(std::string* error, std::vector<std::string>* problems = nullptr) {
  if (error != nullptr) *error = karv_last_error();
  if (problems != nullptr) {
    const std::size_t n = karv_last_problem_count();
    for (std::size_t i = 0; i < n; ++i) problems->emplace_back(karv_last_problem(i));
  }
  return false;
}

// `path` as a C string for the C interface; null, which the C call refuses
// (KARV_ERR_ARGUMENT), when a NUL inside it would cut it short.
inline const char* whole_path(const std::string& path) {
  return path.find('\0') == std::string::npos ? path.c_str() : nullptr;
}

// The calling thread's last failure, after a call that was given `path`:
// one with a NUL inside is said to be the reason.
inline bool failed_path(const std::string& path, std::string* error,
                        std::vector<std::string>* problems = nullptr) {
  if (whole_path(path) != nullptr) return failed(error, problems);
  static const char kWhy[] = "a path cannot hold a NUL byte";
  if (error != nullptr) *error = kWhy;
  if (problems != nullptr) problems->emplace_back(kWhy);
  return false;
}

// A refusal that a wrapper makes itself, before any call of the C interface
// would: `why` goes to `error` (and `problems`), and `refuse` makes a C
// call that the C interface refuses with KARV_ERR_ARGUMENT, so that
// karv_last_error_code() tells the kind of this failure, not of an earlier
// one. karv_last_error() then holds the C interface's own words for that
// call ("no writer: it is NULL"); `error` holds the wrapper's.
template <typename Refuse>
bool refused(std::string* error, const char* why, Refuse refuse,
             std::vector<std::string>* problems = nullptr) {
  refuse();
  if (error != nullptr) *error = why;
  if (problems != nullptr) problems->emplace_back(why);
  return false;
}

// The calling thread's last failure, after a call that was given the name
// `name`: one with a NUL inside, which the wrapper passed as null and the C
// call refused (KARV_ERR_ARGUMENT), is said to be the reason.
inline bool failed_name(std::string_view name, std::string* error,
                        std::vector<std::string>* problems = nullptr) {
  if (name.find('\0') == std::string_view::npos) return failed(error, problems);
  static const char kWhy[] = "a name cannot hold a NUL byte";
  if (error != nullptr) *error = kWhy;
  if (problems != nullptr) problems->emplace_back(kWhy);
  return false;
}

// Calls `f` with `name` as a NUL-terminated string; names longer than a
// stored name can be go through the heap. A name with a NUL inside is no
// name: `f` gets null.
template <typename F>
auto with_c_string(std::string_view name, F f) {
  if (name.find('\0') != std::string_view::npos) return f(nullptr);
  char small[512];
  if (name.size() < sizeof small) {
    std::memcpy(small, name.data(), name.size());
    small[name.size()] = '\0';
    return f(static_cast<const char*>(small));
  }
  const std::string copy(name);
  return f(copy.c_str());
}

}  // namespace detail

class reader {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  reader() = default;
  ~reader() { close(); }
  // A reader can be moved (returned from a function, kept in a vector): the
  // archive, its open file and the entries' names go with it, and the reader
  // moved from is closed. It cannot be copied.
  reader(reader&& other) noexcept : archive_(std::exchange(other.archive_, nullptr)) {}
  reader& operator=(reader&& other) noexcept {
    if (this != &other) {
      close();
      archive_ = std::exchange(other.archive_, nullptr);
    }
    return *this;
  }
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  // Opens and checks the archive at `path`. Reads its header and table into
  // memory (at most 50,000 entries of 272 bytes); file data is read from the
  // file on demand, so the archive stays open until close. Every check that
  // fails is added to `problems` when it is given, each naming the entry and
  // the field; `error` receives the first. Error messages begin with `path`.
  // A path with a NUL inside is refused (KARV_ERR_ARGUMENT), not cut there.
  bool open_file(const std::string& path, std::string* error,
                 std::vector<std::string>* problems = nullptr) {
    close();
    archive_ = karv_open_file(detail::whole_path(path));
    return archive_ != nullptr || detail::failed_path(path, error, problems);
  }

  // Opens and checks an archive held in memory. The bytes are not copied:
  // they must stay in place, unchanged, until close. Messages begin with the
  // entry or field, without a file name.
  bool open_memory(const void* data, std::size_t length, std::string* error,
                   std::vector<std::string>* problems = nullptr) {
    close();
    archive_ = karv_open_memory(data, length);
    return archive_ != nullptr || detail::failed(error, problems);
  }

  // Opens and checks the archive that `io` reads through the program's own
  // calls (see karv_io in karv.h, which says when its close is called).
  bool open_io(const karv_io& io, std::string* error,
               std::vector<std::string>* problems = nullptr) {
    close();
    archive_ = karv_open_io(&io);
    return archive_ != nullptr || detail::failed(error, problems);
  }

  // Forgets the archive; an archive that failed to open is closed already.
  void close() {
    karv_close(archive_);
    archive_ = nullptr;
  }

  bool is_open() const { return archive_ != nullptr; }

  // The entries, in table order (ascending hash); index < entry_count().
  std::size_t entry_count() const { return archive_ != nullptr ? karv_entry_count(archive_) : 0; }
  entry entry_at(std::size_t index) const {
    entry e;
    if (index >= entry_count()) return e;
    e.hash = karv_entry_hash(archive_, index);
    e.size = karv_entry_size(archive_, index);
    e.offset = karv_entry_offset(archive_, index);
    e.name = karv_entry_name(archive_, index);
    return e;
  }

  // The index of the entry named `name`, or npos. A '/' in `name` is taken
  // as the backslash that separates components in the archive. Names are
  // compared with the ASCII capitals folded, as the hash folds them: "A.TXT"
  // finds a.txt. An archive of a tree that held names equal but for case
  // (README and readme) has an entry for each; find returns the first of
  // them in table order, and, for archives written by dovavure, that is the
  // one that comes first byte by byte (README). Takes O(log n) steps, plus
  // one per entry of the same hash.
  std::size_t find(std::string_view name) const {
    if (archive_ == nullptr) return npos;
    return detail::with_c_string(name, [this](const char* key) {
      if (key == nullptr) return npos;
      const std::size_t i = karv_find(archive_, key);
      return i == KARV_NOT_FOUND ? npos : i;
    });
  }

  // The bytes of the entry at `index` as a view, for archives opened with
  // open_memory; false, with the view left empty, for one opened from a file.
  bool view(std::size_t index, std::string_view* bytes) const {
    *bytes = std::string_view();
    if (index >= entry_count()) return false;
    const void* data = nullptr;
    std::size_t size = 0;
    if (karv_view(archive_, index, &data, &size) != 0) return false;
    *bytes = std::string_view(static_cast<const char*>(data), size);
    return true;
  }

  // Reads up to `count` bytes of the entry at `index`, starting `position`
  // bytes into its data, into `buffer`, and sets `*got` to how many it
  // read (`got` may be null): fewer than `count` only at the end of the
  // entry's data. Fails when the file cannot be read or has become shorter
  // since it was opened.
  bool read(std::size_t index, std::uint64_t position, void* buffer, std::size_t count,
            std::size_t* got, std::string* error) const {
    return karv_read(archive_, index, position, buffer, count, got) == 0 || detail::failed(error);
  }

  // Reads every request as `read` reads one, in the order of their bytes in
  // the archive and in batches where the system has them (see
  // karv_read_many): each request's `got` and `error` (KARV_OK or a
  // karv_error_code) are set, every request is attempted, and it fails when
  // any request did, with the first failed request's message.
  //
  //   std::vector<karv::request> batch(names.size());
  //   for (...) batch[k] = {archive.find(names[k]), 0, slot(k), slot_size, 0, 0};
  //   if (!archive.read_many(&batch, &error)) ... each batch[k].error ...
  bool read_many(request* requests, std::size_t count, std::string* error) const {
    return karv_read_many(archive_, requests, count) == 0 || detail::failed(error);
  }
  bool read_many(std::vector<request>* requests, std::string* error) const {
    return read_many(requests->data(), requests->size(), error);
  }

  // The whole of the entry's data.
  bool read_all(std::size_t index, std::string* bytes, std::string* error) const {
    bytes->clear();
    if (index >= entry_count()) {
      // The reader's own message for a bad index.
      return read(index, 0, nullptr, 0, nullptr, error);
    }
    bytes->resize(karv_entry_size(archive_, index));
    if (!read(index, 0, &(*bytes)[0], bytes->size(), nullptr, error)) {
      bytes->clear();
      return false;
    }
    return true;
  }

  // The C reader, for calls that this class does not wrap; null when closed.
  const karv_reader* handle() const { return archive_; }

 private:
  karv_reader* archive_ = nullptr;
};

// The hash of `name` as the archive's table holds it: the CRC-32 register
// (reflected polynomial 0xEDB88320), preset to 0 and not complemented, run
// over the name with the ASCII capitals A to Z folded to small letters. The
// hash of a name with a NUL inside is that of its bytes before the NUL.
inline std::uint32_t name_hash(std::string_view name) {
  return karv_name_hash(std::string(name.substr(0, name.find('\0'))).c_str());
}

}  // namespace karv

#endif  // KARV_READER_H_
