// karv pack: the archive of a directory, the same bytes as dovavure's,
// written through the library's writer, for scripts and build systems: quiet
// on request, a display of its progress on a terminal, and a depfile that
// names what the archive was made of.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "karv/karv_commands.h"
#include "karv/karv_progress.h"
#include "platform/output_tree.h"
#include "write/writer.h"

namespace karv {

namespace {

// Tells the user of the writer's work: dovavure's lines, or the display, or
// nothing; warnings always. Keeps the walk's paths for the depfile.
class pack_observer : public core::writer_observer {
 public:
  pack_observer(console& io, bool lines, progress_display* display)
      : io_(io), lines_(lines), display_(display) {}

  void found(const std::string& name) override {
    if (lines_) std::fprintf(io_.out, "adding file %s into KARV\n", shown(name).c_str());
  }
  void warning(const std::string& message) override {
    io_.complain("warning: %s", message.c_str());
  }
  void walked(const std::vector<std::string>& directories,
              const std::vector<std::string>& files) override {
    prerequisites.clear();
    prerequisites.insert(prerequisites.end(), directories.begin(), directories.end());
    prerequisites.insert(prerequisites.end(), files.begin(), files.end());
    if (lines_) {
      std::fprintf(io_.out, "Number of files in KARV: %zu\nWriting...\n", files.size());
    }
  }
  void reading(std::size_t index, std::size_t count, std::int64_t bytes) override {
    if (display_ != nullptr)
      display_->update("reading", index, count, static_cast<std::uint64_t>(bytes), -1);
  }
  void writing(std::size_t index, std::size_t count, const std::string& name,
               std::uint32_t size) override {
    if (lines_) std::fprintf(io_.out, "Saving %s\n", shown(name).c_str());
    if (display_ != nullptr) display_->update("writing", index, count, written_, total_bytes);
    written_ += size;
  }

  // Standard output must take every line before the archive lands, or the
  // run fails with the archive's path as it was.
  bool ready(std::string* reason) override {
    if (std::fflush(io_.out) == 0 && !std::ferror(io_.out)) return true;
    *reason = std::string("cannot write to standard output: ") + std::strerror(errno);
    output_failed = true;
    return false;
  }

  std::vector<std::string> prerequisites;  // of the last walk: directories, then files
  bool output_failed = false;              // ready() found standard output failed
  std::int64_t total_bytes = -1;           // of the files, once they are all read

 private:
  console& io_;
  const bool lines_;
  progress_display* display_;
  std::uint64_t written_ = 0;
};

// The depfile, written whole beside its place before the archive is put in
// place, and put in its own place after the archive: it never names
// what an archive that is not there was made of.
class depfile_writer {
 public:
  ~depfile_writer() {
    if (open_) dovavure::discard_file(dir_, file_, temp_name_);
    if (dir_open_) dovavure::close_output_dir(&dir_);
  }

  bool prepare(const std::string& path, const std::string& text, std::string* error) {
    path_ = path;
    name_ = path.substr(core::last_component_at(path));
    if (name_.empty()) {
      *error = "cannot write " + path + ": it names no file";
      return false;
    }
    std::string directory = core::directory_of(path);
    if (directory.empty()) directory = ".";
    std::string why;
    if (!dovavure::open_output_root(directory, &dir_, &why)) {
      *error = "cannot write " + path + ": " + why;
      return false;
    }
    dir_open_ = true;
    if (!dovavure::create_temporary(dir_, &file_, &temp_name_, &why)) {
      *error = "cannot write " + path + ": " + why;
      return false;
    }
    open_ = true;
    if (!dovavure::write_file(file_, text.data(), text.size(), &why)) {
      *error = "cannot write " + path + ": " + why;
      return false;
    }
    return true;
  }

  bool commit(std::string* error) {
    open_ = false;
    bool kept = false;
    std::string why;
    if (!dovavure::commit_file(dir_, file_, temp_name_, name_, true, &kept, &why)) {
      *error = "cannot write " + path_ + ": " + why;
      return false;
    }
    return true;
  }

 private:
  std::string path_;
  std::string name_;
  dovavure::out_dir dir_;
  bool dir_open_ = false;
  dovavure::out_file file_ = -1;
  std::string temp_name_;
  bool open_ = false;
};

}  // namespace

bool depfile_text(const std::string& target, const std::vector<std::string>& prerequisites,
                  std::string* text, std::string* error) {
  // Make and Ninja read a backslash before a space, '#' or ':' as that
  // character, and "$$" as '$'; a line end or a tab has no escape that both
  // read.
  const auto escaped = [error](const std::string& path, std::string* out) {
    for (const char c : path) {
      if (c == '\n' || c == '\r' || c == '\t') {
        *error = "cannot name " + shown(path) +
                 " in a depfile: Make and Ninja read no line end or tab in a name";
        return false;
      }
      if (c == ' ' || c == '#' || c == ':') {
        *out += '\\';
      } else if (c == '$') {
        *out += '$';
      }
      *out += c;
    }
    return true;
  };
  text->clear();
  if (!escaped(target, text)) return false;
  *text += ":";
  for (const std::string& p : prerequisites) {
    *text += " \\\n  ";
    if (!escaped(p, text)) return false;
  }
  *text += "\n";
  return true;
}

int pack(console& io, const std::string& archive, const std::string& directory,
         const pack_options& options) {
  const bool display = !options.quiet && options.terminal;
  progress_display progress(io.out);
  pack_observer observer(io, !options.quiet && !options.terminal, display ? &progress : nullptr);
  if (display) io.live = &progress;
  dovavure::file_system& fs = dovavure::utf8_path_file_system();
  core::writer out(fs);
  out.watch(&observer);
  core::failure why;
  if (!out.create(archive, &why)) {
    io.complain("%s", why.message.c_str());
    return io.finish(1);
  }
  std::vector<std::string> problems;
  if (!out.add_directory("", directory, &why, &problems)) {
    if (problems.empty()) problems.push_back(why.message);
    for (const std::string& problem : problems) io.complain("%s", problem.c_str());
    io.complain("%s not written: %zu problem%s in %s", archive.c_str(), problems.size(),
                problems.size() == 1 ? "" : "s", directory.c_str());
    return io.finish(1);
  }
  depfile_writer depfile;
  if (options.depfile != nullptr) {
    std::string text;
    std::string error;
    if (!depfile_text(archive, observer.prerequisites, &text, &error) ||
        !depfile.prepare(*options.depfile, text, &error)) {
      io.complain("%s", error.c_str());
      io.complain("%s not written", archive.c_str());
      return io.finish(1);
    }
  }
  observer.total_bytes = out.data_size();
  const std::size_t count = out.entry_count();
  if (!out.commit(&why)) {
    io.complain("%s", why.message.c_str());
    // A failed standard output is told once, in the reason.
    return observer.output_failed ? 1 : io.finish(1);
  }
  if (display) {
    progress.update("writing", count, count, static_cast<std::uint64_t>(observer.total_bytes),
                    observer.total_bytes);
    progress.finish();
    io.live = nullptr;
  }
  if (options.depfile != nullptr) {
    std::string error;
    if (!depfile.commit(&error)) {
      io.complain("%s (%s is written)", error.c_str(), archive.c_str());
      return io.finish(1);
    }
  }
  return io.finish(0);
}

}  // namespace karv
