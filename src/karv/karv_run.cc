#include "karv/karv_run.h"

#include <karv_reader.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "archive/archive_format.h"
#include "karv/karv_files.h"
#include "karv/karv_mount.h"
#include "read/archive_file.h"
#include "scan/walker.h"
#include "util/diagnostic.h"

namespace karv {

namespace {

// The project's version, from the build (CMakeLists.txt).
const char kVersion[] = "karv (dovavure) " DOVAVURE_VERSION;

const char kHelp[] =
    "Usage: karv COMMAND ARCHIVE [ARGUMENT...]\n"
    "Reads KARV archives, as dovavure writes them.\n"
    "\n"
    "Commands:\n"
    "  list [-l|-1] ARCHIVE           every file: its size and name, in table order,\n"
    "                                 then the count and total size; -l (--long) adds\n"
    "                                 each file's hash and offset, -1 prints names only\n"
    "  find ARCHIVE NAME              the entry of NAME: hash, offset, size, name\n"
    "  cat ARCHIVE NAME               the bytes of NAME on standard output\n"
    "  extract [-v] [-k] ARCHIVE DIR [NAME...]\n"
    "                                 every file, or those NAMEs select, written below\n"
    "                                 DIR; -v (--verbose) names each file written, then\n"
    "                                 the count; -k (--keep) keeps files that exist\n"
    "  verify ARCHIVE [DIR]           checks the archive's structure; with DIR, also\n"
    "                                 that it holds exactly DIR's files, byte for byte\n"
    "  mount [-f] MOUNTPOINT ARCHIVE...\n"
    "                                 the ARCHIVEs as one read-only file system, the\n"
    "                                 first-listed serving a name that several hold;\n"
    "                                 in the background unless -f (--foreground);\n"
    "                                 fusermount3 -u MOUNTPOINT ends it (Linux)\n"
    "\n"
    "ARCHIVE '-' reads the archive from standard input. Names are found as the\n"
    "archive's hash finds them: ASCII capitals and small letters alike, '/' or '\\'\n"
    "between components. A NAME of extract is a file, a directory (all below it)\n"
    "or a pattern, where '*' and '?' match any characters, separators included;\n"
    "a NAME that selects nothing is an error, and then nothing is extracted.\n"
    "extract replaces files that exist, each in one step, refuses names that\n"
    "would reach outside DIR, and follows no symbolic link inside DIR. Put --\n"
    "before names that begin with '-'.\n"
    "\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n"
    "Exit status: 0 when all went well, 1 after any failure, 2 for a command line\n"
    "that is not understood.\n";

// Data moves through one buffer of this size.
constexpr std::size_t kBufferSize = 1 << 20;

// Stops a directory cache from holding too many descriptors at once.
constexpr std::size_t kMaxOpenDirectories = 256;

// Messages on `err`, each "karv: " and one line. Standard output is flushed
// first, so the two streams stay in order on one terminal or file.
class console {
 public:
  console(std::FILE* out, std::FILE* err) : out(out), err_(err) {}

#if defined(__MINGW_PRINTF_FORMAT)
  __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)))
#elif defined(__GNUC__)
  __attribute__((format(printf, 2, 3)))
#endif
  void
  complain(const char* format, ...) {
    va_list args;
    va_start(args, format);
    dovavure::vprint_diagnostic(out, err_, "karv", format, args);
    va_end(args);
  }

  // Reports a command line that is not understood; returns exit status 2.
  int usage(const std::string& what) {
    complain("%s", what.c_str());
    std::fputs("Try 'karv --help' for more information.\n", err_);
    return 2;
  }

  // Flushes `out` and reports a failure to write it; returns `status`, or 1
  // when the output could not be written.
  int finish(int status) {
    if (std::fflush(out) != 0 || std::ferror(out)) {
      complain("cannot write to standard output: %s", std::strerror(errno));
      return 1;
    }
    return status;
  }

  std::FILE* out;

 private:
  std::FILE* err_;
};

std::string shown(std::string_view name) { return printable_name(name); }

// The archive's name in messages: "-" is standard input.
std::string archive_label(const std::string& path) { return path == "-" ? "standard input" : path; }

