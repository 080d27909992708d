// karv extract: the selection of entries, and each written whole or not at
// all below the output directory.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "common/diagnostic.h"
#include "format/archive_format.h"
#include "karv/karv_commands.h"
#include "karv/karv_files.h"
#include "karv/karv_progress.h"
#include "karv/karv_run.h"
#include "platform/file_system.h"
#include "platform/output_tree.h"

namespace karv {

using dovavure::out_dir;
using dovavure::out_file;

namespace {

// The directories of one extraction, opened once each, by their stored
// prefix ("maps\\level1").
class directory_cache {
 public:
  explicit directory_cache(const out_dir& root)
      : root_(root), most_(dovavure::output_directories_held()) {}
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
      // Whether the run makes this directory, rather than finding it there.
      const bool making =
          made_.count(key) == 0 && !dovavure::output_exists(*current, components[i]);
      out_dir child;
      if (!dovavure::open_output_subdir(*current, components[i], &child, error)) {
        *error = shown(current->path + dovavure::kPathSeparator + components[i]) + ": " + *error;
        return false;
      }
      if (dirs_.size() >= most_) {
        // Start again with this one: its parent may be among those closed.
        clear();
      }
      if (making) made_.insert(key);
      current = &dirs_.emplace(key, child).first->second;
    }
    *dir = current;
    return true;
  }

  // Whether this extraction made the directory that these components name,
  // all of them.
  bool made(const std::vector<std::string>& components) const {
    std::string key;
    for (std::size_t i = 0; i < components.size(); ++i) {
      if (i > 0) key += '\\';
      key += components[i];
    }
    return made_.count(key) != 0;
  }

  // Whether open() finds every directory of these components at hand,
  // opening and creating none.
  bool holds(const std::vector<std::string>& components) const {
    std::string key;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
      if (i > 0) key += '\\';
      key += components[i];
      if (dirs_.find(key) == dirs_.end()) return false;
    }
    return true;
  }

 private:
  void clear() {
    for (auto& d : dirs_) dovavure::close_output_dir(&d.second);
    dirs_.clear();
  }

  const out_dir& root_;
  const std::size_t most_;  // directories held open at once, at most
  std::map<std::string, out_dir> dirs_;
  std::set<std::string> made_;  // the keys of the directories this run created
};

// Largest run of bytes of entries left out of an extraction that a block
// reads through, rather than stopping and reading again after it.
constexpr std::uint64_t kMaxSkipped = 16 << 10;

// The bytes of the entries of an extraction, read from the archive in
// blocks: an open archive holds the entries' data one after another, so
// that a block of kBufferSize bytes serves as many small files as fit in
// it with one read, where a read for each file would cost a call each.
class entry_data {
 public:
  // `order`: the indexes of the entries to extract, in the order of their
  // data.
  entry_data(const core::reader& archive, const std::vector<std::size_t>& order)
      : archive_(archive), order_(order), buffer_(new char[kBufferSize]) {}

  // The bytes of the entry at `order[k]` in `*bytes`, from the block that
  // holds them, which is read, with the entries after it, when it is not
  // at hand. An entry too large for a block leaves `*bytes` null: the
  // caller reads it in pieces into piece_buffer().
  bool whole(std::size_t k, const char** bytes, std::string* error) {
    *bytes = nullptr;
    const core::entry e = archive_.entry_at(order_[k]);
    const std::uint64_t begin = e.offset;
    const std::uint64_t end = begin + e.size;
    if (e.size > kBufferSize) {
      held_ = false;  // the pieces go where the block was
      return true;
    }
    if (!held_ || begin < start_ || end > end_) {
      held_ = false;
      std::uint64_t last = end;
      for (std::size_t j = k + 1; j < order_.size(); ++j) {
        const core::entry next = archive_.entry_at(order_[j]);
        const std::uint64_t next_end = static_cast<std::uint64_t>(next.offset) + next.size;
        if (next.offset > last + kMaxSkipped || next_end - begin > kBufferSize) break;
        last = std::max(last, next_end);
      }
      if (!archive_.read_data(begin, buffer_.get(), static_cast<std::size_t>(last - begin),
                              error)) {
        return false;
      }
      held_ = true;
      start_ = begin;
      end_ = last;
    }
    *bytes = buffer_.get() + (begin - start_);
    return true;
  }

