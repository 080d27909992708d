#include "driver/build_run.h"

#include <string>

#include "archive/archive_format.h"
#include "archive/entry_table.h"
#include "driver/archive_writer.h"
#include "scan/source_directories.h"
#include "scan/walker.h"
#include "util/diagnostic.h"

namespace dovavure {

namespace {

// A source file as the copy sees it: its directory, its own name, and its
// on-disk path, joined only when a message needs it.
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
  const std::string name_;
  std::string path_;
};

// Appends the bytes of `file` to the archive and records their offset and
// length in `entry`. The file must keep its length while it is read:
// whatever it ends up holding, the archive gets exactly the `size` bytes that
// were read from it, or the run fails.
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
  // A file that grew while it was copied would be archived cut short. The
  // last read asks for one byte more than is left, where the buffer has room
  // for it: a file that grew delivers it. Otherwise the length is measured
  // again once the copy is done.
  bool growth_checked = false;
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
    growth_checked = remaining == static_cast<std::int64_t>(chunk) && archive.spare() > chunk;
    const std::size_t wanted = chunk + (growth_checked ? 1 : 0);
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
    if (ok && filled > chunk) ok = changed();
    if (ok) archive.fill(chunk);
    done += static_cast<std::int64_t>(chunk);
  }
  if (ok && !growth_checked) {
    file_version after;
    if (!fs.version_of(input.handle, &after, &error)) {
      ok = cannot_read(error);
    } else if (after.size != size) {
      ok = changed();
    }
  }
  fs.close_file(input.handle);
  return ok;
}

// Writes the header, the table with every offset and size still 0, the data
// of every entry in table order, then the table again, now complete.
bool write_archive(file_system& fs, source_directories& directories, entry_table& table,
                   archive_writer& archive, std::FILE* out, std::FILE* err) {
  unsigned char header[kHeaderSize];
  archive_header fields;
  fields.entry_count = static_cast<std::uint32_t>(table.entry_count());
  encode_header(fields, header);
  if (!archive.create() || !archive.write(header, sizeof header) ||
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

}  // namespace

int run(int argc, const char* const* argv, file_system& fs, std::FILE* out, std::FILE* err) {
  std::fprintf(out, "dovavure - KARV archive builder\n");
  if (argc < 3) {
    std::fprintf(out, "Usage is: dovavure <karv file> <directory name>\n");
    return -1;
  }
  const std::string archive_path = argv[1];
  const std::string source_path = argv[2];
  std::fprintf(out, "Creating %s with contents %s\\*.* (recursive)\n", argv[1], argv[2]);

  entry_table table;
  archive_writer archive(fs, archive_path, err);
  source_directories directories(fs);
  node_info existing;
  std::string error;
  const bool exists =
      fs.describe(archive_path, &existing, &error) && existing.kind == node_kind::regular;
  walk_result walk =
      walk_tree(directories, source_path, exists ? &existing.id : nullptr, table, out, err);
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
  std::fprintf(out, "Writing...\n");
  return write_archive(fs, directories, table, archive, out, err) ? 0 : 1;
}

}  // namespace dovavure
