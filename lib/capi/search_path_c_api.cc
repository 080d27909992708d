// The C interface to the search path (karv.h). No exception leaves it:
// std::bad_alloc becomes KARV_ERR_NO_MEMORY.
#include <karv.h>

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "capi/c_api_error.h"
#include "format/archive_format.h"
#include "read/search_path.h"

// The C handle for a search path, made by karv_search_path_new and deleted by
// karv_search_path_free.
struct karv_search_path {
  karv::core::search_path path;
  // The mounts' names, for karv_mount_name; made anew after each change.
  std::vector<std::string> names;
};

// An open file handed out by karv_file_open and freed by karv_file_close.
struct karv_file {
  karv::core::file file;
};

// The names made by karv_list, or the one name found by karv_stat; freed by karv_listing_free.
struct karv_listing {
  std::vector<karv::core::listed_name> names;
};

namespace {

using karv::detail::fail;
using karv::detail::fail_with;
using karv::detail::guarded;

// `what` names the argument in the message: check(nullptr, "listing") fails with "no listing: it
// is NULL".
bool check(const void* pointer, const char* what) {
  if (pointer != nullptr) return true;
  fail_with(KARV_ERR_ARGUMENT, [what] { return std::string("no ") + what + ": it is NULL"; });
  return false;
}

bool where_of(int where, karv::core::mount_at* at) {
  // Only the two C constants are taken; any other value, say 7, fails with "mount position 7:
  // neither KARV_MOUNT_FIRST nor KARV_MOUNT_LAST" before anything is mounted.
  if (where != KARV_MOUNT_FIRST && where != KARV_MOUNT_LAST) {
    fail_with(KARV_ERR_ARGUMENT, [where] {
      return "mount position " + std::to_string(where) +
             ": neither KARV_MOUNT_FIRST nor KARV_MOUNT_LAST";
    });
    return false;
  }
  *at = where == KARV_MOUNT_FIRST ? karv::core::mount_at::first : karv::core::mount_at::last;
  return true;
}

// Runs a mount call and turns its result into 0 or -1.
template <typename Mount>
int mount_with(karv_search_path* path, int where, Mount mount) {
  karv::core::mount_at at;
  // Both are checked before the mount runs, so a NULL search path or a bad position leaves
  // everything unchanged.
  if (!check(path, "search path") || !where_of(where, &at)) return -1;
  // A bad_alloc inside becomes KARV_ERR_NO_MEMORY with "not enough memory to mount".
  return guarded("mount", "", -1, [&] {
    karv::core::failure why;
    std::vector<std::string> problems;
    if (!mount(at, &why, &problems)) {
      fail(std::move(why), std::move(problems));
      return -1;
    }
    // names is rebuilt only after a successful mount, so after a failed one karv_mount_name still
    // shows the mounts as they were.
    path->names = path->path.mounts();
    return 0;
  });
}

const karv::core::listed_name* listed(const karv_listing* listing, size_t index) {
  if (!check(listing, "listing")) return nullptr;
  if (index >= listing->names.size()) {
    fail_with(KARV_ERR_ARGUMENT, [&] {
      return "no name " + std::to_string(index) + " (the listing has " +
             std::to_string(listing->names.size()) + ")";
    });
    return nullptr;
  }
  // The pointer is into the listing's vector and lives as long as the listing.
  return &listing->names[index];
}

// A mount point as the C interface takes it: NULL is the root.
std::string_view point(const char* mount_point) {
  // An empty C string gives the same empty view as NULL, so it also stands for the root.
  return mount_point != nullptr ? std::string_view(mount_point) : std::string_view();
}

// `name` not found: the failure that lookups report.
void not_found(const char* name) {
  // Lookups report a missing name as KARV_ERR_NOT_FOUND, with the name shown through
  // printable_name.
  fail_with(KARV_ERR_NOT_FOUND,
            [name] { return dovavure::printable_name(name) + ": no such file or directory"; });
}

}  // namespace

