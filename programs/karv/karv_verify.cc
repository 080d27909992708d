// karv verify: the archive's structure, and its files against a tree that
// dovavure's own walk goes through.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "format/archive_format.h"
#include "karv/karv_commands.h"
#include "walk/source_directories.h"
#include "walk/walker.h"

namespace karv {

namespace {

using dovavure::file_handle;
using dovavure::source_directories;

// A regular file of the tree, as the walk found it.
struct tree_file {
  std::uint32_t directory;  // in the walk's source_directories
  std::string path;         // on disk, for messages
};

// Takes the tree's files as dovavure would archive them. Warnings are not
// differences: dovavure archives the tree with them. An archive read from
// standard input has no entry for the walk to leave out, only an identity:
// every file that is that file is left out, hard links included.
class verify_visitor : public dovavure::walk_visitor {
 public:
  verify_visitor(console& io, dovavure::file_system& fs, source_directories& directories,
                 const dovavure::node_id* input)
      : io_(io), fs_(fs), directories_(directories), input_(input) {}

  bool file(const dovavure::walked_file& f) override {
    if (input_ == nullptr || !is_input(f)) files[f.name] = tree_file{f.directory, f.path};
    return true;
  }
  void warning(const std::string&) override {}
  void problem(const std::string& message) override {
    io_.complain("%s", message.c_str());
    ++problems;
  }

  std::map<std::string, tree_file> files;  // by name in the archive
  int problems = 0;

 private:
  bool is_input(const dovavure::walked_file& f) {
    dovavure::source_file opened;
    dovavure::system_error error;
    if (!directories_.open_file(f.directory, dovavure::last_component(f.name.c_str()), &opened,
                                &error)) {
      return false;  // reported when it is compared
    }
    dovavure::node_id id;
    const bool same = fs_.identify(opened.handle, &id, &error) && id == *input_;
    fs_.close_file(opened.handle);
    return same;
  }

  console& io_;
  dovavure::file_system& fs_;
  source_directories& directories_;
  const dovavure::node_id* input_;
};

// Compares the entry at `index` with the tree's file `f`; reports a
// difference and returns false.
bool same_file(console& io, dovavure::file_system& fs, source_directories& directories,
               const core::reader& archive, std::size_t index, const tree_file& f,
               char* archive_buffer, char* file_buffer) {
  const core::entry e = archive.entry_at(index);
  const std::string name(e.name);
  dovavure::source_file opened;
  std::string error;
  dovavure::system_error not_opened;
  if (!directories.open_file(f.directory, dovavure::last_component(name.c_str()), &opened,
                             &not_opened)) {
    io.complain("cannot open %s: %s", shown(f.path).c_str(), not_opened.text.c_str());
    return false;
  }
  bool same = true;
  if (opened.version.size != e.size) {
    io.complain("%s differs: %s has %lld bytes, the archive %u", shown(e.name).c_str(),
                shown(f.path).c_str(), static_cast<long long>(opened.version.size),
                static_cast<unsigned>(e.size));
    same = false;
  }
  // Part by part, the file's bytes beside the entry's; the last read also
  // asks for the byte past the file's length: a file that holds more than
  // its length says, as generated files do, is not the entry (dovavure
  // refuses to archive it).
  dovavure::batch_file part;
  part.file = opened;
  part.buffer = reinterpret_cast<unsigned char*>(file_buffer);
  part.room = kBufferSize;
  for (std::uint64_t position = 0; same;) {
    std::size_t from_archive = 0;
    if (!archive.read(index, position, archive_buffer, kBufferSize, &from_archive, &error)) {
      io.complain("%s", error.c_str());
      same = false;
      break;
    }
    dovavure::read_part(fs, part, static_cast<std::int64_t>(position), from_archive);
    if (!part.read_ok) {
      io.complain("cannot read %s: %s", shown(f.path).c_str(), part.error.text.c_str());
      same = false;
    } else if (part.got != from_archive ||
               std::memcmp(archive_buffer, file_buffer, from_archive) != 0) {
      std::size_t at = 0;
      while (at < part.got && archive_buffer[at] == file_buffer[at]) ++at;
      io.complain("%s differs: %s has other bytes from byte %llu on", shown(e.name).c_str(),
                  shown(f.path).c_str(), static_cast<unsigned long long>(position + at));
      same = false;
    } else if (part.more) {
      io.complain("%s differs: %s holds more than its %lld bytes", shown(e.name).c_str(),
                  shown(f.path).c_str(), static_cast<long long>(opened.version.size));
      same = false;
    }
    position += from_archive;
    if (position >= e.size) break;
  }
  fs.close_file(opened.handle);
  return same;
}

// Reports each name of the archive that is a file and also a directory of
// other files (x and x\y), which no tree holds and no extraction can make;
// their number. Names equal only once case is folded (a file `a` beside a
// directory `A`) are a tree's, on a file system that tells them apart.
int file_directory_clashes(console& io, const core::reader& archive, const char* label) {
  std::unordered_set<std::string_view> names;
  names.reserve(archive.entry_count());
  for (std::size_t i = 0; i < archive.entry_count(); ++i) names.insert(archive.entry_at(i).name);
  std::map<std::string_view, std::string_view> clashes;  // each with a name below it
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    const std::string_view name = archive.entry_at(i).name;
    for (std::size_t at = name.find(dovavure::kNameSeparator); at != std::string_view::npos;
         at = name.find(dovavure::kNameSeparator, at + 1)) {
      if (names.count(name.substr(0, at)) != 0) clashes.emplace(name.substr(0, at), name);
    }
  }
  for (const auto& clash : clashes) {
    io.complain("%s: %s is a file, and also the directory of %s", label, shown(clash.first).c_str(),
                shown(clash.second).c_str());
  }
  return static_cast<int>(clashes.size());
}

}  // namespace

