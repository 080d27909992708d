/*
 * Keeps a whole tree in one vector of nodes, with index 0 as the root, and serves it through the
 * file_system calls while counting opens, reads and overlapping batch calls for tests to check.
 * Tests build the tree with the add_ calls and arm the set_, rewrite and fail hooks before the
 * run. From then on, lookup walks path components from a directory node and follows links.
 * open_file hands out handles that map to node indexes until close_file removes them. read_at
 * makes the bytes of sized files block by block, then applies any armed rewrite or shared-mapping
 * swap. Archive output goes to a single temporary that keeps its first 16 MiB, and commit files it
 * in outputs_ under the target's path; most interface calls take the recursive mutex, which lets
 * copy_range call read_at and write_at while holding it.
 */
#include "memory_file_system.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace dovavure_test {

namespace {

using dovavure::node_kind;

// 16 << 20 is 16,777,216 bytes. write_at keeps only the archive bytes below this in the head,
// while the length counts every byte, so an archive of gigabytes costs at most this much memory.
constexpr std::int64_t kKeptBytes = 16 << 20;
// Index of the root node, which the constructor makes as the one default node, a directory; tree
// paths given by tests resolve from here.
constexpr int kRoot = 0;
// The handle of the archive's temporary file, which no real file has.
constexpr dovavure::file_handle kTemporaryHandle = 1;

// A directory handle that holds nothing but a node index. open_directory stores the node after
// following links, so a lookup or listing through a link's handle starts at the link's target.
struct memory_directory : dovavure::directory {
  explicit memory_directory(int node) : node(node) {}
  const int node;
};

// The static_cast assumes the directory came from open_directory, which makes only
// memory_directory objects.
int node_of(const dovavure::directory& dir) {
  return static_cast<const memory_directory&>(dir).node;
}

// Splits on '/' and drops empty and "." parts, so "a//./b/" gives {"a", "b"} and "" or "." gives
// none; ".." is kept as an ordinary name.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::istringstream in(path);
  for (std::string part; std::getline(in, part, '/');) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

// Fills `error` with the errno value and its system message and returns false, so a call can
// report and fail in one return.
bool fail(int number, dovavure::system_error* error) {
  *error = dovavure::system_error{number, std::strerror(number)};
  return false;
}

}  // namespace

memory_file_system::memory_file_system() : nodes_(1) {}

// Each step first follows a link, so a path can pass through a directory link; then it requires a
// directory with a child of that name, and any miss gives -1. The last node comes back unfollowed,
// so a link is returned as the link node itself, and an empty path returns `dir`.
int memory_file_system::lookup(int dir, const std::string& path) const {
  int n = dir;
  for (const std::string& part : components(path)) {
    n = follow(n);
    if (nodes_[n].type != kind::directory) return -1;
    const auto child = nodes_[n].children.find(part);
    if (child == nodes_[n].children.end()) return -1;
    n = child->second;
  }
  return n;
}

// Missing parents are made as directories and the last component with `type`; an existing last
// component throws. E.g. make("a/b/c", kind::file) on an empty tree adds three nodes, a and b as
// directories and c as a file, and returns c's index.
int memory_file_system::make(const std::string& path, kind type) {
  const std::vector<std::string> parts = components(path);
  int n = kRoot;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    auto child = nodes_[n].children.find(parts[i]);
    if (child == nodes_[n].children.end()) {
      nodes_.emplace_back();
      nodes_.back().type = last ? type : kind::directory;
      // The new node is the vector's last, so its index is size() - 1; nodes_[n] is indexed afresh
      // after emplace_back because the vector may have moved.
      child = nodes_[n].children.emplace(parts[i], static_cast<int>(nodes_.size() - 1)).first;
    } else if (last) {
      throw std::logic_error(path + " is made twice");
    }
    n = child->second;
  }
  return n;
}

void memory_file_system::add_directory(const std::string& path) { make(path, kind::directory); }

void memory_file_system::add_file(const std::string& path, const std::string& content) {
  const int n = make(path, kind::file);
  nodes_[n].content = content;
  // The content's length is what the file reports until set_claimed_length changes it.
  nodes_[n].size = static_cast<std::int64_t>(content.size());
}

void memory_file_system::add_sized_file(const std::string& path, std::int64_t size) {
  const int n = make(path, kind::file);
  // No content is stored: read_at makes the bytes, so the size can be gigabytes.
  nodes_[n].sized = true;
  nodes_[n].size = size;
}

