// Loads every file of a tree as a program loads its assets, in a shuffled
// order (the same every run), each into a staging area that is reused, and
// prints the seconds that the loading took (the archive's open, made before,
// is not counted) and a checksum of what it loaded, so that the ways can be
// seen to load the same bytes. bench/run --load runs it.
//
// Usage: karv_load WAY ARCHIVE TREE
//   loose  each file of TREE: open, fstat, read, close, into one buffer
//   read   karv_find and karv_read, one file at a time, into one buffer
//   many   karv_find for 256 files, then one karv_read_many, a slot each
//   floor  karv_find, then a copy from the archive mapped into memory, its
//          pages faulted in as they are copied
//   copy   the same from a mapping faulted in before the loading: the
//          least that loading from the archive can cost (warm: faulting
//          the mapping in reads the whole archive)
// The names are the archive's, so the archive must be of TREE.
#include <karv.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBatch = 256;

int fail(const std::string& what) {
  std::fprintf(stderr, "karv_load: %s\n", what.c_str());
  return 1;
}

// A few bytes of each file, so that two ways that load different bytes
// (or none) show it, at no cost beside the load.
std::uint64_t mix(std::uint64_t sum, const unsigned char* bytes, std::size_t size) {
  sum = sum * 1099511628211u + size;
  if (size > 0) sum = sum * 31 + bytes[0] * 7 + bytes[size / 2] * 3 + bytes[size - 1];
  return sum;
}

#ifdef _WIN32
std::wstring wide(const std::string& path) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, &out[0], n);
  out.resize(static_cast<std::size_t>(n) - 1);
  return out;
}

// Open, learn the size, read, close: what a program does with loose files.
bool load_loose(const std::string& path, std::vector<unsigned char>* buffer, std::size_t* size) {
  const HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER length;
  bool ok = GetFileSizeEx(h, &length) != 0;
  *size = ok ? static_cast<std::size_t>(length.QuadPart) : 0;
  if (ok && *size > buffer->size()) buffer->resize(*size);
  DWORD got = 0;
  ok = ok &&
       (*size == 0 || (ReadFile(h, buffer->data(), static_cast<DWORD>(*size), &got, nullptr) != 0 &&
                       got == *size));
  CloseHandle(h);
  return ok;
}

// The archive mapped into memory, whole.
const void* map_archive(const std::string& path, std::size_t* length, bool populate) {
  const HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  LARGE_INTEGER size;
  GetFileSizeEx(h, &size);
  *length = static_cast<std::size_t>(size.QuadPart);
  const HANDLE mapping = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
  CloseHandle(h);
  if (mapping == nullptr) return nullptr;
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  CloseHandle(mapping);
  if (view != nullptr && populate) {
    volatile unsigned char sink = 0;
    for (std::size_t at = 0; at < *length; at += 4096) {
      sink = sink + static_cast<const unsigned char*>(view)[at];
    }
  }
  return view;
}
#else
bool load_loose(const std::string& path, std::vector<unsigned char>* buffer, std::size_t* size) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  *size = ok ? static_cast<std::size_t>(st.st_size) : 0;
  if (ok && *size > buffer->size()) buffer->resize(*size);
  std::size_t done = 0;
  while (ok && done < *size) {
    const ssize_t n = read(fd, buffer->data() + done, *size - done);
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  close(fd);
  return ok;
}

const void* map_archive(const std::string& path, std::size_t* length, bool populate) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return nullptr;
  }
  *length = static_cast<std::size_t>(st.st_size);
  void* view =
      mmap(nullptr, *length, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
  close(fd);
  return view == MAP_FAILED ? nullptr : view;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: karv_load loose|read|many|floor|copy ARCHIVE TREE");
  const std::string way = argv[1];
  const std::string archive_path = argv[2];
  const std::string tree = argv[3];
  const bool mapped = way == "floor" || way == "copy";
  if (way != "loose" && way != "read" && way != "many" && !mapped) {
    return fail("unknown way '" + way + "'");
  }

  karv_reader* archive = nullptr;
  if (mapped) {
    std::size_t length = 0;
    const void* view = map_archive(archive_path, &length, way == "copy");
    if (view == nullptr) return fail("cannot map " + archive_path);
    archive = karv_open_memory(view, length);
  } else {
    archive = karv_open_file(archive_path.c_str());
  }
  if (archive == nullptr) return fail(karv_last_error());
  const std::size_t count = karv_entry_count(archive);
  std::vector<std::string> names;
  std::size_t largest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = karv_entry_name(archive, i);
    std::replace(name.begin(), name.end(), '\\', '/');
    names.push_back(name);
    largest = std::max<std::size_t>(largest, karv_entry_size(archive, i));
  }
  std::mt19937 random(20240517);
  std::shuffle(names.begin(), names.end(), random);
  std::vector<std::string> paths;
  if (way == "loose") {
    for (const std::string& name : names) paths.push_back(tree + "/" + name);
  }

  std::vector<unsigned char> buffer(std::max<std::size_t>(largest, 1));
  std::vector<unsigned char> slots(kBatch * std::max<std::size_t>(largest, 1));
  std::vector<karv_request> requests(kBatch);
  std::uint64_t sum = 0;
  std::uint64_t bytes = 0;

  const auto start = std::chrono::steady_clock::now();
  if (way == "loose") {
    for (const std::string& path : paths) {
      std::size_t size = 0;
      if (!load_loose(path, &buffer, &size)) return fail("cannot load " + path);
      sum = mix(sum, buffer.data(), size);
      bytes += size;
    }
  } else if (way == "read" || mapped) {
    for (const std::string& name : names) {
      const std::size_t i = karv_find(archive, name.c_str());
      std::size_t got = 0;
      if (i == KARV_NOT_FOUND ||
          karv_read(archive, i, 0, buffer.data(), karv_entry_size(archive, i), &got) != 0) {
        return fail("cannot load " + name + ": " + karv_last_error());
      }
      sum = mix(sum, buffer.data(), got);
      bytes += got;
    }
  } else {
    for (std::size_t first = 0; first < names.size(); first += kBatch) {
      const std::size_t n = std::min(kBatch, names.size() - first);
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = karv_find(archive, names[first + k].c_str());
        if (i == KARV_NOT_FOUND) return fail("cannot find " + names[first + k]);
        requests[k].index = i;
        requests[k].position = 0;
        requests[k].buffer = slots.data() + k * largest;
        requests[k].count = karv_entry_size(archive, i);
      }
      if (karv_read_many(archive, requests.data(), n) != 0) {
        return fail(std::string("cannot load a batch: ") + karv_last_error());
      }
      for (std::size_t k = 0; k < n; ++k) {
        sum = mix(sum, static_cast<const unsigned char*>(requests[k].buffer), requests[k].got);
        bytes += requests[k].got;
      }
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.6f %zu files %llu bytes checksum %016llx\n", took.count(), names.size(),
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(sum));
  karv_close(archive);
  return 0;
}
