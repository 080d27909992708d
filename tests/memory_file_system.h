// A file system held in memory, behind the same interface as the real ones,
// for tests of the walk and the copy where a real file is not the point:
// trees of any shape, files of gigabytes that take no memory, links that
// loop, and a count of everything left open.
#ifndef DOVAVURE_TESTS_MEMORY_FILE_SYSTEM_H_
#define DOVAVURE_TESTS_MEMORY_FILE_SYSTEM_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace dovavure_test {

class memory_file_system : public dovavure::file_system {
 public:
  // Opening more directories than this fails: a walk that never ends shows
  // as errors instead of a hang.
  static constexpr int kMaxDirectoryOpens = 400000;

  memory_file_system();

  // The tree. Paths are relative to the working directory, with '/'
  // between components; parents are made as needed.
  void add_directory(const std::string& path);
  void add_file(const std::string& path, const std::string& content);
  // A file of `size` bytes that takes no memory; its bytes are byte_at(offset).
  void add_sized_file(const std::string& path, std::int64_t size);
  // A link to the directory at `target`, followed like a directory.
  void add_directory_link(const std::string& path, const std::string& target);
  // A FIFO, device or socket.
  void add_special(const std::string& path);
  // The file at `path` has `size` bytes once it is opened: it changed
  // between the walk and the copy.
  void set_size_at_open(const std::string& path, std::int64_t size);
  // The file at `path`, made by add_file, says its length is `length`
  // while it holds its content: more bytes than its length says, as the
  // system's generated files do, or fewer.
  void set_claimed_length(const std::string& path, std::int64_t length);
  // Every read delivers at most `bytes` bytes, as a pipe or a network file
  // system may: readers must loop until they have what they asked for.
  void set_most_bytes_per_read(std::size_t bytes) { most_bytes_per_read_ = bytes; }
  // A read of the file at `path` that reaches past its first `offset`
  // bytes fails ("Input/output error"), as a bad block on a disk makes it.
  void fail_reads_from(const std::string& path, std::int64_t offset);

  static unsigned char byte_at(std::int64_t offset);

  // The archive committed at `path`: its length and its first bytes (all of
  // them up to 16 MiB).
  bool has_output(const std::string& path) const { return outputs_.count(path) != 0; }
  std::int64_t output_length(const std::string& path) const;
  const std::string& output_head(const std::string& path) const;

  // Claims to batch its calls, so that the copy opens and reads files a
  // batch at a time, through the interface's default batch calls.
  void set_batched(bool batched) { batched_ = batched; }
  bool batches_calls() const override { return batched_; }
  // With unmeasured opens, a batch is opened and read beside the copy of
  // the one before, as on the system's: every call holds one lock.
  bool serves_two_threads() const override { return batched_ && unmeasured_ && two_threads_; }
  void set_two_threads(bool two) { two_threads_ = two; }
  // Batch calls (open_files, read_files) that began while another was under
  // way: the system's batches share one ring, which serves one at a time.
  // Each batch call lingers a little, so that two that overlap show.
  int overlapping_batch_calls() const { return overlapping_batch_calls_; }

  // Opens the files of a batch unmeasured, as the POSIX layer does, with a
  // clock that tells from their change times whether they held still:
  // every file last changed long before the run, unless changed_lately.
  void set_unmeasured_opens(bool unmeasured) { unmeasured_ = unmeasured; }
  // The file at `path` was changed just before the run, too recently for
  // its change time to show whether it changed again once opened.
  void changed_lately(const std::string& path);
  // After its first read, the file at `path` holds `content` instead, and
  // its change time shows the change unless `hidden` (a file system whose
  // change times cannot be trusted).
  void rewrite_after_first_read(const std::string& path, const std::string& content,
                                bool hidden = false);
  // A process holds the file at `path` mapped shared, as
  // find_shared_mappings tells, and, where `other` is given (as long as
  // the file), rewrites it through the mapping after every read, its times
  // left as they were: its content and `other` swap places.
  void map_shared(const std::string& path, const std::string& other = std::string());
  // The next `count` batch opens open nothing, as when descriptors run
  // out: the copy opens the batch's first file alone.
  void fail_batch_opens(int count) { failing_batch_opens_ = count; }
  // The batch open after the first `after` ones runs out of memory.
  void run_out_of_memory_at_batch_open(int after) { out_of_memory_at_batch_open_ = after; }
  // The same, for the batch opens that follow the first `after` ones.
  void fail_batch_opens(int count, int after) {
    failing_batch_opens_ = count;
    batch_opens_before_failing_ = after;
  }
  // copy_range copies, as a system that moves bytes from file to file
  // does, at most `most_per_call` bytes a call (0: it copies nothing, the
  // default), and no more of a file once `stop_after` bytes of it were
  // copied that way (as a system that stops copying a file part way).
  void set_range_copies(std::size_t most_per_call, std::int64_t stop_after = -1) {
    range_most_ = most_per_call;
    range_stop_ = stop_after;
  }
  // After the first copy_range of the file at `path`, it holds `content`
  // instead, its change time showing it: it changed during the copy.
  void rewrite_during_range_copy(const std::string& path, const std::string& content);
  // Bytes of the file at `path` copied by copy_range so far.
  std::int64_t range_copied(const std::string& path) const;
  // Bytes read from the file at `path` so far.
  std::int64_t bytes_read(const std::string& path) const;

