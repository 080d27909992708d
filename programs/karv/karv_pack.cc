// karv pack: the archive of a directory, the same bytes as dovavure's,
// written through the library's builder, for scripts and build systems: quiet
// on request, a display of its progress on a terminal, and a depfile that
// names what the archive was made of.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "build/builder.h"
#include "build/progress_lines.h"
#include "karv/karv_commands.h"
#include "karv/karv_progress.h"
#include "platform/output_tree.h"
#include "platform/process.h"

namespace karv {

namespace {

// Tells the user of the builder's work: dovavure's lines, or the display,
// or nothing; warnings always. Keeps the walk's paths for the depfile.
class pack_observer : public core::progress_lines {
 public:
  pack_observer(const std::string& path, console& io, bool lines, progress_display* display)
      : progress_lines("karv", path, io.out, lines), io_(io), display_(display) {}

  void warning(const std::string& message) override {
    io_.complain("warning: %s", message.c_str());
  }
  void problem(const core::failure& why) override { io_.complain("%s", why.message.c_str()); }
  void walked(const std::vector<std::string>& directories,
              const std::vector<std::string>& files) override {
    progress_lines::walked(directories, files);
    prerequisites.clear();
    prerequisites.insert(prerequisites.end(), directories.begin(), directories.end());
    prerequisites.insert(prerequisites.end(), files.begin(), files.end());
    // Drawn at once: none of the files read yet.
    if (display_ != nullptr) display_->update("reading", 0, files.size(), 0, -1);
  }
  // The commit reads each file as it copies it into the archive.
  void copying(std::size_t index, std::size_t count, const std::string& name,
               std::int64_t bytes) override {
    progress_lines::copying(index, count, name, bytes);
    if (display_ != nullptr)
      display_->update("reading", index, count, static_cast<std::uint64_t>(bytes), -1);
  }
  void copied(std::int64_t bytes) override { total_bytes = bytes; }

  std::vector<std::string> prerequisites;  // of the last walk: directories, then files
  std::int64_t total_bytes = 0;            // of the files, once they are all read

