// The reader library on one archive: opening it with every check, against
// the floor of any open (read the header and the table, hash every name
// once), and lookups by name. Google Benchmark; bench/run --reader builds it
// and runs it on the max tree's archive. Also a search path over that
// archive: its mount, and listing every directory, first and again.
//
// Usage: karv_reader_bench ARCHIVE [--benchmark_... options]
#include <benchmark/benchmark.h>
#include <karv_reader.h>
#include <karv_search_path.h>

#include <cstdio>
#include <string>
#include <vector>

#include "format/archive_format.h"
#include "platform/archive_input.h"

namespace {

std::string archive_path;

// Reads the header and the table as an open must, and hashes every name
// once: what no open that checks the hashes can do without.
void floor_of_open(benchmark::State& state) {
  std::vector<unsigned char> table;
  for (auto _ : state) {
    dovavure::archive_file file = -1;
    std::int64_t length = 0;
    std::string error;
    unsigned char header[dovavure::kHeaderSize];
    std::size_t got = 0;
    if (!dovavure::open_archive_file(archive_path, &file, &length, &error) ||
        !dovavure::read_archive_file(file, 0, header, sizeof header, &got, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const std::size_t count = dovavure::load_u32(header);
    table.resize(count * dovavure::kEntrySize);
    dovavure::read_archive_file(file, dovavure::kHeaderSize, table.data(), table.size(), &got,
                                &error);
    dovavure::close_archive_file(file);
    std::uint32_t all = 0;
    for (std::size_t i = 0; i < count; ++i) {
      all ^= dovavure::name_hash(reinterpret_cast<const char*>(
          table.data() + i * dovavure::kEntrySize + dovavure::kEntryNameOffset));
    }
    benchmark::DoNotOptimize(all);
  }
}

void open_and_check(benchmark::State& state) {
  for (auto _ : state) {
    karv::reader archive;
    std::string error;
    if (!archive.open_file(archive_path, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(archive.entry_count());
  }
}

// One lookup per iteration, of every name in turn, as stored and as a
// program asks for it ('/' and capitals).
void find(benchmark::State& state) {
  karv::reader archive;
  std::string error;
  if (!archive.open_file(archive_path, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<std::string> names;
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    std::string name(archive.entry_at(i).name);
    for (char& c : name) {
      if (c == '\\') c = '/';
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    names.push_back(name);
  }
  std::size_t next = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    found += archive.find(names[next]) != karv::reader::npos;
    if (++next == names.size()) next = 0;
  }
  if (found != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a name was lost");
}

// Every directory of the archive, as a search path lists them.
std::vector<std::string> all_directories(const karv::search_path& path) {
  std::vector<std::string> directories = {""};
  for (std::size_t i = 0; i < directories.size(); ++i) {
    std::vector<karv::listed_name> names;
    path.list(directories[i], &names, nullptr);
    for (const karv::listed_name& n : names) {
      if (n.is_directory) {
        directories.push_back(directories[i].empty() ? n.name : directories[i] + "\\" + n.name);
      }
    }
  }
  return directories;
}

// The archive mounted in a search path: open and check, nothing more.
void search_path_mount(benchmark::State& state) {
  for (auto _ : state) {
    karv::search_path path;
    std::string error;
    if (!path.mount_file(archive_path, karv::mount_at::last, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(path);
  }
}

// Mounted, then every directory listed once: the mount builds its index of
// directories on the first listing.
void search_path_mount_and_list_all(benchmark::State& state) {
  std::vector<std::string> directories;
  {
    karv::search_path path;
    path.mount_file(archive_path, karv::mount_at::last, nullptr);
    directories = all_directories(path);
  }
  std::vector<karv::listed_name> names;
  for (auto _ : state) {
    karv::search_path path;
    std::string error;
    if (!path.mount_file(archive_path, karv::mount_at::last, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    for (const std::string& d : directories) path.list(d, &names, nullptr);
  }
}

// Every directory listed again, the index built.
void search_path_list_all_again(benchmark::State& state) {
  karv::search_path path;
  std::string error;
  if (!path.mount_file(archive_path, karv::mount_at::last, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::vector<std::string> directories = all_directories(path);
  std::vector<karv::listed_name> names;
  for (auto _ : state) {
    for (const std::string& d : directories) path.list(d, &names, nullptr);
  }
}

}  // namespace

BENCHMARK(search_path_mount)->Unit(benchmark::kMillisecond);
BENCHMARK(search_path_mount_and_list_all)->Unit(benchmark::kMillisecond);
BENCHMARK(search_path_list_all_again)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_of_open)->Unit(benchmark::kMillisecond);
BENCHMARK(open_and_check)->Unit(benchmark::kMillisecond);
BENCHMARK(find)->Unit(benchmark::kNanosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: karv_reader_bench ARCHIVE [--benchmark_... options]\n");
    return 2;
  }
  archive_path = argv[1];
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