  int open_file_count() const { return static_cast<int>(open_files_.size()); }
  int most_open_files() const { return most_open_files_; }
  bool temporary_exists() const { return temporary_open_; }

  // file_system
  bool locate_archive(const std::string& path, dovavure::archive_target* target,
                      dovavure::system_error* error) override;
  bool open_directory(const dovavure::directory* parent, const std::string& name,
                      dovavure::directory_ptr* dir, dovavure::node_id* id,
                      dovavure::system_error* error) override;
  bool list_directory(const dovavure::directory& dir, std::vector<dovavure::dir_item>* items,
                      dovavure::system_error* error) override;
  bool open_file(const dovavure::directory& dir, const char* name, dovavure::source_file* file,
                 dovavure::system_error* error) override;
  bool read_at(dovavure::file_handle file, std::int64_t offset, void* buffer, std::size_t count,
               std::size_t* got, dovavure::system_error* error) override;
  bool version_of(dovavure::file_handle file, dovavure::file_version* version,
                  dovavure::system_error* error) override;
  std::size_t open_files(dovavure::batch_file* batch, std::size_t count) override;
  void read_files(dovavure::batch_file* batch, std::size_t count) override;
  bool read_clock(dovavure::clock_reading* now) override;
  bool unchanged_since(const dovavure::directory& dir, const dovavure::file_version& now,
                       const dovavure::clock_reading& opened,
                       const dovavure::clock_reading& checked) override;
  void close_file(dovavure::file_handle file) override;
  void find_shared_mappings(dovavure::shared_mappings* found) override;
  bool create_temporary(const dovavure::archive_target& target, dovavure::output_file* file,
                        dovavure::system_error* error) override;
  bool write_at(const dovavure::output_file& file, std::int64_t offset, const void* data,
                std::size_t count, dovavure::system_error* error) override;
  std::size_t copy_range(dovavure::file_handle from, std::int64_t offset,
                         const dovavure::output_file& to, std::int64_t to_offset,
                         std::size_t count) override;
  bool commit(const dovavure::output_file& file, const dovavure::archive_target& target,
              dovavure::system_error* error) override;
  void discard(const dovavure::output_file& file) override;

 private:
  enum class kind { directory, file, special };
  struct node {
    kind type = kind::directory;
    std::map<std::string, int> children;  // of a directory
    int link = -1;                        // the directory a link leads to
    std::string content;
    bool sized = false;  // bytes from byte_at, not from content
    std::int64_t size = 0;
    std::int64_t size_at_open = -1;
    std::int64_t changed = 1;  // on the clock below
    std::int64_t bytes_read = 0;
    std::int64_t failing_from = -1;  // reads past this offset fail
    bool range_rewrite = false;      // rewritten after the first copy_range
    std::int64_t range_copied = 0;
    bool rewrite = false;         // rewritten after the first read
    bool rewrite_hidden = false;  // the rewrite leaves the change time as it was
    std::string rewritten;
    bool mapped = false;   // held mapped shared by a process
    std::string remapped;  // what it swaps its content with after each read
  };
  struct output {
    std::string head;
    std::int64_t length = 0;
  };

  int follow(int n) const { return nodes_[n].link >= 0 ? nodes_[n].link : n; }
  int lookup(int dir, const std::string& path) const;  // -1 when missing
  int make(const std::string& path, kind type);
  dovavure::node_info info_of(int n) const;
  dovavure::file_version version_of_node(int n) const;

  class batch_call;
  std::recursive_mutex mutex_;
  std::atomic<int> batch_calls_{0};
  std::atomic<int> overlapping_batch_calls_{0};
  std::vector<node> nodes_;
  std::map<std::string, output> outputs_;
  output temporary_;
  bool temporary_open_ = false;
  std::map<dovavure::file_handle, int> open_files_;  // handle -> node
  dovavure::file_handle next_handle_ = 100;
  int most_open_files_ = 0;
  int directory_opens_ = 0;
  bool batched_ = false;
  bool unmeasured_ = false;
  int failing_batch_opens_ = 0;
  int batch_opens_before_failing_ = 0;
  int out_of_memory_at_batch_open_ = -1;
  bool two_threads_ = true;
  static constexpr std::int64_t kNow = 1000;  // the clock, which stands still
  std::size_t most_bytes_per_read_ = 0;       // 0: no limit
  std::size_t range_most_ = 0;
  std::int64_t range_stop_ = -1;
};

}  // namespace dovavure_test

#endif  // DOVAVURE_TESTS_MEMORY_FILE_SYSTEM_H_
