// The C interface (karv.h) over the archive reader. No exception leaves it:
// the reader's own calls throw none but std::bad_alloc, which becomes
// KARV_ERR_NO_MEMORY.
#include <karv.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "capi/c_api_error.h"
#include "format/archive_format.h"
#include "read/archive_reader.h"

namespace {

// The last failure of each thread, as karv_last_error and its kin give it.
struct last_failure {
  // Its code and number are set even when memory runs out while the message is stored (see fail).
  karv::core::failure why;
  // karv_last_problem hands out pointers into these strings, so they stay valid until this thread
  // fails again and fail replaces the vector.
  std::vector<std::string> problems;
};
// One per thread, so a failure on one thread never overwrites another's.
thread_local last_failure last;

using karv::detail::fail;
using karv::detail::fail_with;
using karv::detail::guarded;

// Reports a NULL reader as KARV_ERR_ARGUMENT; the reader's queries call it, directly or through
// entry_of, before touching the archive.
bool check_reader(const karv_reader* archive) {
  if (archive != nullptr) return true;
  fail(KARV_ERR_ARGUMENT, "no archive: the reader is NULL");
  return false;
}

// The entry at `index`, or false (KARV_ERR_ARGUMENT) when there is none.
bool entry_of(const karv_reader* archive, std::size_t index, karv::core::entry* e) {
  if (!check_reader(archive)) return false;
  // Indices run from 0 to entry_count()-1: with 3 entries, index 3 fails with "no entry 3 (the
  // archive has 3)".
  if (index >= archive->archive.entry_count()) {
    // The message is built inside fail_with's try, so memory that runs out while concatenating
    // keeps the code with an empty message.
    fail_with(KARV_ERR_ARGUMENT, [&] {
      return "no entry " + std::to_string(index) + " (the archive has " +
             std::to_string(archive->archive.entry_count()) + ")";
    });
    return false;
  }
  *e = archive->archive.entry_at(index);
  return true;
}

// Opens `archive` with `open`, which fills a failure and its problems.
template <typename Open>
karv_reader* open_with(Open open, const char* what) {
  // The reader is allocated inside guarded, so a std::bad_alloc from new or from open becomes
  // KARV_ERR_NO_MEMORY with "not enough memory to open " followed by `what`, and a nullptr return.
  return guarded("open ", what, nullptr, [&]() -> karv_reader* {
    // The unique_ptr frees the reader on every way out but the release below, a failed open and an
    // exception included.
    std::unique_ptr<karv_reader> archive(new karv_reader);
    karv::core::failure why;
    std::vector<std::string> problems;
    // open fills why and problems itself; they become the thread's last failure as they are.
    if (!open(archive->archive, &why, &problems)) {
      fail(std::move(why), std::move(problems));
      return nullptr;
    }
    // Ownership passes to the caller, who frees it with karv_close.
    return archive.release();
  });
}

}  // namespace