void memory_file_system::add_directory_link(const std::string& path, const std::string& target) {
  // The target must already exist. The link is a directory node whose `link` holds the target's
  // index, and follow() puts that index in its place wherever the link is entered or described; a
  // link to an ancestor makes a loop, which kMaxDirectoryOpens bounds.
  const int to = lookup(kRoot, target);
  if (to < 0) throw std::logic_error(target + " does not exist");
  const int n = make(path, kind::directory);
  nodes_[n].link = to;
}

void memory_file_system::add_special(const std::string& path) { make(path, kind::special); }

void memory_file_system::set_size_at_open(const std::string& path, std::int64_t size) {
  const int n = lookup(kRoot, path);
  // Only sized files qualify. open_file overwrites size with this value, so the walk sees one size
  // and the copy another.
  if (n < 0 || !nodes_[n].sized) throw std::logic_error(path + " is not a sized file");
  nodes_[n].size_at_open = size;
}

void memory_file_system::set_claimed_length(const std::string& path, std::int64_t length) {
  const int n = lookup(kRoot, path);
  if (n < 0 || nodes_[n].type != kind::file || nodes_[n].sized) {
    throw std::logic_error(path + " is not a file with content");
  }
  // Changes only the length the file reports; read_at still stops at content.size().
  nodes_[n].size = length;
}

// Offsets 0 to 4095 all give 7 and offsets 4096 to 8191 give 138. Offset 8192 gives 2 * 131 + 7 =
// 269, which an unsigned char keeps as 13.
unsigned char memory_file_system::byte_at(std::int64_t offset) {
  // Constant over blocks of 4 KiB, so that gigabytes are cheap to make, and
  // different from one block to the next, so that a misplaced block shows.
  return static_cast<unsigned char>((offset >> 12) * 131 + 7);
}

std::int64_t memory_file_system::output_length(const std::string& path) const {
  // at() throws std::out_of_range when nothing was committed at `path`; has_output tells first.
  return outputs_.at(path).length;
}

const std::string& memory_file_system::output_head(const std::string& path) const {
  return outputs_.at(path).head;
}

// The modification time is 1 for every file. Size and change time come from the node, so an open
// with size_at_open or a rewrite shows in the version.
dovavure::file_version memory_file_system::version_of_node(int n) const {
  const node& f = nodes_[n];
  dovavure::file_version version;
  version.size = f.size;
  version.modified = 1;
  version.changed = f.changed;
  version.id = info_of(n).id;
  return version;
}

void memory_file_system::map_shared(const std::string& path, const std::string& other) {
  // The path must exist.
  node& f = nodes_[lookup(kRoot, path)];
  f.mapped = true;
  f.remapped = other;
}

// Reports the id of every node marked by map_shared, in node order.
void memory_file_system::find_shared_mappings(dovavure::shared_mappings* found) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  found->files.clear();
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    if (nodes_[n].mapped) found->files.push_back(info_of(static_cast<int>(n)).id);
  }
}

// Describes the followed node: the id is device 1 plus the target's index, so a link and its
// target report the same id. A special node reports node_kind::other.
dovavure::node_info memory_file_system::info_of(int n) const {
  dovavure::node_info info;
  const node& target = nodes_[follow(n)];
  info.kind = target.type == kind::directory ? node_kind::directory
              : target.type == kind::file    ? node_kind::regular
                                             : node_kind::other;
  info.id.device = 1;
  info.id.index = static_cast<std::uint64_t>(follow(n));
  info.size = target.size;
  return info;
}

// A committed archive takes precedence over a tree node of the same path. A missing path or a file
// of the tree comes back as a default archive_target apart from its path and name, and the call
// never fails.
bool memory_file_system::locate_archive(const std::string& path, dovavure::archive_target* target,
                                        dovavure::system_error* /*error*/) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // Archives live beside the tree, at paths of their own.
  *target = dovavure::archive_target();
  target->path = path;
  target->name = path;
  if (outputs_.count(path) != 0) {
    target->exists = true;
    target->info.kind = node_kind::regular;
    target->info.size = outputs_.at(path).length;
  } else if (const int n = lookup(kRoot, path);
             n >= 0 && nodes_[follow(n)].type == kind::directory) {
    // A directory of the tree, as karv diff and patch take one.
    target->exists = true;
    target->info = info_of(n);
  }
  return true;
}

