// The batch calls of the file system, one call at a time: what the test
// file systems inherit, and what every system does where it cannot batch.
#include "platform/file_system.h"

namespace dovavure {

bool file_system::link_end(const directory&, const std::string&, node_id*, std::string*,
                           std::string* error) {
  *error = "links are not followed here";
  return false;
}

bool file_system::identify(file_handle, node_id*, std::string* error) {
  *error = "files are not told apart here";
  return false;
}

std::size_t file_system::open_files(batch_file* batch, std::size_t count) {
  std::string error;
  for (std::size_t i = 0; i < count; ++i) {
    if (!open_file(*batch[i].dir, batch[i].name, &batch[i].file, &error)) return i;
  }
  return count;
}

void file_system::read_files(batch_file* batch, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    read_rest(batch[i], 0);
    close_file(batch[i].file.handle);
  }
}

void file_system::read_rest(batch_file& f, std::size_t filled) {
  const auto size = static_cast<std::size_t>(f.file.version.size);
  f.read_ok = true;
  f.more = false;
  f.version_ok = false;
  // The last read asks for the byte past the length where there is room
  // for it; otherwise one more read does.
  const bool probed = size > 0 && f.room > size;
  const std::size_t wanted = size + (probed ? 1 : 0);
  bool ended = false;
  while (filled < size) {
    std::size_t got = 0;
    if (!read_at(f.file.handle, static_cast<std::int64_t>(filled), f.buffer + filled,
                 wanted - filled, &got, &f.error)) {
      f.read_ok = false;
      break;
    }
    if (got == 0) {
      ended = true;
      break;
    }
    filled += got;
  }
  f.more = filled > size;
  f.got = f.more ? size : filled;
  if (f.read_ok && !ended && !probed) {
    unsigned char byte;
    std::size_t got = 0;
    if (!read_at(f.file.handle, static_cast<std::int64_t>(size), &byte, 1, &got, &f.error)) {
      f.read_ok = false;
    } else {
      f.more = got > 0;
    }
  }
  // A file that ended early is judged by its version too: cut as it was
  // read, or holding fewer bytes than its length says.
  if (f.read_ok) f.version_ok = version_of(f.file.handle, &f.after, &f.error);
}

}  // namespace dovavure