// Opens the archive at `path`, or, for "-", the archive read whole from
// standard input into `memory`, which must outlive the reader. Fails as
// reader::open_file does, the messages beginning with the archive's label.
bool open_archive(reader* archive, const std::string& path, std::vector<char>* memory,
                  std::string* error, std::vector<std::string>* problems = nullptr) {
  if (path != "-") return archive->open_file(path, error, problems);
  const std::string label = archive_label(path) + ": ";
  set_binary(stdin);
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
    if (got == 0) break;
  }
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

void print_long(std::FILE* out, const entry& e) {
  std::fprintf(out, "%08X %10u %10u  %s\n", static_cast<unsigned>(e.hash),
               static_cast<unsigned>(e.offset), static_cast<unsigned>(e.size),
               shown(e.name).c_str());
}

enum class list_format { sizes, long_format, names_only };

int list(console& io, const std::string& path, list_format format) {
  reader archive;
  std::vector<char> memory;
  std::string error;
  if (!open_archive(&archive, path, &memory, &error)) {
    io.complain("%s", error.c_str());
    return 1;
  }
  if (format == list_format::names_only) {
    // For scripts: one name a line, nothing else.
    for (std::size_t i = 0; i < archive.entry_count(); ++i) {
      std::fprintf(io.out, "%s\n", shown(archive.entry_at(i).name).c_str());
    }
    return io.finish(0);
  }
  const bool long_format = format == list_format::long_format;
  if (long_format) std::fprintf(io.out, "%-8s %10s %10s  %s\n", "hash", "offset", "size", "name");
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    const entry e = archive.entry_at(i);
    total += e.size;
    if (long_format) {
      print_long(io.out, e);
    } else {
      std::fprintf(io.out, "%10u  %s\n", static_cast<unsigned>(e.size), shown(e.name).c_str());
    }
  }
  std::fprintf(io.out, "%zu %s, %llu bytes\n", archive.entry_count(),
               archive.entry_count() == 1 ? "file" : "files",
               static_cast<unsigned long long>(total));
  return io.finish(0);
}

// Opens the archive at `path` and finds `name` in it; reports and returns
// false when either fails.
bool open_and_find(console& io, reader* archive, std::vector<char>* memory, const std::string& path,
                   const std::string& name, std::size_t* index) {
  std::string error;
  if (!open_archive(archive, path, memory, &error)) {
    io.complain("%s", error.c_str());
    return false;
  }
  *index = archive->find(name);
  if (*index == reader::npos) {
    io.complain("%s: no file named %s", archive_label(path).c_str(), shown(name).c_str());
    return false;
  }
  return true;
}

int find(console& io, const std::string& path, const std::string& name) {
  reader archive;
  std::vector<char> memory;
  std::size_t index = 0;
  if (!open_and_find(io, &archive, &memory, path, name, &index)) return 1;
  const entry found = archive.entry_at(index);
  print_long(io.out, found);
  // Names equal but for case share a hash: tell of those a lookup cannot reach.
  for (std::size_t i = index + 1; i < archive.entry_count(); ++i) {
    const entry other = archive.entry_at(i);
    if (other.hash != found.hash) break;
    if (names_equal_folded(other.name, found.name)) {
      io.complain(
          "warning: %s also holds %s, which differs from %s only in case; lookups by name "
          "find only the first",
          archive_label(path).c_str(), shown(other.name).c_str(), shown(found.name).c_str());
    }
  }
  return io.finish(0);
}

int cat(console& io, const std::string& path, const std::string& name) {
  reader archive;
  std::vector<char> memory;
  std::size_t index = 0;
  if (!open_and_find(io, &archive, &memory, path, name, &index)) return 1;
  set_binary(io.out);
  std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  const std::uint32_t size = archive.entry_at(index).size;
  std::string error;
  for (std::uint64_t position = 0; position < size;) {
    std::size_t got = 0;
    if (!archive.read(index, position, buffer.get(), kBufferSize, &got, &error)) {
      io.complain("%s", error.c_str());
      return 1;
    }
    if (std::fwrite(buffer.get(), 1, got, io.out) != got) break;  // reported by finish
    position += got;
  }
  return io.finish(0);
}

// The directories of one extraction, opened once each, by their stored
// prefix ("maps\\level1").
class directory_cache {
 public:
  explicit directory_cache(const out_dir& root) : root_(root) {}
  ~directory_cache() { clear(); }

