// A libFuzzer target over the archive reader: every input is opened as an
// archive in memory, and when it opens, every entry is looked up by its name
// and read. Built with clang only:
//
//   CXX=clang++ cmake -S . -B build-fuzz -DKARV_FUZZ=ON -DDOVAVURE_SANITIZE=ON
//   cmake --build build-fuzz -j2 --target karv_reader_fuzz dovavure
//   mkdir corpus && build-fuzz/dovavure corpus/seed.karv some/tree
//   build-fuzz/tests/karv_reader_fuzz -max_total_time=60 corpus
#include <karv_reader.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  karv::reader archive;
  std::string error;
  if (!archive.open_memory(data, size, &error)) return 0;
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    const karv::entry e = archive.entry_at(i);
    const std::size_t found = archive.find(e.name);
    if (found > i || !karv::names_equal_folded(archive.entry_at(found).name, e.name)) std::abort();
    std::string_view bytes;
    std::string copy;
    if (!archive.view(i, &bytes) || !archive.read_all(i, &copy, &error) || copy != bytes) {
      std::abort();
    }
  }
  return 0;
}
