// The C interface to karv::search_path (karv.h). No exception leaves it:
// std::bad_alloc becomes an error.
#include <karv.h>
#include <karv_search_path.h>

#include <new>
#include <string>
#include <vector>

#include "read/c_api_error.h"

// Each handle wraps one C++ object so C callers only ever hold a pointer. It is made with new by a
// matching constructor function and destroyed by the matching _free or _close function.
struct karv_search_path {
  karv::search_path path;
};

struct karv_file {
  karv::file file;
};

// The listing owns its names. The pointers that karv_listing_name and karv_listing_mount return
// point into these strings, so they stay valid only until karv_listing_free.
struct karv_listing {
  std::vector<karv::listed_name> names;
};

namespace {

using karv::detail::set_last_error;

// A null argument becomes an error named after `what`; for example, "search path" gives "no search
// path: it is NULL".
bool check(const void* pointer, const char* what) {
  if (pointer != nullptr) return true;
  set_last_error(std::string("no ") + what + ": it is NULL");
  return false;
}

// Any int other than the two constants fails with an error that quotes the value, and leaves *at
// unwritten.
bool where_of(int where, karv::mount_at* at) {
  if (where != KARV_MOUNT_FIRST && where != KARV_MOUNT_LAST) {
    set_last_error("mount position " + std::to_string(where) +
                   ": neither KARV_MOUNT_FIRST nor KARV_MOUNT_LAST");
    return false;
  }
  *at = where == KARV_MOUNT_FIRST ? karv::mount_at::first : karv::mount_at::last;
  return true;
}

// Runs a mount call and turns its result into 0 or -1.
template <typename Mount>
int mount_with(karv_search_path* path, int where, Mount mount) {
  karv::mount_at at;
  // A null path or a bad position returns -1 before `mount` runs. This is why the callers' lambdas
  // may dereference path without checking it themselves.
  if (!check(path, "search path") || !where_of(where, &at)) return -1;
  try {
    std::string error;
    // A mount failure comes back as false plus text in error; only std::bad_alloc is caught as an
    // exception.
    if (!mount(at, &error)) {
      set_last_error(error);
      return -1;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    set_last_error("not enough memory to mount");
    return -1;
  }
}

// Bounds-checks the index, so every accessor below returns its empty value (null or 0) for a null
// listing or for any index >= count.
const karv::listed_name* listed(const karv_listing* listing, size_t index) {
  if (listing == nullptr || index >= listing->names.size()) return nullptr;
  return &listing->names[index];
}

}  // namespace

extern "C" {

karv_search_path* karv_search_path_new(void) {
  // The nothrow form returns null instead of throwing, so running out of memory becomes an error
  // without a try block.
  auto* path = new (std::nothrow) karv_search_path;
  if (path == nullptr) set_last_error("not enough memory for a search path");
  return path;
}

// Deleting a null pointer does nothing, so freeing a null handle is allowed.
void karv_search_path_free(karv_search_path* path) { delete path; }

int karv_mount_file(karv_search_path* path, const char* file, int where) {
  if (!check(file, "archive path")) return -1;
  return mount_with(path, where, [&](karv::mount_at at, std::string* error) {
    return path->path.mount_file(file, at, error);
  });
}

int karv_mount_memory(karv_search_path* path, const void* data, size_t length, const char* name,
                      int where) {
  if (!check(name, "mount name")) return -1;
  // A null pointer is accepted only with length 0, which mounts an empty archive.
  if (data == nullptr && length != 0) {
    set_last_error("no archive bytes: the pointer is NULL");
    return -1;
  }
  // Gives mount_memory a non-null address when data is null and length is 0.
  static const unsigned char kNothing = 0;
  return mount_with(path, where, [&](karv::mount_at at, std::string* error) {
    return path->path.mount_memory(data != nullptr ? data : &kNothing, length, name, at, error);
  });
}

int karv_mount_directory(karv_search_path* path, const char* directory, int where) {
  if (!check(directory, "directory path")) return -1;
  return mount_with(path, where, [&](karv::mount_at at, std::string* error) {
    return path->path.mount_directory(directory, at, error);
  });
}

int karv_unmount(karv_search_path* path, const char* name) {
  if (!check(path, "search path") || !check(name, "mount name")) return -1;
  try {
    std::string error;
    if (!path->path.unmount(name, &error)) {
      set_last_error(error);
      return -1;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    set_last_error("not enough memory to unmount");
    return -1;
  }
}

int karv_lookup(const karv_search_path* path, const char* name, uint64_t* size) {
  // *size is zeroed first, so it stays 0 for every result except KARV_IS_FILE.
  if (size != nullptr) *size = 0;
  // Null arguments, absent names and out of memory all return 0. Of these, only out of memory sets
  // the last error.
  if (path == nullptr || name == nullptr) return 0;
  try {
    karv::listed_name found;
    if (!path->path.lookup(name, &found)) return 0;
    if (found.is_directory) return KARV_IS_DIRECTORY;
    if (size != nullptr) *size = found.size;
    return KARV_IS_FILE;
  } catch (const std::bad_alloc&) {
    set_last_error("not enough memory to look a name up");
    return 0;
  }
}

karv_file* karv_file_open(const karv_search_path* path, const char* name) {
  if (!check(path, "search path") || !check(name, "name")) return nullptr;
  try {
    // A plain new throws std::bad_alloc into the catch below. If the open fails, the handle is
    // deleted so it is not leaked.
    auto* opened = new karv_file;
    std::string error;
    if (!path->path.open(name, &opened->file, &error)) {
      delete opened;
      set_last_error(error);
      return nullptr;
    }
    return opened;
  } catch (const std::bad_alloc&) {
    set_last_error(std::string("not enough memory to open ") + name);
    return nullptr;
  }
}

// A null file reads as size 0.
uint64_t karv_file_size(const karv_file* file) { return file == nullptr ? 0 : file->file.size(); }

int karv_file_read(const karv_file* file, uint64_t position, void* buffer, size_t count,
                   size_t* got) {
  // *got is zeroed first, so callers see 0 on every failure path.
  if (got != nullptr) *got = 0;
  if (!check(file, "file")) return -1;
  // A null buffer is allowed only for a read of 0 bytes.
  if (buffer == nullptr && count != 0) {
    set_last_error("no buffer: it is NULL");
    return -1;
  }
  try {
    std::string error;
    if (!file->file.read(position, buffer, count, got, &error)) {
      set_last_error(error);
      return -1;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    set_last_error("not enough memory to read");
    return -1;
  }
}

void karv_file_close(karv_file* file) { delete file; }

karv_listing* karv_list(const karv_search_path* path, const char* directory) {
  if (!check(path, "search path") || !check(directory, "directory name")) return nullptr;
  try {
    // Same pattern as karv_file_open: the listing is deleted if list fails, and an allocation
    // failure inside list lands in the catch.
    auto* listing = new karv_listing;
    std::string error;
    if (!path->path.list(directory, &listing->names, &error)) {
      delete listing;
      set_last_error(error);
      return nullptr;
    }
    return listing;
  } catch (const std::bad_alloc&) {
    set_last_error("not enough memory to list a directory");
    return nullptr;
  }
}

size_t karv_listing_count(const karv_listing* listing) {
  return listing == nullptr ? 0 : listing->names.size();
}

const char* karv_listing_name(const karv_listing* listing, size_t index) {
  const karv::listed_name* n = listed(listing, index);
  return n == nullptr ? nullptr : n->name.c_str();
}

int karv_listing_is_directory(const karv_listing* listing, size_t index) {
  const karv::listed_name* n = listed(listing, index);
  // Both a null listing and an out-of-range index give 0.
  return n != nullptr && n->is_directory ? 1 : 0;
}

uint64_t karv_listing_size(const karv_listing* listing, size_t index) {
  const karv::listed_name* n = listed(listing, index);
  return n == nullptr ? 0 : n->size;
}

const char* karv_listing_mount(const karv_listing* listing, size_t index) {
  const karv::listed_name* n = listed(listing, index);
  return n == nullptr ? nullptr : n->mount.c_str();
}

void karv_listing_free(karv_listing* listing) { delete listing; }

}  // extern "C"