extern "C" {

karv_search_path* karv_search_path_new(void) {
  // Allocated with nothrow so that running out of memory returns NULL with KARV_ERR_NO_MEMORY
  // instead of throwing past the C interface.
  auto* path = new (std::nothrow) karv_search_path;
  if (path == nullptr) fail(KARV_ERR_NO_MEMORY, "not enough memory for a search path");
  return path;
}

void karv_search_path_free(karv_search_path* path) { delete path; }

int karv_mount_file(karv_search_path* path, const char* file, int where) {
  // A NULL mount point stands for the root, as in each of the other short forms below.
  return karv_mount_file_at(path, file, nullptr, where);
}

int karv_mount_file_at(karv_search_path* path, const char* file, const char* mount_point,
                       int where) {
  // Checked before the search path and the position, so with both file and path NULL the message
  // names the archive path.
  if (!check(file, "archive path")) return -1;
  return mount_with(
      path, where,
      [&](karv::core::mount_at at, karv::core::failure* why, std::vector<std::string>* problems) {
        return path->path.mount_file(file, at, why, problems, point(mount_point));
      });
}

int karv_mount_io_at(karv_search_path* path, const karv_io* io, const char* name,
                     const char* mount_point, int where) {
  // Held from here on: whatever refuses the mount, the stream is closed once.
  std::shared_ptr<const karv::core::io_stream> stream;
  if (!karv::detail::take_stream(io, &stream)) return -1;
  // The stream is already held here, so a NULL name or, later, a NULL search path drops it on
  // return and so closes it.
  if (!check(name, "mount name")) return -1;
  return mount_with(
      path, where,
      [&](karv::core::mount_at at, karv::core::failure* why, std::vector<std::string>* problems) {
        // The stream moves into the search path only when the mount itself runs.
        return path->path.mount_io(std::move(stream), name, at, why, problems, point(mount_point));
      });
}

int karv_mount_memory(karv_search_path* path, const void* data, size_t length, const char* name,
                      int where) {
  return karv_mount_memory_at(path, data, length, name, nullptr, where);
}

int karv_mount_memory_at(karv_search_path* path, const void* data, size_t length, const char* name,
                         const char* mount_point, int where) {
  if (!check(name, "mount name")) return -1;
  // As in karv_open_memory, NULL with length 0 is accepted as no bytes, and kNothing gives the
  // core a non-NULL address.
  if (data == nullptr && length != 0) {
    fail(KARV_ERR_ARGUMENT, "no archive bytes: the pointer is NULL");
    return -1;
  }
  static const unsigned char kNothing = 0;
  return mount_with(
      path, where,
      [&](karv::core::mount_at at, karv::core::failure* why, std::vector<std::string>* problems) {
        return path->path.mount_memory(data != nullptr ? data : &kNothing, length, name, at, why,
                                       problems, point(mount_point));
      });
}

int karv_mount_directory(karv_search_path* path, const char* directory, int where) {
  return karv_mount_directory_at(path, directory, nullptr, where);
}

int karv_mount_directory_at(karv_search_path* path, const char* directory, const char* mount_point,
                            int where) {
  // The directory path is checked before the search path and position, as for archive files.
  if (!check(directory, "directory path")) return -1;
  return mount_with(
      path, where,
      [&](karv::core::mount_at at, karv::core::failure* why, std::vector<std::string>* problems) {
        return path->path.mount_directory(directory, at, why, problems, point(mount_point));
      });
}

int karv_unmount(karv_search_path* path, const char* name) {
  // Unmounting goes by mount name; names is rebuilt only when it succeeds, so a failed unmount
  // leaves karv_mount_name unchanged.
  if (!check(path, "search path") || !check(name, "mount name")) return -1;
  return guarded("unmount", "", -1, [&] {
    karv::core::failure why;
    if (!path->path.unmount(name, &why)) {
      fail(std::move(why));
      return -1;
    }
    path->names = path->path.mounts();
    return 0;
  });
}

size_t karv_mount_count(const karv_search_path* path) {
  // Counts the cached names, which follow every successful mount or unmount made through this
  // interface.
  return check(path, "search path") ? path->names.size() : 0;
}

const char* karv_mount_name(const karv_search_path* path, size_t index) {
  if (!check(path, "search path")) return nullptr;
  if (index >= path->names.size()) {
    fail_with(KARV_ERR_ARGUMENT, [&] {
      return "no mount " + std::to_string(index) + " (the search path has " +
             std::to_string(path->names.size()) + ")";
    });
    return nullptr;
  }
  // The string lives in names and is replaced at the next successful mount or unmount, so the
  // pointer is valid only until then.
  return path->names[index].c_str();
}

int karv_lookup(const karv_search_path* path, const char* name, uint64_t* size) {
  // *size is zeroed first, so a directory, a missing name or a failure all leave it 0.
  if (size != nullptr) *size = 0;
  // 0 means failure or not found, with the last failure set either way; only a found name returns
  // KARV_IS_DIRECTORY or KARV_IS_FILE.
  if (!check(path, "search path") || !check(name, "name")) return 0;
  return guarded("look a name up", "", 0, [&] {
    karv::core::listed_name found;
    if (!path->path.lookup(name, &found)) {
      not_found(name);
      return 0;
    }
    // A directory reports no size, so *size stays 0 for it.
    if (found.is_directory) return KARV_IS_DIRECTORY;
    if (size != nullptr) *size = found.size;
    return KARV_IS_FILE;
  });
}

karv_listing* karv_stat(const karv_search_path* path, const char* name) {
  if (!check(path, "search path") || !check(name, "name")) return nullptr;
  return guarded("look a name up", "", nullptr, [&]() -> karv_listing* {
    std::unique_ptr<karv_listing> listing(new karv_listing);
    // One slot is made first so lookup can fill it in place; the listing then holds exactly that
    // one name.
    listing->names.resize(1);
    if (!path->path.lookup(name, &listing->names[0])) {
      not_found(name);
      return nullptr;
    }
    return listing.release();
  });
}

karv_file* karv_file_open(const karv_search_path* path, const char* name) {
  if (!check(path, "search path") || !check(name, "name")) return nullptr;
  // The handle is allocated and opened inside guarded, and the unique_ptr frees it when the open
  // fails or throws.
  return guarded("open a file", "", nullptr, [&]() -> karv_file* {
    std::unique_ptr<karv_file> opened(new karv_file);
    karv::core::failure why;
    if (!path->path.open(name, &opened->file, &why)) {
      fail(std::move(why));
      return nullptr;
    }
    return opened.release();
  });
}

uint64_t karv_file_size(const karv_file* file) {
  return check(file, "file") ? file->file.size() : 0;
}

const char* karv_file_name(const karv_file* file) {
  return check(file, "file") ? file->file.name().c_str() : nullptr;
}

const char* karv_file_mount(const karv_file* file) {
  return check(file, "file") ? file->file.mount().c_str() : nullptr;
}

int karv_file_read(const karv_file* file, uint64_t position, void* buffer, size_t count,
                   size_t* got) {
  // Same rules as karv_read: *got is zeroed first, and a NULL buffer is allowed only with count 0.
  if (got != nullptr) *got = 0;
  if (!check(file, "file")) return -1;
  if (buffer == nullptr && count != 0) {
    fail(KARV_ERR_ARGUMENT, "no buffer: it is NULL");
    return -1;
  }
  return guarded("read", "", -1, [&] {
    karv::core::failure why;
    if (!file->file.read(position, buffer, count, got, &why)) {
      fail(std::move(why));
      return -1;
    }
    return 0;
  });
}

void karv_file_close(karv_file* file) { delete file; }

karv_listing* karv_list(const karv_search_path* path, const char* directory) {
  if (!check(path, "search path") || !check(directory, "directory name")) return nullptr;
  return guarded("list a directory", "", nullptr, [&]() -> karv_listing* {
    std::unique_ptr<karv_listing> listing(new karv_listing);
    karv::core::failure why;
    // On failure the unique_ptr frees the half-filled listing and NULL is returned.
    if (!path->path.list(directory, &listing->names, &why)) {
      fail(std::move(why));
      return nullptr;
    }
    return listing.release();
  });
}

size_t karv_listing_count(const karv_listing* listing) {
  // A NULL listing counts 0 and sets KARV_ERR_ARGUMENT, so 0 alone does not tell an empty listing
  // from a bad argument.
  return check(listing, "listing") ? listing->names.size() : 0;
}

const char* karv_listing_name(const karv_listing* listing, size_t index) {
  // Each accessor goes through listed, so a bad listing or index sets KARV_ERR_ARGUMENT and
  // returns that accessor's empty value.
  const karv::core::listed_name* n = listed(listing, index);
  return n == nullptr ? nullptr : n->name.c_str();
}

int karv_listing_is_directory(const karv_listing* listing, size_t index) {
  const karv::core::listed_name* n = listed(listing, index);
  // A bad listing or index gives 0, the same as a file, with the last failure set.
  return n != nullptr && n->is_directory ? 1 : 0;
}

uint64_t karv_listing_size(const karv_listing* listing, size_t index) {
  const karv::core::listed_name* n = listed(listing, index);
  // 0 on failure is also the size of a listed empty file; only the last failure tells them apart.
  return n == nullptr ? 0 : n->size;
}

const char* karv_listing_mount(const karv_listing* listing, size_t index) {
  const karv::core::listed_name* n = listed(listing, index);
  return n == nullptr ? nullptr : n->mount.c_str();
}

// Freeing NULL does nothing and sets no failure.
void karv_listing_free(karv_listing* listing) { delete listing; }

}  // extern "C"