 private:
  console& io_;
  progress_display* display_;
};

// The depfile, written whole beside its place before the archive is put in
// place, and put in its own place after the archive: it never names
// what an archive that is not there was made of.
class depfile_output {
 public:
  ~depfile_output() {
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

namespace {

// Why Make or Ninja would misread `path` in a depfile, however it is
// escaped; empty where they both read it back as it is (see escaped_path).
// Found by running GNU Make 4.3 and Ninja 1.11 over every byte: Ninja ends
// a name at any byte outside its set of name characters and keeps the
// backslash of any escape but those of a space, '#' and ':'; Make reads its
// own syntax into a name that Ninja takes as it is.
std::string unreadable_reason(const std::string& path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte < 0x20 || byte == 0x7F) return "Make and Ninja read no control character in a name";
    if (std::strchr("\"&'*;<>?^`|", byte) != nullptr) {
      return std::string("Ninja reads no ") + path[i] + " in a name";
    }
    if (byte == '=') return "Make reads a name with '=' as a variable's assignment";
    if (byte == '%') return "Make reads a name with '%' as a pattern";
    if (byte == '[' && path.find(']', i) != std::string::npos) {
      return "Make reads '[...]' in a name as a wildcard";
    }
    if (byte == '\\') {
      std::size_t after = i;
      while (after < path.size() && path[after] == '\\') ++after;
      if (after == path.size()) return "Make and Ninja read a backslash at its end as an escape";
      if (std::strchr("#:$", path[after]) != nullptr) {
        return std::string("Make and Ninja read a backslash before '") + path[after] +
               "' each their own way";
      }
      i = after - 1;
    }
  }
  if (!path.empty() && path[0] == '~') return "Make reads '~' at its start as a home directory";
  if (!path.empty() && path.back() == ' ') return "Make reads no space at its end";
  if (!path.empty() && path.back() == ':') return "Ninja reads a name that ends in ':' as a target";
  const std::size_t open = path.find('(');
  if (open != std::string::npos && open > 0 && path.back() == ')') {
    return "Make reads a name that ends in '(...)' as a member of a library";
  }
  return std::string();
}

// `path` as Make and Ninja both read it back: a backslash before a space,
// '#' and ':', the backslashes that come before a space doubled, and "$$"
// for '$'.
std::string escaped_path(const std::string& path) {
  std::string out;
  std::size_t backslashes = 0;  // that came right before this byte
  for (const char c : path) {
    if (c == ' ') out.append(backslashes, '\\');
    if (c == ' ' || c == '#' || c == ':') {
      out += '\\';
    } else if (c == '$') {
      out += '$';
    }
    out += c;
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return out;
}

}  // namespace

bool depfile_text(const std::string& target, const std::vector<std::string>& prerequisites,
                  std::string* text, std::string* error) {
  const auto readable = [error](const std::string& path) {
    const std::string why = unreadable_reason(path);
    if (why.empty()) return true;
    *error = "cannot name " + shown(path) + " in a depfile: " + why;
    return false;
  };
  if (!readable(target)) return false;
  for (const std::string& p : prerequisites) {
    if (!readable(p)) return false;
  }
  *text = escaped_path(target) + ":";
  for (const std::string& p : prerequisites) *text += " \\\n  " + escaped_path(p);
  *text += "\n";
  // An empty rule for each prerequisite, as "gcc -MP" writes: Make then
  // takes a file that is gone for one that was made, and makes the archive
  // again, where it would stop at "No rule to make target".
  for (const std::string& p : prerequisites) *text += "\n" + escaped_path(p) + ":\n";
  return true;
}

namespace {

// The end of a run: standard output's failure, where it failed, fails the
// run as dovavure's would.
int finish(console& io, int status) {
  const std::string refusal = dovavure::output_refusal(io.out);
  if (refusal.empty()) return status;
  io.complain("%s", refusal.c_str());
  return 1;
}

}  // namespace

int pack(console& io, const std::string& archive, const std::string& directory,
         const pack_options& options) {
  // Its lines are no part of the archive: "karv pack ... | head" writes the
  // archive, as dovavure does.
  dovavure::fail_writes_to_closed_pipes();
  dovavure::file_system& fs =
      options.files != nullptr ? *options.files : dovavure::utf8_path_file_system();
  // A depfile put in place over the archive would lose it ("--depfile $@").
  if (options.depfile != nullptr && same_file(fs, *options.depfile, archive)) {
    io.complain("cannot write %s: it is the archive, %s", options.depfile->c_str(),
                archive.c_str());
    return finish(io, 1);
  }
  const bool display = !options.quiet && options.terminal;
  progress_display progress(io.out);
  pack_observer observer(archive, io, !options.quiet && !options.terminal,
                         display ? &progress : nullptr);
  if (display) io.live = &progress;
  core::builder out(fs);
  out.watch(&observer);
  core::failure why;
  if (!out.create(archive, &why, core::builder::spool::when_needed)) {
    io.complain("%s", why.message.c_str());
    return finish(io, 1);
  }
  // Each problem is told as it is found; the count follows.
  std::vector<std::string> problems;
  if (!out.add_tree("", directory, &why, &problems)) {
    if (problems.empty()) io.complain("%s", why.message.c_str());
    io.complain(
        "%s",
        core::not_written(archive, std::max<std::size_t>(problems.size(), 1), directory).c_str());
    return finish(io, 1);
  }
  depfile_output depfile;
  if (options.depfile != nullptr) {
    std::string text;
    std::string error;
    if (!depfile_text(archive, observer.prerequisites, &text, &error) ||
        !depfile.prepare(*options.depfile, text, &error)) {
      io.complain("%s", error.c_str());
      io.complain("%s not written", archive.c_str());
      return finish(io, 1);
    }
  }
  const std::size_t count = out.entry_count();
  if (!out.commit(&why, &problems)) {
    if (problems.empty()) {
      io.complain("%s", why.message.c_str());
      // A failed standard output is told once, in the reason.
      return observer.refused_output() ? 1 : finish(io, 1);
    }
    io.complain("%s", core::not_written(archive, problems.size(), directory).c_str());
    return finish(io, 1);
  }
  if (display) {
    progress.update("writing", count, count, static_cast<std::uint64_t>(observer.total_bytes),
                    observer.total_bytes);
    progress.finish();
    io.live = nullptr;
  }
  if (options.depfile != nullptr) {
    std::string error;
    // Two spellings that one file system takes for one name ("A.KARV" and
    // "a.karv" where case is not told apart) are one file once the archive
    // is there.
    if (same_file(fs, *options.depfile, archive)) {
      error = "cannot write " + *options.depfile + ": it is the archive, " + archive;
    }
    if (!error.empty() || !depfile.commit(&error)) {
      io.complain("%s (%s is written)", error.c_str(), archive.c_str());
      return finish(io, 1);
    }
  }
  return finish(io, 0);
}

}  // namespace karv