namespace karv {
namespace detail {

// The number is kept only for KARV_ERR_IO, where a missing one becomes EIO; any other code reports
// 0.
void fail(core::failure why, std::vector<std::string> problems) {
  // Code and number are set before the try so that they survive memory running out below.
  last.why.code = why.code;
  last.why.number = why.code == KARV_ERR_IO ? (why.number != 0 ? why.number : EIO) : 0;
  try {
    // With no problems given, the message becomes the one problem, so karv_last_problem_count is
    // at least 1 after a failure whose text was stored.
    if (problems.empty()) problems.push_back(why.message);
    last.why.message = std::move(why.message);
    last.problems = std::move(problems);
  } catch (const std::bad_alloc&) {
    // Out of memory, message and problems are both emptied rather than left from an earlier
    // failure, so they never pair old text with the new code.
    last.why.message.clear();
    last.problems.clear();
  }
}

void fail(int code, std::string message, int number) {
  core::failure why;
  why.code = code;
  why.number = number;
  why.message = std::move(message);
  fail(std::move(why));
}

void fail(int code, const char* message, int number) noexcept {
  // The std::string is made inside fail_with's try, so a bad_alloc there leaves the code with an
  // empty message.
  fail_with(
      code, [message] { return std::string(message); }, number);
}

void fail_thrown(const char* what, const char* object) noexcept {
  int code = KARV_ERR_IO;
  int number = EIO;
  const char* reason = "an unexpected failure";
  try {
    // Rethrows the exception being handled so it can be sorted by type; outside a catch handler
    // this throw would call std::terminate.
    throw;
  } catch (const std::bad_alloc&) {
    code = KARV_ERR_NO_MEMORY;
    number = 0;
  } catch (const std::length_error&) {
    code = KARV_ERR_ARGUMENT;
    number = 0;
    reason = "a size beyond what memory can hold";
  } catch (const std::system_error& e) {
    // Only the generic and system categories give their value as the number; another category, or
    // a zero value, keeps EIO.
    const std::error_category& category = e.code().category();
    if ((category == std::generic_category() || category == std::system_category()) &&
        e.code().value() != 0) {
      number = e.code().value();
    }
    // A null reason makes the message end with strerror(number): a system_error carrying ENOENT
    // while reading gives "cannot read: " followed by strerror(ENOENT).
    reason = nullptr;
  } catch (...) {
  }
  try {
    std::string message =
        code == KARV_ERR_NO_MEMORY ? std::string("not enough memory to ") : std::string("cannot ");
    message += what;
    message += object;
    // Out of memory the message is "not enough memory to " plus what and object, with no reason
    // appended.
    if (code != KARV_ERR_NO_MEMORY) {
      message += ": ";
      message += reason != nullptr ? reason : std::strerror(number);
    }
    fail(code, std::move(message), number);
  } catch (...) {
    // If building the message throws, the code and number still become the last failure, with an
    // empty message.
    fail(code, std::string(), number);
  }
}

bool take_stream(const karv_io* io, std::shared_ptr<const core::io_stream>* stream) {
  if (io == nullptr) {
    fail(KARV_ERR_ARGUMENT, "no stream: the karv_io is NULL");
    return false;
  }
  try {
    *stream = std::make_shared<const core::io_stream>(*io);
  } catch (const std::bad_alloc&) {
    // make_shared failed, so no stream holds io and its close is called here directly.
    if (io->close != nullptr) io->close(io->user);
    fail(KARV_ERR_NO_MEMORY, "not enough memory for a stream");
    return false;
  }
  // Checked after the stream is made so that reset() drops its only holder, which calls io's close
  // once, as for any other refused stream.
  if (io->read_at == nullptr) {
    stream->reset();
    fail(KARV_ERR_ARGUMENT, "no stream: its read_at is NULL");
    return false;
  }
  return true;
}

}  // namespace detail
}  // namespace karv