  // The directory that holds a file with these components (all but the
  // last), created where missing. False, with the path and reason, when it
  // cannot be opened.
  bool open(const std::vector<std::string>& components, const out_dir** dir, std::string* error) {
    const out_dir* current = &root_;
    std::string key;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
      if (i > 0) key += '\\';
      key += components[i];
      const auto found = dirs_.find(key);
      if (found != dirs_.end()) {
        current = &found->second;
        continue;
      }
      out_dir child;
      if (!open_output_subdir(*current, components[i], &child, error)) {
        *error = shown(current->path + kDiskSeparator + components[i]) + ": " + *error;
        return false;
      }
      if (dirs_.size() >= kMaxOpenDirectories) {
        // Start again with this one: its parent may be among those closed.
        clear();
      }
      current = &dirs_.emplace(key, child).first->second;
    }
    *dir = current;
    return true;
  }

 private:
  void clear() {
    for (auto& d : dirs_) close_output_dir(&d.second);
    dirs_.clear();
  }

  const out_dir& root_;
  std::map<std::string, out_dir> dirs_;
};

// Writes the entry at `index` to `name` in `dir` through a temporary file;
// without `replace`, keeps a file that is there and sets `*kept`.
bool extract_one(const reader& archive, std::size_t index, const out_dir& dir,
                 const std::string& name, bool replace, bool* kept, char* buffer,
                 std::string* error) {
  out_file file = -1;
  std::string temp_name;
  if (!create_temporary(dir, &file, &temp_name, error)) return false;
  const std::uint32_t size = archive.entry_at(index).size;
  for (std::uint64_t position = 0; position < size;) {
    std::size_t got = 0;
    if (!archive.read(index, position, buffer, kBufferSize, &got, error) ||
        !write_file(file, buffer, got, error)) {
      discard_file(dir, file, temp_name);
      return false;
    }
    position += got;
  }
  return commit_file(dir, file, temp_name, name, replace, kept, error);
}