bool memory_file_system::open_directory(const dovavure::directory* parent, const std::string& name,
                                        dovavure::directory_ptr* dir, dovavure::node_id* id,
                                        dovavure::system_error* error) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // Every call counts, whether it succeeds or not, and the count never goes down, so the limit
  // bounds the opens of the whole run.
  if (++directory_opens_ > kMaxDirectoryOpens) return fail(EMFILE, error);
  const int n = lookup(parent != nullptr ? node_of(*parent) : kRoot, name);
  if (n < 0) return fail(ENOENT, error);
  if (nodes_[follow(n)].type != kind::directory) return fail(ENOTDIR, error);
  *id = info_of(n).id;
  // The handle holds the followed node, so an opened directory link lists its target's children.
  dir->reset(new memory_directory(follow(n)));
  return true;
}

bool memory_file_system::list_directory(const dovavure::directory& dir,
                                        std::vector<dovavure::dir_item>* items,
                                        dovavure::system_error* /*error*/) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  items->clear();
  // Reverse order: the walk must sort listings itself.
  const auto& children = nodes_[node_of(dir)].children;
  for (auto child = children.rbegin(); child != children.rend(); ++child) {
    items->push_back(dovavure::dir_item{child->first, info_of(child->second)});
  }
  return true;
}

bool memory_file_system::open_file(const dovavure::directory& dir, const char* name,
                                   dovavure::source_file* file, dovavure::system_error* error) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // Looked up without following, so a directory link is refused like a directory, with errno 0 and
  // a message instead of ENOENT or ENOTDIR.
  const int n = lookup(node_of(dir), name);
  if (n < 0) return fail(ENOENT, error);
  node& f = nodes_[n];
  if (f.type != kind::file) {
    *error = dovavure::system_error{0, "not a regular file"};
    return false;
  }
  // Applied on every open and written into size itself, so later versions and infos of the node
  // report the new size too.
  if (f.size_at_open >= 0) f.size = f.size_at_open;
  // Handles start at 100 and only grow, so a handle is never reused; most_open_files_ keeps the
  // highest count ever open.
  file->handle = next_handle_++;
  file->version = version_of_node(n);
  open_files_[file->handle] = n;
  most_open_files_ = std::max(most_open_files_, open_file_count());
  return true;
}

bool memory_file_system::read_at(dovavure::file_handle file, std::int64_t offset, void* buffer,
                                 std::size_t count, std::size_t* got,
                                 dovavure::system_error* error) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // The failure check runs before any byte is produced, and the counters, swap and rewrite run
  // after the bytes are copied, so the read that sets off a rewrite still returns the old content.
  const node& f = nodes_[open_files_.at(file)];
  if (most_bytes_per_read_ != 0) count = std::min(count, most_bytes_per_read_);
  // Judged on the requested range after clamping: with failing_from 100, a read of 10 bytes at
  // offset 95 fails even if the file ends before 100.
  if (f.failing_from >= 0 && offset + static_cast<std::int64_t>(count) > f.failing_from) {
    *got = 0;
    return fail(EIO, error);
  }
  // A file with content holds its content, whatever length it claims.
  const std::int64_t end = f.sized ? f.size : static_cast<std::int64_t>(f.content.size());
  // The count clamped to what is left before `end`, never below 0. With 10 bytes of content and a
  // count of 16, offset 8 gives 2 and offset 12 gives 0.
  const std::int64_t n = std::max<std::int64_t>(
      0, std::min<std::int64_t>(static_cast<std::int64_t>(count), end - offset));
  auto* out = static_cast<unsigned char*>(buffer);
  if (!f.sized) {
    if (n > 0) std::memcpy(out, f.content.data() + offset, static_cast<std::size_t>(n));
  } else {
    // One memset per 4 KiB block. A read of 200 bytes at offset 4000 fills 96 bytes of
    // byte_at(4000), then 104 of byte_at(4096).
    for (std::int64_t i = 0; i < n;) {
      const std::int64_t block_end = ((offset + i) / 4096 + 1) * 4096;
      const std::int64_t run = std::min(n - i, block_end - (offset + i));
      std::memset(out + i, byte_at(offset + i), static_cast<std::size_t>(run));
      i += run;
    }
  }
  *got = static_cast<std::size_t>(n);
  node& read = nodes_[open_files_.at(file)];
  read.bytes_read += n;
  // Each read swaps the two strings, so successive reads alternate between the two versions while
  // size and change time stay put.
  if (read.mapped && !read.remapped.empty()) std::swap(read.content, read.remapped);
  // A one-shot rewrite, cleared here, so only the first read after arming it sees the change.
  if (read.rewrite) {
    read.rewrite = false;
    read.content = read.rewritten;
    read.size = static_cast<std::int64_t>(read.content.size());
    if (!read.rewrite_hidden) read.changed = kNow;
  }
  return true;
}

