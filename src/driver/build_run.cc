#include "driver/build_run.h"

#include <memory>
#include <new>
#include <string>

#include "archive/archive_format.h"
#include "archive/entry_table.h"
#include "scan/walker.h"
#include "util/diagnostic.h"

namespace dovavure {

namespace {

// The file's place on disk: the source directory, then the components of its
// archive name joined by the platform's separator.
std::string on_disk_path(const std::string& source, const char* name) {
  std::string path = source;
  path += kPathSeparator;
  for (const char* p = name; *p != 0; ++p) path += *p == kNameSeparator ? kPathSeparator : *p;
  return path;
}

// The copy buffer starts on a page boundary, where the system copies into it
// and out of it a little faster.
constexpr std::size_t kPageSize = 4096;
struct page_aligned_delete {
  void operator()(unsigned char* p) const { operator delete[](p, std::align_val_t(kPageSize)); }
};

struct archive_output {
  file_system& fs;
  file_handle file;
  const std::string& path;  // the archive's, for messages
  std::FILE* err;
  unsigned char* buffer;  // the copy buffer, kCopyBufferSize bytes
  // The archive's length once every byte given to it is written, `held` of
  // them still at the start of `buffer`.
  std::int64_t position = 0;
  std::size_t held = 0;

  // Writes `count` bytes after the ones held.
  bool write(const void* data, std::size_t count) {
    if (!flush() || !write_now(data, count)) return false;
    position += static_cast<std::int64_t>(count);
    return true;
  }

  // Writes the bytes held in the buffer.
  bool flush() {
    const std::size_t count = held;
    held = 0;
    return count == 0 || write_now(buffer, count);
  }