  // Whether whole(k) finds the entry's bytes at hand, reading nothing.
  bool holds(std::size_t k) const {
    const core::entry e = archive_.entry_at(order_[k]);
    return held_ && e.size <= kBufferSize && e.offset >= start_ &&
           static_cast<std::uint64_t>(e.offset) + e.size <= end_;
  }

  char* piece_buffer() { return buffer_.get(); }

 private:
  const core::reader& archive_;
  const std::vector<std::size_t>& order_;
  std::unique_ptr<char[]> buffer_;
  bool held_ = false;  // the buffer holds the archive's bytes start_ to end_
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
};

// Writes the entry at `index`, too large for a block, to `name` in `dir`
// through a temporary file, read in pieces into `buffer`; without
// `replace`, keeps a file that is there and sets `*kept`.
bool extract_large(const core::reader& archive, std::size_t index, char* buffer, const out_dir& dir,
                   const std::string& name, bool replace, bool* kept, std::string* error) {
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

// What became of each file of an extraction, reported in the order of the
// archive's data: the files whose bytes are at hand wait in a batch for
// the writer, and the reports of the files after the first of them wait
// with it.
class extraction_report {
 public:
  extraction_report(console& io, bool verbose) : io_(io), verbose_(verbose) {}

  void failed(std::string message) {
    reports_.push_back({std::move(message), std::string(), std::string(), 0, false, kNoJob});
  }
  void kept(const std::string& target) {
    reports_.push_back({std::string(), target, std::string(), 0, true, kNoJob});
  }
  void wrote(const std::string& name, std::uint32_t size) {
    reports_.push_back({std::string(), std::string(), name, size, false, kNoJob});
  }
  // A file for the batch, reported when the batch is written.
  void queue(const dovavure::output_job& job, const std::string& name, const std::string& target,
             std::uint32_t size) {
    reports_.push_back({std::string(), target, name, size, false, jobs_.size()});
    jobs_.push_back(job);
  }
  std::size_t queued() const { return jobs_.size(); }

  // Writes the batch, and reports every file that waits.
  void flush(dovavure::batch_output& writer, bool replace) {
    writer.write(jobs_.data(), jobs_.size(), replace);
    for (report& r : reports_) {
      if (r.job != kNoJob) {
        const dovavure::output_job& job = jobs_[r.job];
        if (!job.ok) {
          r.failure = "cannot extract " + shown(r.name) + " to " + r.target + ": " + job.error;
        }
        r.kept = job.kept;
      }
      if (!r.failure.empty()) {
        io_.complain("%s", r.failure.c_str());
        status = 1;
      } else if (r.kept) {
        io_.complain("kept %s, which exists", r.target.c_str());
        ++kept_count;
      } else {
        ++written;
        bytes += r.size;
        if (verbose_) std::fprintf(io_.out, "%s\n", shown(r.name).c_str());
      }
    }
    reports_.clear();
    jobs_.clear();
  }

  int status = 0;
  std::size_t written = 0;
  std::size_t kept_count = 0;
  std::uint64_t bytes = 0;

 private:
  static constexpr std::size_t kNoJob = static_cast<std::size_t>(-1);
  struct report {
    std::string failure;  // the message of a file that failed
    std::string target;   // its path, escaped, for messages
    std::string name;     // as stored
    std::uint32_t size;
    bool kept;
    std::size_t job;  // its place in jobs_, or kNoJob
  };

  console& io_;
  const bool verbose_;
  std::vector<report> reports_;
  std::vector<dovavure::output_job> jobs_;
};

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
void select_entries(const core::reader& archive, std::string_view selection,
                    std::vector<std::size_t>* chosen) {
  const bool pattern = selection.find_first_of("*?") != std::string_view::npos;
  if (!pattern) {
    const std::size_t found = archive.find(selection);
    if (found != core::reader::npos) chosen->push_back(found);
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
  core::reader archive;
  std::vector<char> memory;
  if (!open_archive(io, &archive, path, &memory)) return 1;
  std::string error;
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
  extraction_report report(io, options.verbose);
  const bool replace = !options.keep;
  std::uint64_t total_bytes = 0;
  for (const std::size_t i : chosen) total_bytes += archive.entry_at(i).size;
  files_progress progress(io, options.progress, "extracting", chosen.size(), total_bytes, 1.0);
  {
    directory_cache dirs(root);
    entry_data data(archive, chosen);
    dovavure::batch_output writer;
    std::vector<std::string> components;
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      const core::entry e = archive.entry_at(chosen[k]);
      progress.next(e.size);
      const std::string name(e.name);
      if (!extraction_path(name, &components, &error)) {
        report.failed("refusing to extract " + shown(name) + ": " + error);
        continue;
      }
      for (std::string& component : components) component = disk_name(component);
      // The batch is written before the block that holds its files' bytes
      // goes, and before a directory is opened: the cache may close those
      // that its files go to, and a directory created where a file of the
      // batch would go takes its name first, as it would one file at a time.
      if (report.queued() > 0 && (!dirs.holds(components) || !data.holds(k))) {
        report.flush(writer, replace);
      }
      const out_dir* dir = nullptr;
      if (!dirs.open(components, &dir, &error)) {
        report.failed("cannot extract " + shown(name) + ": " + error);
        continue;
      }
      // The path holds stored names: escaped like them.
      const std::string target =
          shown(dir->path) + dovavure::kPathSeparator + shown(components.back());
      // -k keeps what was there before the run; what the run itself made
      // stands in the way as it does without -k, and the file is written
      // as it is then.
      bool replace_this = replace;
      if (options.keep && dovavure::output_exists(*dir, components.back())) {
        if (!dirs.made(components)) {
          report.kept(target);
          continue;
        }
        replace_this = true;
      }
      const char* bytes = nullptr;
      if (!data.whole(k, &bytes, &error)) {
        report.failed("cannot extract " + shown(name) + " to " + target + ": " + error);
        continue;
      }
      if (bytes != nullptr) {
        dovavure::output_job job;
        job.dir = dir;
        job.name = components.back();
        job.data = bytes;
        job.size = e.size;
        if (replace_this != replace) report.flush(writer, replace);
        report.queue(job, name, target, e.size);
        if (replace_this != replace) report.flush(writer, replace_this);
        continue;
      }
      report.flush(writer, replace);
      bool kept = false;
      if (!extract_large(archive, chosen[k], data.piece_buffer(), *dir, components.back(),
                         replace_this, &kept, &error)) {
        report.failed("cannot extract " + shown(name) + " to " + target + ": " + error);
      } else if (kept) {
        report.kept(target);
      } else {
        report.wrote(name, e.size);
      }
    }
    report.flush(writer, replace);
  }
  progress.done();
  dovavure::close_output_dir(&root);
  if (options.verbose) {
    std::fprintf(io.out, "%zu %s, %llu bytes written into %s", report.written,
                 report.written == 1 ? "file" : "files",
                 static_cast<unsigned long long>(report.bytes), shown(directory).c_str());
    if (report.kept_count > 0) std::fprintf(io.out, "; %zu kept", report.kept_count);
    std::fputc('\n', io.out);
  }
  return io.finish(report.status);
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
      *reason = "component " + dovavure::printable_name(component) + ": " + why;
      return false;
    }
    components->push_back(component);
    if (end == name.size()) break;
    start = end + 1;
  }
  return true;
}

}  // namespace karv
