// karv list, find and cat.
#include <cstdint>
#include <memory>

#include "format/archive_format.h"
#include "karv/karv_commands.h"
#include "platform/output_tree.h"

namespace karv {

namespace {

// Prints the hash as eight uppercase hex digits, then offset and size right-aligned in ten
// columns. The header of list's long format uses the same widths.
void print_long(std::FILE* out, const core::entry& e) {
  std::fprintf(out, "%08X %10u %10u  %s\n", static_cast<unsigned>(e.hash),
               static_cast<unsigned>(e.offset), static_cast<unsigned>(e.size),
               shown(e.name).c_str());
}

// Opens the archive at `path` and finds `name` in it; reports and returns
// false when either fails.
bool open_and_find(console& io, core::reader* archive, std::vector<char>* memory,
                   const std::string& path, const std::string& name, std::size_t* index) {
  if (!open_archive(io, archive, path, memory)) return false;
  *index = archive->find(name);
  // The complaint names the archive by its label and the missing name escaped as shown() gives it.
  if (*index == core::reader::npos) {
    io.complain("%s: no file named %s", archive_label(path).c_str(), shown(name).c_str());
    return false;
  }
  return true;
}

}  // namespace

int list(console& io, const std::string& path, list_format format) {
  core::reader archive;
  std::vector<char> memory;
  if (!open_archive(io, &archive, path, &memory)) return 1;
  // Names-only output has no header and no total line.
  if (format == list_format::names_only) {
    // For scripts: one name a line, nothing else.
    for (std::size_t i = 0; i < archive.entry_count(); ++i) {
      std::fprintf(io.out, "%s\n", shown(archive.entry_at(i).name).c_str());
    }
    return io.finish(0);
  }
  const bool long_format = format == list_format::long_format;
  if (long_format) std::fprintf(io.out, "%-8s %10s %10s  %s\n", "hash", "offset", "size", "name");
  // Kept in 64 bits because the sizes of several entries can add up past 32 bits, for example two
  // 3 GB entries making 6 GB.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    const core::entry e = archive.entry_at(i);
    total += e.size;
    if (long_format) {
      print_long(io.out, e);
    } else {
      std::fprintf(io.out, "%10u  %s\n", static_cast<unsigned>(e.size), shown(e.name).c_str());
    }
  }
  // The word is "file" for a count of exactly 1 and "files" otherwise, including 0.
  std::fprintf(io.out, "%zu %s, %llu bytes\n", archive.entry_count(),
               archive.entry_count() == 1 ? "file" : "files",
               static_cast<unsigned long long>(total));
  return io.finish(0);
}

int find(console& io, const std::string& path, const std::string& name) {
  core::reader archive;
  std::vector<char> memory;
  std::size_t index = 0;
  if (!open_and_find(io, &archive, &memory, path, name, &index)) return 1;
  const core::entry found = archive.entry_at(index);
  print_long(io.out, found);
  // Names equal but for case share a hash: tell of those a lookup cannot reach.
  for (std::size_t i = index + 1; i < archive.entry_count(); ++i) {
    const core::entry other = archive.entry_at(i);
    if (other.hash != found.hash) break;
    // An entry with the same hash but a name that differs beyond case is a hash collision, not a
    // case twin, so it is not reported.
    if (dovavure::names_equal_folded(other.name, found.name)) {
      io.complain(
          "warning: %s also holds %s, which differs from %s only in case; lookups by name "
          "find only the first",
          archive_label(path).c_str(), shown(other.name).c_str(), shown(found.name).c_str());
    }
  }
  return io.finish(0);
}

int cat(console& io, const std::string& path, const std::string& name) {
  core::reader archive;
  std::vector<char> memory;
  std::size_t index = 0;
  if (!open_and_find(io, &archive, &memory, path, name, &index)) return 1;
  // Binary mode lets the entry's bytes, newlines included, reach the output unchanged.
  dovavure::set_binary(io.out);
  std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  const std::uint32_t size = archive.entry_at(index).size;
  std::string error;
  // Reads in pieces of at most kBufferSize bytes and advances by what each read returns, so an
  // entry of any size needs only one buffer.
  for (std::uint64_t position = 0; position < size;) {
    std::size_t got = 0;
    if (!archive.read(index, position, buffer.get(), kBufferSize, &got, &error)) {
      io.complain("%s", error.c_str());
      return 1;
    }
    // A short write ends the loop; finish sees the stream's error and sets the status.
    if (std::fwrite(buffer.get(), 1, got, io.out) != got) break;  // reported by finish
    position += got;
  }
  return io.finish(0);
}

}  // namespace karv