 private:
  bool write_now(const void* data, std::size_t count) {
    std::string error;
    if (!fs.write(file, data, count, &error)) {
      print_diagnostic(err, "cannot write %s: %s", path.c_str(), error.c_str());
      return false;
    }
    return true;
  }
};

// Appends the bytes of the file at `path` to the archive and records their
// offset and length in `entry`. The file must keep its length while it is
// read: whatever it ends up holding, the archive gets exactly `size` bytes
// that were read from it, or the run fails.
//
// Each chunk is read into the copy buffer behind the bytes already held
// there, and the buffer goes to the archive only when the next chunk would
// not fit: the data of many small files leaves in one write.
bool copy_file(file_system& fs, const std::string& path, archive_entry& entry,
               archive_output& archive) {
  std::FILE* err = archive.err;
  file_handle file;
  std::string error;
  if (!fs.open_for_reading(path, &file, &error)) {
    print_diagnostic(err, "cannot open %s: %s", path.c_str(), error.c_str());
    return false;
  }
  std::int64_t size = 0;
  bool ok = fs.measure(file, &size, &error);
  if (!ok) {
    print_diagnostic(err, "cannot read %s: %s", path.c_str(), error.c_str());
  } else if (size > kMaxArchiveSize - archive.position) {
    print_diagnostic(err,
                     "cannot archive %s: the archive would be larger than a KARV archive can "
                     "hold (%lld bytes)",
                     path.c_str(), static_cast<long long>(kMaxArchiveSize));
    ok = false;
  }
  if (ok) {
    entry.set_offset(static_cast<std::int32_t>(archive.position));
    entry.set_size(static_cast<std::int32_t>(size));
  }
  // A file that grew while it was copied would be archived cut short. The
  // last read asks for one byte more than is left, where the buffer has room
  // for it: a file that grew delivers it. Otherwise the length is measured
  // again once the copy is done.
  bool growth_checked = false;
  for (std::int64_t remaining = size; ok && remaining > 0;) {
    const std::size_t chunk = remaining < static_cast<std::int64_t>(kCopyBufferSize)
                                  ? static_cast<std::size_t>(remaining)
                                  : kCopyBufferSize;
    ok = archive.held + chunk <= kCopyBufferSize || archive.flush();
    unsigned char* buffer = archive.buffer + archive.held;
    growth_checked =
        remaining == static_cast<std::int64_t>(chunk) && archive.held + chunk < kCopyBufferSize;
    const std::size_t wanted = chunk + (growth_checked ? 1 : 0);
    std::size_t filled = 0;
    while (ok && filled < chunk) {
      std::size_t got = 0;
      if (!fs.read(file, buffer + filled, wanted - filled, &got, &error)) {
        print_diagnostic(err, "cannot read %s: %s", path.c_str(), error.c_str());
        ok = false;
      } else if (got == 0) {
        print_diagnostic(err, "%s changed as we read it", path.c_str());
        ok = false;
      }
      filled += got;
    }
    if (ok && filled > chunk) {
      print_diagnostic(err, "%s changed as we read it", path.c_str());
      ok = false;
    }
    if (ok) {
      archive.held += chunk;
      archive.position += static_cast<std::int64_t>(chunk);
    }
    remaining -= static_cast<std::int64_t>(chunk);
  }
  std::int64_t size_after = 0;
  if (ok && !growth_checked && (!fs.measure(file, &size_after, &error) || size_after != size)) {
    print_diagnostic(err, "%s changed as we read it", path.c_str());
    ok = false;
  }
  fs.close_input(file);
  return ok;
}

// Writes the header, the table with every offset and size still 0, the data
// of every entry in table order, then the table again, now complete.
bool write_contents(const std::string& source, entry_table& table, archive_output& archive,
                    std::FILE* out) {
  unsigned char header[kHeaderSize];
  archive_header fields;
  fields.entry_count = static_cast<std::uint32_t>(table.entry_count());
  encode_header(fields, header);
  if (!archive.write(header, sizeof header)) return false;
  if (!archive.write(table.bytes(), table.byte_size())) return false;

  for (std::size_t i = 0; i < table.entry_count(); ++i) {
    archive_entry& entry = table[i];
    std::fprintf(out, "Saving %s\n", entry.name());
    if (!copy_file(archive.fs, on_disk_path(source, entry.name()), entry, archive)) return false;
  }
  if (!archive.flush()) return false;

  std::string error;
  if (!archive.fs.seek(archive.file, kHeaderSize, &error)) {
    print_diagnostic(archive.err, "cannot write %s: %s", archive.path.c_str(), error.c_str());
    return false;
  }
  return archive.write(table.bytes(), table.byte_size());
}

}  // namespace

int run(int argc, const char* const* argv, file_system& fs, std::FILE* out, std::FILE* err) {
  std::fprintf(out, "dovavure - KARV archive builder\n");
  if (argc < 3) {
    std::fprintf(out, "Usage is: dovavure <karv file> <directory name>\n");
    return -1;
  }
  const std::string archive_path = argv[1];
  const std::string source = argv[2];
  std::fprintf(out, "Creating %s with contents %s\\*.* (recursive)\n", argv[1], argv[2]);

  entry_table table;
  walk_state walk(fs, table, out, err);
  node_info existing;
  std::string error;
  if (fs.describe(archive_path, &existing, &error) && existing.kind == node_kind::regular) {
    walk.has_excluded = true;
    walk.excluded = existing.id;
  }
  walk_directory(walk, source, "");
  const auto data_start = static_cast<std::int64_t>(kHeaderSize + table.byte_size());
  if (walk.errors == 0 && walk.data_size > kMaxArchiveSize - data_start) {
    print_diagnostic(err,
                     "the files of %s add up to more than a KARV archive can hold (%lld bytes)",
                     source.c_str(), static_cast<long long>(kMaxArchiveSize));
    ++walk.errors;
  }
  if (walk.errors > 0) {
    print_diagnostic(err, "%s not written: %d problem%s in %s", archive_path.c_str(), walk.errors,
                     walk.errors == 1 ? "" : "s", source.c_str());
    return 1;
  }

  std::fprintf(out, "Number of files in KARV: %d\n", static_cast<int>(table.entry_count()));
  table.sort_entries();
  std::fprintf(out, "Writing...\n");

  file_handle file;
  std::string temp_path;
  if (!fs.create_temporary(archive_path, &file, &temp_path, &error)) {
    print_diagnostic(err, "cannot create %s: %s", archive_path.c_str(), error.c_str());
    return 1;
  }
  const std::unique_ptr<unsigned char[], page_aligned_delete> buffer(
      new (std::align_val_t(kPageSize)) unsigned char[kCopyBufferSize]);
  archive_output archive{fs, file, archive_path, err, buffer.get()};
  if (!write_contents(source, table, archive, out)) {
    fs.discard(file, temp_path);
    return 1;
  }
  if (!fs.commit(file, temp_path, archive_path, &error)) {
    print_diagnostic(err, "cannot write %s: %s", archive_path.c_str(), error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace dovavure
