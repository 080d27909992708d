// karv extract: the selection of entries, and each written whole or not at
// all below the output directory.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>

#include "karv/karv_commands.h"
#include "karv/karv_files.h"
#include "karv/karv_run.h"
#include "platform/file_system.h"
#include "platform/output_tree.h"
#include "util/diagnostic.h"

namespace karv {

using dovavure::out_dir;
using dovavure::out_file;

namespace {

// Stops a directory cache from holding too many descriptors at once.
constexpr std::size_t kMaxOpenDirectories = 256;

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
      if (!dovavure::open_output_subdir(*current, components[i], &child, error)) {
        *error = shown(current->path + dovavure::kPathSeparator + components[i]) + ": " + *error;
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
    for (auto& d : dirs_) dovavure::close_output_dir(&d.second);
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
  if (!dovavure::create_temporary(dir, &file, &temp_name, error)) return false;
  const std::uint32_t size = archive.entry_at(index).size;
  for (std::uint64_t position = 0; position < size;) {
    std::size_t got = 0;
    if (!archive.read(index, position, buffer, kBufferSize, &got, error) ||
        !dovavure::write_file(file, buffer, got, error)) {
      dovavure::discard_file(dir, file, temp_name);
      return false;
    }
    position += got;
  }
  return dovavure::commit_file(dir, file, temp_name, name, replace, kept, error);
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

}  // namespace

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
  if (!dovavure::open_output_root(directory, &root, &error)) {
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
      const std::string target =
          shown(dir->path) + dovavure::kPathSeparator + shown(components.back());
      if (options.keep && dovavure::output_exists(*dir, components.back())) {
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
  dovavure::close_output_dir(&root);
  if (options.verbose) {
    std::fprintf(io.out, "%zu %s, %llu bytes written into %s", written,
                 written == 1 ? "file" : "files", static_cast<unsigned long long>(bytes),
                 shown(directory).c_str());
    if (kept_count > 0) std::fprintf(io.out, "; %zu kept", kept_count);
    std::fputc('\n', io.out);
  }
  return io.finish(status);
}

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
    if (!dovavure::platform_accepts_component(component, &why)) {
      *reason = "component " + printable_name(component) + ": " + why;
      return false;
    }
    components->push_back(component);
    if (end == name.size()) break;
    start = end + 1;
  }
  return true;
}

}  // namespace karv
