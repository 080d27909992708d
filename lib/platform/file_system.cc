// The batch calls of the file system, one call at a time: what the test
// file systems inherit, and what every system does where it cannot batch.
#include "platform/file_system.h"

#include <algorithm>

namespace dovavure {

// binary_search is correct only because `files` is kept ascending, each id once.
bool shared_mappings::holds(const node_id& id) const {
  return std::binary_search(files.begin(), files.end(), id);
}

void file_system::find_shared_mappings(shared_mappings* found) { found->files.clear(); }

bool file_system::link_end(const directory&, const std::string&, node_id*, std::string*,
                           system_error* error) {
  *error = system_error{0, "links are not followed here"};
  return false;
}

bool file_system::identify(file_handle, node_id*, system_error* error) {
  *error = system_error{0, "files are not told apart here"};
  return false;
}

std::size_t file_system::open_files(batch_file* batch, std::size_t count) {
  system_error error;
  for (std::size_t i = 0; i < count; ++i) {
    // The index of the first failure equals the count opened; the files before it stay open for
    // the caller to close.
    if (!open_file(*batch[i].dir, batch[i].name, &batch[i].file, &error)) return i;
  }
  return count;
}

void file_system::read_files(batch_file* batch, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    batch_file& f = batch[i];
    if (f.file.measured) {
      read_part(*this, f, 0, static_cast<std::size_t>(f.file.version.size));
    } else {
      read_unmeasured(*this, f);
    }
  }
}

bool file_system::write_gathered_at(const output_file& file, std::int64_t offset,
                                    const byte_span* spans, std::size_t count,
                                    system_error* error) {
  for (std::size_t i = 0; i < count; ++i) {
    // Empty spans are skipped, so write_at is never asked for zero bytes.
    if (spans[i].count == 0) continue;
    if (!write_at(file, offset, spans[i].data, spans[i].count, error)) return false;
    offset += static_cast<std::int64_t>(spans[i].count);
  }
  return true;
}

std::size_t file_system::copy_range(file_handle, std::int64_t, const output_file&, std::int64_t,
                                    std::size_t) {
  return 0;
}

// With spans of 10, 0 and 5 bytes, `next_` 0 and `skipped_` 4, this gives runs of 6 and 5 bytes,
// the empty span left out.
std::size_t span_cursor::take(byte_span* runs, std::size_t most) const {
  std::size_t n = 0;
  for (std::size_t i = next_; i < count_ && n < most; ++i) {
    const std::size_t from = i == next_ ? skipped_ : 0;
    if (spans_[i].count == from) continue;
    runs[n].data = static_cast<const unsigned char*>(spans_[i].data) + from;
    runs[n].count = spans_[i].count - from;
    ++n;
  }
  return n;
}

void span_cursor::advance(std::size_t written) {
  // Written 8 on those spans: 6 finish the first, the empty one passes with 2 left, and `skipped_`
  // becomes 2 in the third.
  while (next_ < count_ && written >= spans_[next_].count - skipped_) {
    written -= spans_[next_].count - skipped_;
    skipped_ = 0;
    ++next_;
  }
  skipped_ += written;
}

bool file_system::read_clock(clock_reading*) { return false; }

bool file_system::unchanged_since(const directory&, const file_version&, const clock_reading&,
                                  const clock_reading&) {
  return false;
}

void file_system::close_files(const batch_file* batch, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) close_file(batch[i].file.handle);
}

void read_part(file_system& fs, batch_file& f, std::int64_t start, std::size_t count,
               std::size_t filled) {
  const bool last = start + static_cast<std::int64_t>(count) == f.file.version.size;
  f.read_ok = true;
  f.more = false;
  // With room past `count`, each read asks for the byte past the file's length as well.
  const bool ask_in_loop = last && f.room > count;
  // Whether the byte past the length was asked for by the read that
  // brought the part to its end.
  bool asked = false;
  const std::size_t wanted = count + (ask_in_loop ? 1 : 0);
  bool ended = false;
  while (filled < count) {
    std::size_t got = 0;
    if (!fs.read_at(f.file.handle, start + static_cast<std::int64_t>(filled), f.buffer + filled,
                    wanted - filled, &got, &f.error)) {
      f.read_ok = false;
      break;
    }
    if (got == 0) {
      ended = true;
      break;
    }
    filled += got;
    // Set only after a read that brought bytes, so when the loop ends with the part full, the last
    // read asked for the extra byte.
    asked = ask_in_loop;
  }
  // With `count` 100 and `room` 101, a read of 101 bytes makes `more` true and `got` 100.
  f.more = filled > count;
  f.got = f.more ? count : filled;
  // The part ended at the length, but no read asked past it: `room` had no space, or the part was
  // already full so the loop never ran.
  if (f.read_ok && !ended && last && !asked) {
    unsigned char byte;
    std::size_t got = 0;
    if (!fs.read_at(f.file.handle, f.file.version.size, &byte, 1, &got, &f.error)) {
      f.read_ok = false;
    } else {
      f.more = got > 0;
    }
  }
}

void read_unmeasured(file_system& fs, batch_file& f) {
  f.more = false;
  f.got = 0;
  f.read_ok = fs.read_at(f.file.handle, 0, f.buffer, f.room, &f.got, &f.error);
  // `ended` means the read came short of `room`, not that its length is known.
  f.ended = f.read_ok && f.got < f.room;
}

void learn_version(file_system& fs, batch_file& f) {
  f.version_ok = fs.version_of(f.file.handle, &f.after, &f.error);
}

}  // namespace dovavure