// A name as the archive's lookups see it: ASCII capitals folded, '/' taken
// for the separator '\\'.
char folded(char c) {
  if (c == '/') return '\\';
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `name` matches `pattern`, both folded, where '*' matches any run
// of characters and '?' any one, separators included.
bool pattern_matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::string_view::npos;  // the last '*' seen
  std::size_t star_n = 0;                     // where in `name` it took over
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || folded(pattern[p]) == folded(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Adds to `chosen` the entries that `selection` names: a pattern (it holds
// '*' or '?') selects the names it matches; any other selection, the file
// that a lookup of that name finds (one of names equal but for case, as
// for cat) and every file below the directory of that name.
void select_entries(const reader& archive, std::string_view selection,
                    std::vector<std::size_t>* chosen) {
  const bool pattern = selection.find_first_of("*?") != std::string_view::npos;
  if (!pattern) {
    const std::size_t found = archive.find(selection);
    if (found != reader::npos) chosen->push_back(found);
  }
  std::string directory;
  for (const char c : selection) directory += folded(c);
  while (!directory.empty() && directory.back() == '\\') directory.pop_back();
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    const std::string_view name = archive.entry_at(i).name;
    bool selected = false;
    if (pattern) {
      selected = pattern_matches(selection, name);
    } else if (name.size() >= directory.size()) {
      std::size_t k = 0;
      while (k < directory.size() && folded(name[k]) == directory[k]) ++k;
      selected = k == directory.size() && !directory.empty() && name.size() > k && name[k] == '\\';
    }
    if (selected) chosen->push_back(i);
  }
}

struct extract_options {
  bool verbose = false;  // name each file written, then the count
  bool keep = false;     // keep files that exist
};

int extract(console& io, const std::string& path, const std::string& directory,
            const std::vector<std::string>& names, const extract_options& options) {
  reader archive;
  std::vector<char> memory;
  std::string error;
  if (!open_archive(&archive, path, &memory, &error)) {
    io.complain("%s", error.c_str());
    return 1;
  }
  std::vector<std::size_t> chosen;
  if (names.empty()) {
    for (std::size_t i = 0; i < archive.entry_count(); ++i) chosen.push_back(i);
  } else {
    bool missing = false;
    for (const std::string& name : names) {
      const std::size_t before = chosen.size();
      select_entries(archive, name, &chosen);
      if (chosen.size() == before) {
        const bool pattern = name.find_first_of("*?") != std::string::npos;
        io.complain("%s: %s %s", archive_label(path).c_str(),
                    pattern ? "no file matches" : "no file named", shown(name).c_str());
        missing = true;
      }
    }
    if (missing) return 1;  // before anything is created
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  }
  // In the order of the data: the archive is read from start to end.
  std::stable_sort(chosen.begin(), chosen.end(), [&](std::size_t a, std::size_t b) {
    return archive.entry_at(a).offset < archive.entry_at(b).offset;
  });
  out_dir root;
  if (!open_output_root(directory, &root, &error)) {
    io.complain("cannot extract into %s: %s", directory.c_str(), error.c_str());
    return 1;
  }
  int status = 0;
  std::size_t written = 0;
  std::size_t kept_count = 0;
  std::uint64_t bytes = 0;
  std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  {
    directory_cache dirs(root);
    std::vector<std::string> components;
    for (const std::size_t index : chosen) {
      const entry e = archive.entry_at(index);
      const std::string name(e.name);
      const out_dir* dir = nullptr;
      bool kept = false;
      if (!extraction_path(name, &components, &error)) {
        io.complain("refusing to extract %s: %s", shown(name).c_str(), error.c_str());
        status = 1;
        continue;
      }
      for (std::string& component : components) component = disk_name(component);
      if (!dirs.open(components, &dir, &error)) {
        io.complain("cannot extract %s: %s", shown(name).c_str(), error.c_str());
        status = 1;
        continue;
      }
      // The path holds stored names: escaped like them.
      const std::string target = shown(dir->path) + kDiskSeparator + shown(components.back());
      if (options.keep && output_exists(*dir, components.back())) {
        kept = true;
      } else if (!extract_one(archive, index, *dir, components.back(), !options.keep, &kept,
                              buffer.get(), &error)) {
        io.complain("cannot extract %s to %s: %s", shown(name).c_str(), target.c_str(),
                    error.c_str());
        status = 1;
        continue;
      }
      if (kept) {
        io.complain("kept %s, which exists", target.c_str());
        ++kept_count;
        continue;
      }
      ++written;
      bytes += e.size;
      if (options.verbose) std::fprintf(io.out, "%s\n", shown(name).c_str());
    }
  }
  close_output_dir(&root);
  if (options.verbose) {
    std::fprintf(io.out, "%zu %s, %llu bytes written into %s", written,
                 written == 1 ? "file" : "files", static_cast<unsigned long long>(bytes),
                 shown(directory).c_str());
    if (kept_count > 0) std::fprintf(io.out, "; %zu kept", kept_count);
    std::fputc('\n', io.out);
  }
  return io.finish(status);
}

// The regular files of a tree as dovavure names them: by their path below
// the root, components joined by backslashes, leaving out every name that
// begins with a dot and all below it, and the archive itself where it lies
// in the tree; following links to directories, skipping a directory that
// leads back to one being walked, and within dovavure's bounds on the walk.
class tree_walk {
 public:
  // `archive`: the archive's own identity, or null; `archive_path`: its
  // path, or empty where it has none (standard input).
  tree_walk(console& io, const dir_node* archive, const std::string& archive_path)
      : io_(io), archive_(archive), archive_path_(archive_path) {}

  void walk(const std::string& path, const std::string& prefix) {
    if (ancestors_.size() >= static_cast<std::size_t>(dovavure::kMaxWalkDepth)) {
      io_.complain("cannot list %s: a walk goes at most %d directories deep", shown(path).c_str(),
                   dovavure::kMaxWalkDepth);
      ++problems;
      return;
    }
    if (++entered_ > dovavure::kMaxWalkedDirectories) {
      io_.complain("cannot list %s and later directories: a walk enters at most %d directories",
                   shown(path).c_str(), dovavure::kMaxWalkedDirectories);
      stopped_ = true;
      ++problems;
      return;
    }
    std::vector<dir_node> items;
    dir_node self;
    std::string error;
    if (!list_directory(path, &items, &self, &error)) {
      io_.complain("cannot list %s: %s", shown(path).c_str(), error.c_str());
      ++problems;
      return;
    }
    std::sort(items.begin(), items.end(),
              [](const dir_node& a, const dir_node& b) { return a.stored < b.stored; });
    ancestors_.push_back(self);
    for (const dir_node& item : items) {
      if (stopped_) break;
      if (item.name.empty() || item.name[0] == '.') continue;
      const std::string child = path + kDiskSeparator + item.name;
      const bool archivable = item.kind == node_kind::regular || item.kind == node_kind::directory;
      if (archivable && item.stored.find('\\') != std::string::npos) {
        io_.complain("%s: its name holds a backslash, so no KARV archive can hold it",
                     shown(child).c_str());
        ++problems;
        continue;
      }
      if (item.kind == node_kind::regular && archive_ != nullptr &&
          item.device == archive_->device && item.index == archive_->index &&
          (archive_path_.empty() || is_archive_entry(child, archive_path_))) {
        continue;  // dovavure does not archive the archive it writes, nor links to it
      }
      switch (item.kind) {
        case node_kind::regular:
          files[prefix + item.stored] = child;
          break;
        case node_kind::directory:
          if (std::none_of(ancestors_.begin(), ancestors_.end(), [&](const dir_node& a) {
                return a.device == item.device && a.index == item.index;
              })) {
            walk(child, prefix + item.stored + '\\');
          }
          break;
        case node_kind::other:
          break;
        case node_kind::unreadable:
          io_.complain("cannot read %s: %s", shown(child).c_str(), item.error.c_str());
          ++problems;
          break;
      }
    }
    ancestors_.pop_back();
  }

  std::map<std::string, std::string> files;  // name in the archive -> path
  int problems = 0;

 private:
  console& io_;
  const dir_node* archive_;
  const std::string archive_path_;
  std::vector<dir_node> ancestors_;
  int entered_ = 0;
  bool stopped_ = false;  // the bound on directories is reached
};

// Compares the entry at `index` with the file at `path`; reports a
// difference and returns false.
bool same_file(console& io, const reader& archive, std::size_t index, const std::string& path,
               char* archive_buffer, char* file_buffer) {
  const entry e = archive.entry_at(index);
  detail::archive_file file = -1;
  std::int64_t length = 0;
  std::string error;
  if (!detail::open_archive_file(path, &file, &length, &error)) {
    io.complain("cannot open %s: %s", shown(path).c_str(), error.c_str());
    return false;
  }
  bool same = true;
  if (length != e.size) {
    io.complain("%s differs: %s has %lld bytes, the archive %u", shown(e.name).c_str(),
                shown(path).c_str(), static_cast<long long>(length), static_cast<unsigned>(e.size));
    same = false;
  }
  for (std::uint64_t position = 0; same && position < e.size;) {
    std::size_t from_archive = 0;
    std::size_t from_file = 0;
    if (!archive.read(index, position, archive_buffer, kBufferSize, &from_archive, &error)) {
      io.complain("%s", error.c_str());
      same = false;
    } else if (!detail::read_archive_file(file, static_cast<std::int64_t>(position), file_buffer,
                                          from_archive, &from_file, &error)) {
      io.complain("cannot read %s: %s", shown(path).c_str(), error.c_str());
      same = false;
    } else if (from_file != from_archive ||
               std::memcmp(archive_buffer, file_buffer, from_archive) != 0) {
      std::size_t at = 0;
      while (at < from_file && archive_buffer[at] == file_buffer[at]) ++at;
      io.complain("%s differs: %s has other bytes from byte %llu on", shown(e.name).c_str(),
                  shown(path).c_str(), static_cast<unsigned long long>(position + at));
      same = false;
    }
    position += from_archive;
  }
  detail::close_archive_file(file);
  return same;
}

int verify(console& io, const std::string& arg, const std::string* directory) {
  reader archive;
  std::vector<char> memory;
  std::string error;
  std::vector<std::string> problems;
  if (!open_archive(&archive, arg, &memory, &error, &problems)) {
    for (const std::string& p : problems) io.complain("%s", p.c_str());
    return 1;
  }
  const std::string label = archive_label(arg);
  const char* const path = label.c_str();
  if (directory == nullptr) {
    // The format holds no checksum of the data: say what was checked.
    std::fprintf(io.out,
                 "%s: %zu %s, well formed in structure (the format holds no checksum of the "
                 "data)\n",
                 path, archive.entry_count(), archive.entry_count() == 1 ? "file" : "files");
    return io.finish(0);
  }

  dir_node self;
  std::string ignored;
  const bool from_input = arg == "-";
  const bool known =
      from_input ? describe_standard_input(&self) : describe_path(arg, &self, &ignored);
  // An archive read from standard input has no path: its identity alone
  // tells it, hard links included.
  tree_walk tree(io, known ? &self : nullptr, from_input ? std::string() : arg);
  tree.walk(*directory, std::string());
  int differences = tree.problems;
  std::unique_ptr<char[]> archive_buffer(new char[kBufferSize]);
  std::unique_ptr<char[]> file_buffer(new char[kBufferSize]);
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    const entry e = archive.entry_at(i);
    const auto found = tree.files.find(std::string(e.name));
    if (found == tree.files.end()) {
      io.complain("%s is in %s but not in %s", shown(e.name).c_str(), path, directory->c_str());
      ++differences;
      continue;
    }
    if (!same_file(io, archive, i, found->second, archive_buffer.get(), file_buffer.get())) {
      ++differences;
    }
    tree.files.erase(found);
  }
  for (const auto& left : tree.files) {
    io.complain("%s is in %s but not in %s", shown(left.first).c_str(), directory->c_str(), path);
    ++differences;
  }
  if (differences > 0) {
    io.complain("%s does not match %s: %d %s", path, directory->c_str(), differences,
                differences == 1 ? "difference" : "differences");
    return io.finish(1);
  }
  std::fprintf(io.out, "%s: %zu %s, well formed, the same as %s\n", path, archive.entry_count(),
               archive.entry_count() == 1 ? "file" : "files", directory->c_str());
  return io.finish(0);
}

}  // namespace