bool memory_file_system::version_of(dovavure::file_handle file, dovavure::file_version* version,
                                    dovavure::system_error* /*error*/) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  *version = version_of_node(open_files_.at(file));
  return true;
}

// Wraps open_files and read_files. fetch_add returns the count from before this call, so any value
// above 0 means another batch call is under way. The 200 microsecond sleep, taken before the
// mutex, widens the window in which a second call can overlap; the destructor lowers the count
// even when open_files throws.
class memory_file_system::batch_call {
 public:
  explicit batch_call(memory_file_system& fs) : fs_(fs) {
    if (fs_.batch_calls_.fetch_add(1) > 0) ++fs_.overlapping_batch_calls_;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ~batch_call() { --fs_.batch_calls_; }

 private:
  memory_file_system& fs_;
};

std::size_t memory_file_system::open_files(dovavure::batch_file* batch, std::size_t count) {
  const batch_call call(*this);
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // With a value of k, k calls pass and the next one throws once; the value then stays at -1. E.g.
  // 2 counts down 2, 1, 0 and throws on the third call.
  if (out_of_memory_at_batch_open_ >= 0 && out_of_memory_at_batch_open_-- == 0) {
    throw std::bad_alloc();
  }
  // With fail_batch_opens(2, 1), the first call opens normally, the second and third return 0
  // having opened nothing, and the fourth opens again.
  if (batch_opens_before_failing_ > 0) {
    --batch_opens_before_failing_;
  } else if (failing_batch_opens_ > 0) {
    --failing_batch_opens_;
    return 0;
  }
  const std::size_t opened = file_system::open_files(batch, count);
  // The base's batch open runs first. Unmeasured opens then wipe each opened file's version and
  // mark it unmeasured, so whether a file held still has to come from the clock.
  if (unmeasured_) {
    for (std::size_t i = 0; i < opened; ++i) {
      batch[i].file.version = dovavure::file_version();
      batch[i].file.measured = false;
    }
  }
  return opened;
}

void memory_file_system::read_files(dovavure::batch_file* batch, std::size_t count) {
  const batch_call call(*this);
  // Adds only the overlap counting to the base's batch read.
  file_system::read_files(batch, count);
}

// The clock stands still, with both fields at kNow; the result is whether opens are unmeasured.
bool memory_file_system::read_clock(dovavure::clock_reading* now) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  *now = dovavure::clock_reading{kNow, kNow};
  return unmeasured_;
}

bool memory_file_system::unchanged_since(const dovavure::directory& /*dir*/,
                                         const dovavure::file_version& now,
                                         const dovavure::clock_reading& opened,
                                         const dovavure::clock_reading& /*checked*/) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // The default change time 1 is below kNow, so a file passes. changed_lately or a visible rewrite
  // sets the change time to kNow, which is not below it, so that file fails.
  return now.changed < opened.wall;
}

void memory_file_system::changed_lately(const std::string& path) {
  // The path must exist.
  nodes_[lookup(0, path)].changed = kNow;
}

void memory_file_system::rewrite_after_first_read(const std::string& path,
                                                  const std::string& content, bool hidden) {
  // Armed on the node, so the next read_at through any handle of this file applies it.
  node& f = nodes_[lookup(0, path)];
  f.rewrite = true;
  f.rewrite_hidden = hidden;
  f.rewritten = content;
}

void memory_file_system::rewrite_during_range_copy(const std::string& path,
                                                   const std::string& content) {
  // Applied by the copy_range after the next one that copies anything.
  node& f = nodes_[lookup(0, path)];
  f.range_rewrite = true;
  f.rewritten = content;
}

std::int64_t memory_file_system::range_copied(const std::string& path) const {
  return nodes_[lookup(0, path)].range_copied;
}