int compare_with_tree(console& io, const core::reader& archive, const std::string& label,
                      const std::string& directory, dovavure::file_system& fs,
                      const dovavure::excluded_entry* excluded, const dovavure::node_id* input,
                      bool* whole) {
  if (whole != nullptr) *whole = true;
  source_directories directories(fs);
  verify_visitor tree(io, fs, directories, input);
  if (!dovavure::walk_tree(directories, directory, excluded, tree)) {
    // The files of the archive that the walk did not reach may be in the
    // tree all the same: no file is called missing.
    io.complain("cannot compare %s with %s: the tree cannot be walked whole", label.c_str(),
                directory.c_str());
    if (whole != nullptr) *whole = false;
    return tree.problems + 1;
  }
  int differences = tree.problems;
  std::unique_ptr<char[]> archive_buffer(new char[kBufferSize]);
  std::unique_ptr<char[]> file_buffer(new char[kBufferSize]);
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    const core::entry e = archive.entry_at(i);
    const auto found = tree.files.find(std::string(e.name));
    if (found == tree.files.end()) {
      io.complain("%s is in %s but not in %s", shown(e.name).c_str(), label.c_str(),
                  directory.c_str());
      ++differences;
      continue;
    }
    if (!same_file(io, fs, directories, archive, i, found->second, archive_buffer.get(),
                   file_buffer.get())) {
      ++differences;
    }
    tree.files.erase(found);
  }
  for (const auto& left : tree.files) {
    io.complain("%s is in %s but not in %s", shown(left.first).c_str(), directory.c_str(),
                label.c_str());
    ++differences;
  }
  return differences;
}

int verify(console& io, const std::string& arg, const std::string* directory) {
  core::reader archive;
  std::vector<char> memory;
  std::string error;
  std::vector<std::string> problems;
  if (!open_archive(&archive, arg, &memory, &error, &problems)) {
    for (const std::string& p : problems) io.complain("%s", p.c_str());
    return 1;
  }
  const std::string label = archive_label(arg);
  const char* const path = label.c_str();
  const int clashes = file_directory_clashes(io, archive, path);
  if (clashes > 0) {
    io.complain("%s is not well formed: %d %s both a file and a directory", path, clashes,
                clashes == 1 ? "name is" : "names are");
    return io.finish(1);
  }
  if (directory == nullptr) {
    // The format holds no checksum of the data: say what was checked.
    std::fprintf(io.out,
                 "%s: %zu %s, well formed in structure (the format holds no checksum of the "
                 "data)\n",
                 path, archive.entry_count(), archive.entry_count() == 1 ? "file" : "files");
    return io.finish(0);
  }

  // The archive is left out of the tree as dovavure leaves it out: its
  // directory entry, and the links that lead to it.
  dovavure::file_system& fs = dovavure::utf8_path_file_system();
  dovavure::archive_target target;
  dovavure::excluded_entry entry;
  const dovavure::excluded_entry* excluded = nullptr;
  dovavure::node_id input_id;
  const dovavure::node_id* input = nullptr;
  if (arg == "-") {
    dovavure::system_error unknown;
    if (fs.identify(dovavure::standard_input(), &input_id, &unknown)) input = &input_id;
  } else if (dovavure::system_error located;
             fs.locate_archive(arg, &target, &located) && target.has_directory) {
    entry = dovavure::excluded_entry{target.directory, target.name};
    excluded = &entry;
  }
  bool whole = true;
  const int differences =
      compare_with_tree(io, archive, label, *directory, fs, excluded, input, &whole);
  if (!whole) return io.finish(1);
  if (differences > 0) {
    io.complain("%s does not match %s: %d %s", path, directory->c_str(), differences,
                differences == 1 ? "difference" : "differences");
    return io.finish(1);
  }
  std::fprintf(io.out, "%s: %zu %s, well formed, the same as %s\n", path, archive.entry_count(),
               archive.entry_count() == 1 ? "file" : "files", directory->c_str());
  return io.finish(0);
}

}  // namespace karv
