// Several threads reading one archive at once through one reader, as
// karv_reader.h and karv.h allow: built with ThreadSanitizer, which fails
// the run on any data race, and checked against a single-threaded read.
//
// Usage: reader_threads ARCHIVE   (exit status 0 when every read agrees)
#include <karv.h>
#include <karv_reader.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 4;

std::atomic<int> failures{0};

void fail(const std::string& what) {
  std::fprintf(stderr, "reader_threads: %s\n", what.c_str());
  ++failures;
}

// Reads every entry of `archive`, starting at a different one in each
// thread, and compares with `expected`.
void read_everything(const karv::reader& archive, const std::vector<std::string>& expected,
                     int thread) {
  const std::size_t count = archive.entry_count();
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = (k + static_cast<std::size_t>(thread) * count / kThreads) % count;
    const karv::entry e = archive.entry_at(i);
    if (archive.find(e.name) != i) fail("find " + std::string(e.name));
    std::string bytes;
    if (!archive.read_all(i, &bytes, nullptr) || bytes != expected[i]) {
      fail("read_all " + std::string(e.name));
    }
    char middle[16];
    std::size_t got = 0;
    const std::size_t from = e.size / 2;
    if (!archive.read(i, from, middle, sizeof middle, &got, nullptr) ||
        std::string(middle, got) != expected[i].substr(from, sizeof middle)) {
      fail("read " + std::string(e.name));
    }
    std::string_view view;
    if (archive.view(i, &view) && view != expected[i]) fail("view " + std::string(e.name));
  }
}

// The same through the C interface, with each thread's own error.
void read_through_c(const karv_reader* archive, const std::vector<std::string>& expected,
                    int thread) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    std::string bytes(expected[i].size(), '\0');
    if (karv_read_all(archive, i, &bytes[0], bytes.size()) != 0 || bytes != expected[i]) {
      fail("karv_read_all " + std::to_string(i));
    }
    // Every entry at once, in a batch that several threads make together:
    // one has the reader's queue, the others queues of their own. (Built
    // here without liburing: it maps its rings with system calls of its
    // own, which ThreadSanitizer does not see, so a ring mapped where a
    // finished thread's was looks like a race. ReadMany.ThreadsShareOneReader
    // runs the rings from several threads.)
    if (i % 16 == 0) {
      std::vector<std::string> all(expected.size());
      std::vector<karv_request> requests(expected.size());
      for (std::size_t k = 0; k < all.size(); ++k) {
        all[k].assign(expected[k].size(), '\0');
        requests[k] = {k, 0, &all[k][0], all[k].size(), 0, 0};
      }
      if (karv_read_many(archive, requests.data(), requests.size()) != 0 || all != expected) {
        fail("karv_read_many in thread " + std::to_string(thread));
      }
    }
    const std::size_t past = expected.size() + static_cast<std::size_t>(thread);
    char byte;
    if (karv_read(archive, past, 0, &byte, 1, nullptr) == 0 ||
        std::string(karv_last_error()).find("no entry " + std::to_string(past)) ==
            std::string::npos) {
      fail("thread " + std::to_string(thread) + " sees another's error: " + karv_last_error());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: reader_threads ARCHIVE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // Readers moved into place before the threads start, as a program that
  // keeps them in a vector does.
  std::vector<karv::reader> readers;
  for (int k = 0; k < 2; ++k) {
    karv::reader archive;
    std::string error;
    const bool opened = k == 0 ? archive.open_file(argv[1], &error)
                               : archive.open_memory(image.data(), image.size(), &error);
    if (!opened) {
      std::fprintf(stderr, "reader_threads: %s\n", error.c_str());
      return 1;
    }
    readers.push_back(std::move(archive));
  }
  karv_reader* c_archive = karv_open_file(argv[1]);
  if (c_archive == nullptr || readers[0].entry_count() == 0) {
    std::fprintf(stderr, "reader_threads: %s\n", karv_last_error());
    return 1;
  }
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < readers[0].entry_count(); ++i) {
    const karv::entry e = readers[0].entry_at(i);
    expected.push_back(image.substr(e.offset, e.size));
  }

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (const karv::reader& archive : readers) read_everything(archive, expected, t);
      read_through_c(c_archive, expected, t);
    });
  }
  for (std::thread& t : threads) t.join();
  karv_close(c_archive);
  if (failures != 0) return 1;
  std::printf("%d threads read %zu entries each, four ways\n", kThreads, expected.size());
  return 0;
}