extern "C" {

const char* karv_version(void) { return KARV_VERSION; }

// The pointer stays valid until this thread fails again, since only fail replaces the message.
const char* karv_last_error(void) { return last.why.message.c_str(); }

int karv_last_error_code(void) { return last.why.code; }

int karv_last_errno(void) { return last.why.number; }

size_t karv_last_problem_count(void) { return last.problems.size(); }

const char* karv_last_problem(size_t index) {
  // An index out of range gives NULL without setting a failure, so the last failure stays intact.
  return index < last.problems.size() ? last.problems[index].c_str() : nullptr;
}

karv_reader* karv_open_file(const char* path) {
  if (path == nullptr) {
    fail(KARV_ERR_ARGUMENT, "no path: it is NULL");
    return nullptr;
  }
  return open_with(
      [&](karv::core::reader& r, karv::core::failure* why, std::vector<std::string>* problems) {
        return r.open_file(path, why, problems);
      },
      path);
}

karv_reader* karv_open_memory(const void* data, size_t length) {
  if (data == nullptr && length != 0) {
    fail(KARV_ERR_ARGUMENT, "no archive bytes: the pointer is NULL");
    return nullptr;
  }
  // NULL with length 0 is allowed: the reader is handed this one-byte address instead, so it never
  // sees NULL.
  static const unsigned char kNothing = 0;
  return open_with(
      [&](karv::core::reader& r, karv::core::failure* why, std::vector<std::string>* problems) {
        return r.open_memory(data != nullptr ? data : &kNothing, length, why, problems);
      },
      "an archive");
}

karv_reader* karv_open_io(const karv_io* io) {
  std::shared_ptr<const karv::core::io_stream> stream;
  // On failure take_stream has already set the last failure and let the stream go.
  if (!karv::detail::take_stream(io, &stream)) return nullptr;
  return open_with(
      [&](karv::core::reader& r, karv::core::failure* why, std::vector<std::string>* problems) {
        return r.open_io(std::move(stream), "stream", why, problems);
      },
      "a stream");
}

// delete on NULL does nothing, so closing NULL is allowed and sets no failure.
void karv_close(karv_reader* archive) { delete archive; }

size_t karv_entry_count(const karv_reader* archive) {
  return check_reader(archive) ? archive->archive.entry_count() : 0;
}

size_t karv_find(const karv_reader* archive, const char* name) {
  if (!check_reader(archive)) return KARV_NOT_FOUND;
  if (name == nullptr) {
    fail(KARV_ERR_ARGUMENT, "no name: it is NULL");
    return KARV_NOT_FOUND;
  }
  return guarded("look a name up", "", KARV_NOT_FOUND, [&]() -> size_t {
    const std::size_t index = archive->archive.find(name);
    // The reader's npos becomes the C interface's KARV_NOT_FOUND; a name that is not there sets no
    // failure.
    return index == karv::core::reader::npos ? KARV_NOT_FOUND : index;
  });
}

const char* karv_entry_name(const karv_reader* archive, size_t index) {
  karv::core::entry e;
  // The name lies in its field of the table, which holds its terminator.
  return entry_of(archive, index, &e) ? e.name.data() : nullptr;
}

uint32_t karv_entry_size(const karv_reader* archive, size_t index) {
  karv::core::entry e;
  return entry_of(archive, index, &e) ? e.size : 0;
}

uint32_t karv_entry_hash(const karv_reader* archive, size_t index) {
  karv::core::entry e;
  return entry_of(archive, index, &e) ? e.hash : 0;
}

uint32_t karv_entry_offset(const karv_reader* archive, size_t index) {
  karv::core::entry e;
  return entry_of(archive, index, &e) ? e.offset : 0;
}

int karv_read(const karv_reader* archive, size_t index, uint64_t position, void* buffer,
              size_t count, size_t* got) {
  // *got is zeroed before any check, so a failing call never leaves it stale.
  if (got != nullptr) *got = 0;
  if (!check_reader(archive)) return -1;
  if (buffer == nullptr && count != 0) {
    fail(KARV_ERR_ARGUMENT, "no buffer: it is NULL");
    return -1;
  }
  return guarded("read", "", -1, [&] {
    karv::core::failure why;
    if (!archive->archive.read(index, position, buffer, count, got, &why)) {
      fail(std::move(why));
      return -1;
    }
    return 0;
  });
}

int karv_read_all(const karv_reader* archive, size_t index, void* buffer, size_t capacity) {
  karv::core::entry e;
  if (!entry_of(archive, index, &e)) return -1;
  // An entry of 10 bytes needs a capacity of at least 10; capacity 9 fails with "the buffer holds
  // 9 bytes, but <name> has 10".
  if (capacity < e.size) {
    fail_with(KARV_ERR_ARGUMENT, [&] {
      return "the buffer holds " + std::to_string(capacity) + " bytes, but " +
             dovavure::printable_name(e.name) + " has " + std::to_string(e.size);
    });
    return -1;
  }
  std::size_t got = 0;
  // Reads all e.size bytes from position 0 through karv_read, which sets any failure itself.
  return karv_read(archive, index, 0, buffer, e.size, &got);
}

int karv_view(const karv_reader* archive, size_t index, const void** bytes, size_t* size) {
  // Both outputs are cleared first, so every failing path leaves them NULL and 0.
  if (bytes != nullptr) *bytes = nullptr;
  if (size != nullptr) *size = 0;
  karv::core::entry e;
  if (!entry_of(archive, index, &e)) return -1;
  if (bytes == nullptr || size == nullptr) {
    fail(KARV_ERR_ARGUMENT, "no place for the view: a pointer is NULL");
    return -1;
  }
  std::string_view view;
  // view fails when the reader has no bytes in memory to point into, which the message puts down
  // to an archive opened from a file.
  if (!archive->archive.view(index, &view)) {
    fail(KARV_ERR_ARGUMENT, "no view: the archive was opened from a file, not from memory");
    return -1;
  }
  *bytes = view.data();
  *size = view.size();
  return 0;
}

uint32_t karv_name_hash(const char* name) {
  if (name == nullptr) {
    fail(KARV_ERR_ARGUMENT, "no name: it is NULL");
    return 0;
  }
  return dovavure::name_hash(name);
}

}  // extern "C"
