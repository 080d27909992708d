/*
 * Buffers and positions the bytes of an archive as they are written into a temporary file, or into
 * a file attached from outside, and tells write failures to a problem sink. Bytes handed over wait
 * at the start of the copy buffer: held_ counts them, and position_ is the logical end, so they
 * belong at position_ - held_. Direct writes, copies, skips, rewrites and the commit all call
 * flush first, so the held bytes reach the file before anything that comes after them. A file
 * offset is a position minus origin_, which reposition sets, so a spool file can be written with
 * positions that also count an archive's header and table.
 */
#include "build/archive_output.h"

#include <algorithm>
#include <utility>

#include "format/archive_format.h"

namespace dovavure {

// The buffer and the gather array are taken once, here. gathered_ has kMostSpans + 1 slots, so the
// held bytes can go ahead of the caller's spans.
archive_output::archive_output(file_system& fs, std::string path, problem_sink* sink)
    : fs_(fs),
      path_(std::move(path)),
      sink_(sink),
      buffer_(new unsigned char[kCopyBufferSize]),
      gathered_(new byte_span[kMostSpans + 1]) {}

// Only a temporary file that create made is discarded. An attached file leaves open_ false, so it
// is left alone.
archive_output::~archive_output() {
  if (open_) fs_.discard(file_);
}

bool archive_output::create(const archive_target& target) {
  target_ = target;
  system_error error;
  if (!fs_.create_temporary(target_, &file_, &error)) {
    report("cannot create ", error);
    failed_ = false;
    return false;
  }
  open_ = true;
  return true;
}

void archive_output::attach(const output_file& file) { file_ = file; }

bool archive_output::reposition(std::int64_t position, std::int64_t file_offset) {
  if (!flush()) return false;
  position_ = position;
  origin_ = position - file_offset;
  return true;
}

// held_from is where the held bytes start. Example: with position_ 1000 and 300 bytes held, they
// start at 700. Rewinding to 800 keeps 100 of them; rewinding to 600 drops them all. failed_ is
// cleared so that later writes can go on.
void archive_output::rewind(std::int64_t position) {
  const std::int64_t held_from = position_ - static_cast<std::int64_t>(held_);
  held_ = position > held_from ? static_cast<std::size_t>(position - held_from) : 0;
  position_ = position;
  failed_ = false;
}

bool archive_output::write(const void* data, std::size_t count) {
  if (!flush() || !write_now(position_, data, count)) return false;
  position_ += static_cast<std::int64_t>(count);
  return true;
}

unsigned char* archive_output::room(std::size_t count) {
  if (held_ + count > kCopyBufferSize && !flush()) return nullptr;
  return buffer_.get() + held_;
}

// The held bytes lead the gather list. held_ and position_ are settled before the single write, so
// position_ has moved past every span by the time the write is tried.
bool archive_output::write_spans(const byte_span* spans, std::size_t count) {
  std::size_t n = 0;
  std::size_t total = held_;
  if (held_ > 0) gathered_[n++] = byte_span{buffer_.get(), held_};
  for (std::size_t i = 0; i < count; ++i) {
    gathered_[n++] = spans[i];
    total += spans[i].count;
  }
  const std::int64_t offset = position_ - static_cast<std::int64_t>(held_);
  held_ = 0;
  position_ = offset + static_cast<std::int64_t>(total);
  if (total == 0) return true;
  system_error error;
  if (!fs_.write_gathered_at(file_, offset - origin_, gathered_.get(), n, &error)) {
    report("cannot write ", error);
    return false;
  }
  return true;
}

std::size_t archive_output::copy_from(file_handle file, std::int64_t offset, std::size_t count) {
  if (!flush()) return 0;
  // The system copies straight from the source file into the output at position_ - origin_.
  // position_ grows only by what was actually copied.
  const std::size_t copied = fs_.copy_range(file, offset, file_, position_ - origin_, count);
  position_ += static_cast<std::int64_t>(copied);
  return copied;
}

// Writes nothing: it takes the first `count` bytes that the caller placed at the pointer room
// returned as held bytes.
void archive_output::fill(std::size_t count) {
  held_ += count;
  position_ += static_cast<std::int64_t>(count);
}

bool archive_output::skip(std::size_t count) {
  if (!flush()) return false;
  position_ += static_cast<std::int64_t>(count);
  return true;
}

unsigned char* archive_output::scratch() { return flush() ? buffer_.get() : nullptr; }

bool archive_output::rewrite(std::int64_t offset, const void* data, std::size_t count) {
  return flush() && write_now(offset, data, count);
}

bool archive_output::commit() {
  if (!flush()) return false;
  open_ = false;
  system_error error;
  if (!fs_.commit(file_, target_, &error)) {
    report("cannot write ", error);
    return false;
  }
  return true;
}

// held_ is zeroed before the write is tried, so the held bytes are gone whether or not the write
// succeeds; the caller sees false.
bool archive_output::flush() {
  const std::size_t count = held_;
  held_ = 0;
  return count == 0 ||
         write_now(position_ - static_cast<std::int64_t>(count), buffer_.get(), count);
}

bool archive_output::write_now(std::int64_t offset, const void* data, std::size_t count) {
  system_error error;
  if (!fs_.write_at(file_, offset - origin_, data, count, &error)) {
    report("cannot write ", error);
    return false;
  }
  return true;
}

void archive_output::report(const char* what, const system_error& error) {
  // failed_ is set even when no sink listens. The message names path_ through printable_name.
  failed_ = true;
  if (sink_ == nullptr) return;
  karv::core::failure why;
  why.message = printable_name(what + path_ + ": " + error.text);
  why.code = KARV_ERR_IO;
  why.number = error.number;
  why.path = path_;
  sink_->problem(why);
}

// Each pass encodes at most kCopyBufferSize / kEntrySize entries into the scratch buffer. It
// writes them over the space that skip left after the header, entry `first` going to kHeaderSize +
// first * kEntrySize.
bool write_table(const entry_table& table, archive_output& archive) {
  constexpr std::size_t kPerWrite = kCopyBufferSize / kEntrySize;
  for (std::size_t first = 0; first < table.entry_count(); first += kPerWrite) {
    const std::size_t count = std::min(kPerWrite, table.entry_count() - first);
    unsigned char* out = archive.scratch();
    if (out == nullptr) return false;
    table.encode(first, count, out);
    if (!archive.rewrite(static_cast<std::int64_t>(kHeaderSize + first * kEntrySize), out,
                         count * kEntrySize)) {
      return false;
    }
  }
  return true;
}

}  // namespace dovavure