std::size_t memory_file_system::copy_range(dovavure::file_handle from, std::int64_t offset,
                                           const dovavure::output_file& to, std::int64_t to_offset,
                                           std::size_t count) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  node& f = nodes_[open_files_.at(from)];
  // range_most_ is 0 unless set, which makes the call copy nothing. range_stop_ then limits to
  // what is left: a stop of 100 with 70 already copied allows at most 30.
  count = std::min(count, range_most_);
  if (range_stop_ >= 0) {
    count = std::min<std::size_t>(
        count, static_cast<std::size_t>(std::max<std::int64_t>(0, range_stop_ - f.range_copied)));
  }
  if (count == 0) return 0;
  // The bytes as a read gives them, and with the same effects on the file.
  std::string bytes(count, '\0');
  std::size_t got = 0;
  dovavure::system_error error;
  // Going through read_at brings read failures, bytes_read, swaps and rewrites along as for an
  // ordinary read; a failed read leaves got at 0, so nothing is written.
  read_at(from, offset, &bytes[0], count, &got, &error);
  if (got > 0 && !write_at(to, to_offset, bytes.data(), got, &error)) return 0;
  // Indexed again after the calls, which took their own references to the node.
  node& copied = nodes_[open_files_.at(from)];
  copied.range_copied += static_cast<std::int64_t>(got);
  if (copied.range_rewrite) {
    copied.range_rewrite = false;
    copied.content = copied.rewritten;
    copied.size = static_cast<std::int64_t>(copied.content.size());
    copied.changed = kNow;
  }
  return got;
}

void memory_file_system::fail_reads_from(const std::string& path, std::int64_t offset) {
  nodes_[lookup(0, path)].failing_from = offset;
}

std::int64_t memory_file_system::bytes_read(const std::string& path) const {
  return nodes_[lookup(0, path)].bytes_read;
}

void memory_file_system::close_file(dovavure::file_handle file) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // An unknown or already closed handle throws, so a second close fails the test at once.
  if (open_files_.erase(file) != 1) throw std::logic_error("a file closed twice");
}

bool memory_file_system::create_temporary(const dovavure::archive_target& target,
                                          dovavure::output_file* file,
                                          dovavure::system_error* /*error*/) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // Only one temporary can exist at a time. It is kept in temporary_, not on disk, and its handle
  // is always kTemporaryHandle.
  if (temporary_open_) throw std::logic_error("two temporary files");
  temporary_ = output();
  temporary_open_ = true;
  file->handle = kTemporaryHandle;
  file->temp_path = target.path + ".tmp";
  return true;
}

bool memory_file_system::write_at(const dovavure::output_file& file, std::int64_t offset,
                                  const void* data, std::size_t count,
                                  dovavure::system_error* error) {
  // Any other file is one that the library's writer made on disk for
  // itself (the spool of the files it is given).
  if (file.handle != kTemporaryHandle) {
    // A fresh real file system serves the write; the spool's handle must therefore be one that the
    // real calls understand.
    return dovavure::utf8_path_file_system().write_at(file, offset, data, count, error);
  }
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (!temporary_open_) throw std::logic_error("a write without a temporary file");
  const auto end = offset + static_cast<std::int64_t>(count);
  // The head grows zero-filled to cover any gap. E.g. 100 bytes written 40 bytes before 16 MiB
  // keep 40 bytes in the head and set the length to 16 MiB + 60.
  if (offset < kKeptBytes) {
    const std::int64_t kept_end = std::min(end, kKeptBytes);
    std::string& head = temporary_.head;
    if (static_cast<std::int64_t>(head.size()) < kept_end) head.resize(kept_end);
    std::memcpy(&head[static_cast<std::size_t>(offset)], data,
                static_cast<std::size_t>(kept_end - offset));
  }
  // The length is the furthest end ever written, so a write at an earlier offset never shrinks it.
  temporary_.length = std::max(temporary_.length, end);
  return true;
}

bool memory_file_system::commit(const dovavure::output_file& /*file*/,
                                const dovavure::archive_target& target,
                                dovavure::system_error* /*error*/) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // Replaces any archive committed earlier at the same path; temporary_ stays as it is until the
  // next create_temporary resets it.
  outputs_[target.path] = temporary_;
  temporary_open_ = false;
  return true;
}

void memory_file_system::discard(const dovavure::output_file& /*file*/) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // Only ends the temporary; nothing goes to outputs_.
  temporary_open_ = false;
}

}  // namespace dovavure_test
