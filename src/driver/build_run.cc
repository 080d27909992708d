#include "driver/build_run.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_format.h"
#include "archive/entry_table.h"
#include "driver/archive_writer.h"
#include "scan/source_directories.h"
#include "scan/walker.h"
#include "util/diagnostic.h"

namespace dovavure {

namespace {

// A source file as the copy sees it: its directory, its own name, and its
// on-disk path, joined only when a message needs it. Nothing here allocates
// until then: the copy takes no memory of its own.
class source {
 public:
  source(source_directories& directories, std::uint32_t dir, const char* name)
      : directories_(directories), dir_(dir), name_(name) {}

  const std::string& path() {
    if (path_.empty()) path_ = directories_.path(dir_) + kPathSeparator + name_;
    return path_;
  }
  bool open(source_file* file, std::string* error) {
    return directories_.open_file(dir_, name_, file, error);
  }

 private:
  source_directories& directories_;
  const std::uint32_t dir_;
  const char* const name_;
  std::string path_;
};

// Appends the bytes of `file` to the archive and records their offset and
// length in `entry`. The file must hold still while it is read: the archive
// gets exactly the bytes of the version that was opened, all of them, or the
// run fails.
//
// Each chunk is read into the copy buffer behind the bytes already held
// there, and the buffer goes to the archive only when the next chunk would
// not fit: the data of many small files leaves in one write.
bool copy_file(file_system& fs, source& file, archive_entry& entry, archive_writer& archive,
               std::FILE* err) {
  const auto changed = [&] {
    print_diagnostic(err, "%s changed as we read it", file.path().c_str());
    return false;
  };
  const auto cannot_read = [&](const std::string& error) {
    print_diagnostic(err, "cannot read %s: %s", file.path().c_str(), error.c_str());
    return false;
  };

  source_file input;
  std::string error;
  if (!file.open(&input, &error)) {
    print_diagnostic(err, "cannot open %s: %s", file.path().c_str(), error.c_str());
    return false;
  }
  const std::int64_t size = input.version.size;
  bool ok = true;
  if (size > kMaxArchiveSize - archive.position()) {
    print_diagnostic(err,
                     "cannot archive %s: the archive would be larger than a KARV archive can "
                     "hold (%lld bytes)",
                     file.path().c_str(), static_cast<long long>(kMaxArchiveSize));
    ok = false;
  } else {
    entry.set_offset(static_cast<std::int32_t>(archive.position()));
    entry.set_size(static_cast<std::int32_t>(size));
  }
  // Every file is read one byte past its length: a file that grew, or one
  // whose length says less than it holds (as the system's generated files
  // do), delivers it. Where the buffer has room, the last read of the copy
  // asks for that byte; otherwise one more read does.
  bool probed = false;
  bool more = false;  // the file delivered a byte past its length
  for (std::int64_t done = 0; ok && done < size;) {
    const std::int64_t remaining = size - done;
    const std::size_t chunk = remaining < static_cast<std::int64_t>(kCopyBufferSize)
                                  ? static_cast<std::size_t>(remaining)
                                  : kCopyBufferSize;
    unsigned char* buffer = archive.room(chunk);
    if (buffer == nullptr) {
      ok = false;
      break;
    }
    probed = remaining == static_cast<std::int64_t>(chunk) && archive.spare() > chunk;
    const std::size_t wanted = chunk + (probed ? 1 : 0);
    std::size_t filled = 0;
    while (ok && filled < chunk) {
      std::size_t got = 0;
      if (!fs.read_at(input.handle, done + static_cast<std::int64_t>(filled), buffer + filled,
                      wanted - filled, &got, &error)) {
        ok = cannot_read(error);
      } else if (got == 0) {
        ok = changed();
      }
      filled += got;
    }
    more = filled > chunk;
    if (ok) archive.fill(chunk);
    done += static_cast<std::int64_t>(chunk);
  }
  if (ok && !probed) {
    unsigned char byte;
    std::size_t got = 0;
    if (!fs.read_at(input.handle, size, &byte, 1, &got, &error)) {
      ok = cannot_read(error);
    } else {
      more = got > 0;
    }
  }
  // A file rewritten in place at the same length shows in its times.
  file_version after;
  if (ok && !fs.version_of(input.handle, &after, &error)) {
    ok = cannot_read("its length cannot be learned (" + error + ")");
  } else if (ok && after != input.version) {
    ok = changed();
  } else if (ok && more) {
    print_diagnostic(err,
                     "cannot archive %s: it holds more than the %lld bytes that its length says",
                     file.path().c_str(), static_cast<long long>(size));
    ok = false;
  }
  fs.close_file(input.handle);
  return ok;
}

// Warns about names that differ only in the case of their letters (README
// and readme): a reader that looks a name up, folding case as the hash does,
// finds only the first of them in the table. Names that are one to a reader
// hash alike, so they lie in one run of equal hashes of the sorted table.
void warn_about_case_twins(const entry_table& table, std::FILE* err) {
  std::vector<std::pair<std::size_t, std::size_t>> twins;  // first, other
  std::vector<std::pair<std::string, std::size_t>> run;
  for (std::size_t start = 0, end = 0; start < table.entry_count(); start = end) {
    for (end = start + 1; end < table.entry_count() && table[end].hash() == table[start].hash();
         ++end) {
    }
    if (end - start < 2) continue;
    run.clear();
    for (std::size_t i = start; i < end; ++i) run.emplace_back(folded_name(table[i].name()), i);
    std::sort(run.begin(), run.end());
    // Sorted by folded name, then by place: each group of twins starts with
    // the one that a reader finds.
    for (std::size_t first = 0, i = 1; i < run.size(); ++i) {
      if (run[i].first != run[first].first) {
        first = i;
      } else {
        twins.emplace_back(run[first].second, run[i].second);
      }
    }
  }
  std::sort(twins.begin(), twins.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  for (const auto& twin : twins) {
    print_diagnostic(err,
                     "warning: %s and %s differ only in case: a reader that looks names up finds "
                     "only %s",
                     table[twin.first].name(), table[twin.second].name(), table[twin.first].name());
  }
}

// Writes the header, the table with every offset and size still 0, the data
// of every entry in table order, then the table again, now complete.
bool write_archive(file_system& fs, const archive_target& target, source_directories& directories,
                   entry_table& table, archive_writer& archive, std::FILE* out, std::FILE* err) {
  unsigned char header[kHeaderSize];
  archive_header fields;
  fields.entry_count = static_cast<std::uint32_t>(table.entry_count());
  encode_header(fields, header);
  if (!archive.create(target) || !archive.write(header, sizeof header) ||
      !archive.write(table.bytes(), table.byte_size())) {
    return false;
  }
  for (std::size_t i = 0; i < table.entry_count(); ++i) {
    archive_entry& entry = table[i];
    std::fprintf(out, "Saving %s\n", entry.name());
    source file(directories, table.tag(i), last_component(entry.name()));
    if (!copy_file(fs, file, entry, archive, err)) return false;
  }
  return archive.rewrite(kHeaderSize, table.bytes(), table.byte_size()) && archive.commit();
}

int run_guarded(int argc, const char* const* argv, file_system& fs, std::FILE* out,
                std::FILE* err) {
  std::fprintf(out, "dovavure - KARV archive builder\n");
  if (argc < 3) {
    std::fprintf(out, "Usage is: dovavure <karv file> <directory name>\n");
    return -1;
  }
  const std::string archive_path = argv[1];
  const std::string source_path = argv[2];
  std::fprintf(out, "Creating %s with contents %s\\*.* (recursive)\n", argv[1], argv[2]);

  // All the memory that the writing needs is taken before anything is
  // created: the whole table and the copy buffer.
  entry_table table;
  archive_writer archive(fs, archive_path, err);
  archive_target target;
  std::string error;
  if (!fs.locate_archive(archive_path, &target, &error)) {
    print_diagnostic(err, "cannot write %s: %s", archive_path.c_str(), error.c_str());
    return 1;
  }
  if (target.exists && target.info.kind != node_kind::regular) {
    // A device, a FIFO or a directory is never replaced by an archive.
    print_diagnostic(err, "cannot write %s: not a regular file", archive_path.c_str());
    return 1;
  }
  const excluded_entry excluded{target.directory, target.name};
  source_directories directories(fs);
  walk_result walk = walk_tree(directories, source_path, target.has_directory ? &excluded : nullptr,
                               table, out, err);
  const auto data_start = static_cast<std::int64_t>(kHeaderSize + table.byte_size());
  if (walk.problems == 0 && walk.data_size > kMaxArchiveSize - data_start) {
    print_diagnostic(err,
                     "the files of %s add up to more than a KARV archive can hold (%lld bytes)",
                     source_path.c_str(), static_cast<long long>(kMaxArchiveSize));
    ++walk.problems;
  }
  if (walk.problems > 0) {
    print_diagnostic(err, "%s not written: %d problem%s in %s", archive_path.c_str(), walk.problems,
                     walk.problems == 1 ? "" : "s", source_path.c_str());
    return 1;
  }

  std::fprintf(out, "Number of files in KARV: %d\n", static_cast<int>(table.entry_count()));
  table.sort_entries();
  warn_about_case_twins(table, err);
  std::fprintf(out, "Writing...\n");
  return write_archive(fs, target, directories, table, archive, out, err) ? 0 : 1;
}

}  // namespace

int run(int argc, const char* const* argv, file_system& fs, std::FILE* out, std::FILE* err) {
  try {
    return run_guarded(argc, argv, fs, out, err);
  } catch (const std::bad_alloc&) {
    // The archive writer, unwound, has taken its temporary file with it.
    print_diagnostic(err, "out of memory");
    return 1;
  }
}

}  // namespace dovavure