bool extraction_path(std::string_view name, std::vector<std::string>* components,
                     std::string* reason) {
  components->clear();
  if (name.empty()) {
    *reason = "the name is empty";
    return false;
  }
  if (name.front() == '\\') {
    *reason = "it begins with a separator";
    return false;
  }
  if (name.find('/') != std::string_view::npos) {
    // Not a separator in the archive, but one on every system.
    *reason = "it holds a '/'";
    return false;
  }
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    *reason = "it begins with a drive letter";
    return false;
  }
  if (name.find(':') != std::string_view::npos) {
    *reason = "it holds a colon";
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(name.find('\\', start), name.size());
    const std::string component(name.substr(start, end - start));
    if (component.empty()) {
      *reason = "it has an empty component";
      return false;
    }
    if (component == "." || component == "..") {
      *reason = "it has a '" + component + "' component";
      return false;
    }
    std::string why;
    if (!platform_accepts_component(component, &why)) {
      *reason = "component " + printable_name(component) + ": " + why;
      return false;
    }
    components->push_back(component);
    if (end == name.size()) break;
    start = end + 1;
  }
  return true;
}

int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  console io(out, err);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return io.usage("no command given");
  const std::string command = args[0];
  if (command == "--help" || command == "-h") {
    std::fputs(kHelp, out);
    return io.finish(0);
  }
  if (command == "--version") {
    std::fprintf(out, "%s\n", kVersion);
    return io.finish(0);
  }
  if (command == "mount")
    return mount(std::vector<std::string>(args.begin() + 1, args.end()), out, err);

  list_format format = list_format::sizes;
  extract_options extracting;
  std::vector<std::string> operands;
  bool options_done = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (command == "list" && (arg == "-l" || arg == "--long")) {
      format = list_format::long_format;
    } else if (command == "list" && arg == "-1") {
      format = list_format::names_only;
    } else if (command == "extract" && (arg == "-v" || arg == "--verbose")) {
      extracting.verbose = true;
    } else if (command == "extract" && (arg == "-k" || arg == "--keep")) {
      extracting.keep = true;
    } else {
      return io.usage("unknown option " + arg + " for " + command);
    }
  }

  const std::size_t n = operands.size();
  if (command == "list") {
    if (n != 1) return io.usage("list takes one archive");
    return list(io, operands[0], format);
  }
  if (command == "find" || command == "cat") {
    if (n != 2) return io.usage(command + " takes an archive and a name");
    return command == "find" ? find(io, operands[0], operands[1])
                             : cat(io, operands[0], operands[1]);
  }
  if (command == "extract") {
    if (n < 2) return io.usage("extract takes an archive, a directory and any names");
    return extract(io, operands[0], operands[1],
                   std::vector<std::string>(operands.begin() + 2, operands.end()), extracting);
  }
  if (command == "verify") {
    if (n != 1 && n != 2) return io.usage("verify takes an archive and perhaps a directory");
    return verify(io, operands[0], n == 2 ? &operands[1] : nullptr);
  }
  return io.usage("unknown command " + command);
}

}  // namespace karv
