// The C interface (karv.h) over karv::reader. No exception leaves it: the
// reader's own calls throw none but std::bad_alloc, which becomes an error.
#include <karv.h>
#include <karv_reader.h>

#include <cstring>
#include <new>
#include <string>

#include "read/c_api_error.h"

// The opaque handle of the C interface, owning one karv::reader.
struct karv_reader {
  karv::reader archive;
};

namespace {

// The last error of each thread, as karv_last_error gives it.
thread_local std::string last_error;

// On std::bad_alloc the message is dropped, so karv_last_error gives an empty string rather than a
// stale one.
void fail(std::string text) {
  try {
    last_error = std::move(text);
  } catch (const std::bad_alloc&) {
    last_error.clear();
  }
}

// A NULL reader or an index past the last entry gives a default karv::entry, so the getters below
// answer without failing and set no error.
karv::entry entry_of(const karv_reader* archive, std::size_t index) {
  if (archive == nullptr) return karv::entry();
  return archive->archive.entry_at(index);
}

bool check_reader(const karv_reader* archive) {
  if (archive != nullptr) return true;
  fail("no archive: the reader is NULL");
  return false;
}

}  // namespace

namespace karv {
namespace detail {
// Lets the C++ side of the library set the same thread's message that karv_last_error returns.
void set_last_error(std::string text) { fail(std::move(text)); }
}  // namespace detail
}  // namespace karv

extern "C" {

karv_reader* karv_open_file(const char* path) {
  if (path == nullptr) {
    fail("no path: it is NULL");
    return nullptr;
  }
  try {
    // new and open_file may both throw std::bad_alloc; a failed open deletes the reader before the
    // error is stored.
    auto* archive = new karv_reader;
    std::string error;
    if (!archive->archive.open_file(path, &error)) {
      delete archive;
      fail(error);
      return nullptr;
    }
    return archive;
  } catch (const std::bad_alloc&) {
    fail(std::string("not enough memory to open ") + path);
    return nullptr;
  }
}

karv_reader* karv_open_memory(const void* data, size_t length) {
  if (data == nullptr && length != 0) {
    fail("no archive bytes: the pointer is NULL");
    return nullptr;
  }
  // A NULL pointer is allowed only with length 0 and is replaced by this byte's address; a length
  // of 0 then fails the header-length check with its own message.
  static const unsigned char kNothing = 0;
  try {
    auto* archive = new karv_reader;
    std::string error;
    // The reader keeps the caller's bytes, not a copy: they must stay valid until karv_close.
    if (!archive->archive.open_memory(data != nullptr ? data : &kNothing, length, &error)) {
      delete archive;
      fail(error);
      return nullptr;
    }
    return archive;
  } catch (const std::bad_alloc&) {
    fail("not enough memory to open an archive");
    return nullptr;
  }
}

void karv_close(karv_reader* archive) { delete archive; }

size_t karv_entry_count(const karv_reader* archive) {
  return archive == nullptr ? 0 : archive->archive.entry_count();
}

size_t karv_find(const karv_reader* archive, const char* name) {
  if (archive == nullptr || name == nullptr) return KARV_NOT_FOUND;
  try {
    const std::size_t index = archive->archive.find(name);
    return index == karv::reader::npos ? KARV_NOT_FOUND : index;
  } catch (const std::bad_alloc&) {
    fail("not enough memory to look a name up");
    return KARV_NOT_FOUND;
  }
}

const char* karv_entry_name(const karv_reader* archive, size_t index) {
  // The pointer lies in the reader's table, so it lives until karv_close (and, for an archive
  // opened from memory, as long as the caller's bytes).
  if (archive == nullptr || index >= archive->archive.entry_count()) return nullptr;
  // The name lies in its field of the table, which holds its terminator.
  return entry_of(archive, index).name.data();
}

uint32_t karv_entry_size(const karv_reader* archive, size_t index) {
  return entry_of(archive, index).size;
}

uint32_t karv_entry_hash(const karv_reader* archive, size_t index) {
  return entry_of(archive, index).hash;
}

uint32_t karv_entry_offset(const karv_reader* archive, size_t index) {
  return entry_of(archive, index).offset;
}

int karv_read(const karv_reader* archive, size_t index, uint64_t position, void* buffer,
              size_t count, size_t* got) {
  // Zeroed first so that every failure reports no bytes read.
  if (got != nullptr) *got = 0;
  if (!check_reader(archive)) return -1;
  if (buffer == nullptr && count != 0) {
    fail("no buffer: it is NULL");
    return -1;
  }
  try {
    std::string error;
    if (!archive->archive.read(index, position, buffer, count, got, &error)) {
      fail(error);
      return -1;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    fail("not enough memory to read");
    return -1;
  }
}

int karv_read_all(const karv_reader* archive, size_t index, void* buffer, size_t capacity) {
  if (!check_reader(archive)) return -1;
  const karv::entry e = archive->archive.entry_at(index);
  // Capacity is checked only for an existing index; a bad index goes on to karv_read, which
  // reports it. An entry of 100 bytes with capacity 64 fails here before anything is read.
  if (index < archive->archive.entry_count() && capacity < e.size) {
    fail("the buffer holds " + std::to_string(capacity) + " bytes, but " +
         karv::printable_name(e.name) + " has " + std::to_string(e.size));
    return -1;
  }
  std::size_t got = 0;
  if (karv_read(archive, index, 0, buffer, e.size, &got) != 0) return -1;
  return 0;
}

uint32_t karv_name_hash(const char* name) {
  if (name == nullptr) return 0;
  try {
    return karv::name_hash(std::string_view(name, std::strlen(name)));
  } catch (const std::bad_alloc&) {
    fail("not enough memory to hash a name");
    return 0;
  }
}

// Never NULL: empty until the thread's first failure, and valid until its next one.
const char* karv_last_error(void) { return last_error.c_str(); }

}  // extern "C"
