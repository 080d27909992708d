// karv_read_many and the reader's read_many: an object of its own, so that a
// program linked with the static library that does not batch its reads
// needs no liburing.
#include <karv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "capi/c_api_error.h"
#include "format/archive_format.h"
#include "platform/archive_input.h"
#include "read/archive_reader.h"

namespace karv {
namespace core {

// Checks each request, clamps it to its entry as read does, and plans the rest sorted by archive
// offset, with ties broken by request index, so the reads run front to back. Memory archives copy
// with memcpy, streams read one request at a time, and files use a single read_archive_batch call.
// Every request's got and error are set. The call then returns false at the first failed request
// in request order, with that request described in error.
bool reader::read_many(karv_request* requests, std::size_t count, error_out error,
                       bool batched) const {
  // The requests to read, by where their bytes lie; each with its length.
  struct planned {
    std::uint64_t at;
    std::size_t request;
    std::size_t length;
  };
  std::vector<planned> plan;
  plan.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    karv_request& r = requests[i];
    r.got = 0;
    r.error = KARV_OK;
    // A null buffer is allowed only with a count of 0. Bad requests are marked and left out of the
    // plan.
    if (r.index >= count_ || (r.buffer == nullptr && r.count != 0)) {
      r.error = KARV_ERR_ARGUMENT;
      continue;
    }
    const entry e = entry_at(r.index);
    // Nothing to read: the request stays OK with got 0 and gets no planned read.
    if (r.position >= e.size || r.count == 0) continue;
    const std::uint64_t left = e.size - r.position;
    const std::size_t n = left < r.count ? static_cast<std::size_t>(left) : r.count;
    plan.push_back({e.offset + r.position, i, n});
  }
  std::sort(plan.begin(), plan.end(), [](const planned& a, const planned& b) {
    return a.at != b.at ? a.at < b.at : a.request < b.request;
  });

  // errno of each request whose read failed, by request; kept only for the
  // first failure's message.
  std::vector<int> numbers(plan.empty() ? 0 : count, 0);
  if (memory_ != nullptr) {
    for (const planned& p : plan) {
      std::memcpy(requests[p.request].buffer, memory_ + p.at, p.length);
      requests[p.request].got = p.length;
    }
  } else if (io_ != nullptr) {
    for (const planned& p : plan) {
      karv_request& r = requests[p.request];
      std::string reason;
      if (!read_source(static_cast<std::int64_t>(p.at), r.buffer, p.length, &r.got, &reason,
                       &numbers[p.request])) {
        r.got = 0;
        r.error = KARV_ERR_IO;
      }
    }
  } else if (!plan.empty()) {
    std::vector<dovavure::archive_read> reads(plan.size());
    for (std::size_t k = 0; k < plan.size(); ++k) {
      reads[k].position = static_cast<std::int64_t>(plan[k].at);
      reads[k].buffer = requests[plan[k].request].buffer;
      reads[k].count = plan[k].length;
    }
    // The reader's queue where no other thread holds it; a queue of the
    // call's own where one does.
    std::unique_lock<std::mutex> held(batches_->busy, std::try_to_lock);
    dovavure::read_queue_ptr own;
    dovavure::read_queue_ptr* queue = held.owns_lock() ? &batches_->queue : &own;
    dovavure::read_archive_batch(file_, reads.data(), reads.size(), queue, batched);
    for (std::size_t k = 0; k < plan.size(); ++k) {
      karv_request& r = requests[plan[k].request];
      r.got = reads[k].got;
      if (reads[k].error != 0) {
        r.error = KARV_ERR_IO;
        numbers[plan[k].request] = reads[k].error;
      }
    }
  }
  for (const planned& p : plan) {
    karv_request& r = requests[p.request];
    // A short read with no error means the archive shrank since it was opened.
    if (r.error == KARV_OK && r.got != p.length) r.error = KARV_ERR_CHANGED;
  }

  for (std::size_t i = 0; i < count; ++i) {
    const karv_request& r = requests[i];
    if (r.error == KARV_OK) continue;
    // When the caller wants no message, stop at the first failure without building one.
    if (!error.wanted()) return false;
    const std::string which = "request " + std::to_string(i) + ": ";
    // KARV_ERR_ARGUMENT covers both a bad index and a null buffer, so the index is tested first to
    // tell them apart.
    if (r.index >= count_) {
      error.set(KARV_ERR_ARGUMENT, prefix() + which + "no entry " + std::to_string(r.index) +
                                       " (the archive has " + std::to_string(count_) + ")");
    } else if (r.error == KARV_ERR_ARGUMENT) {
      error.set(KARV_ERR_ARGUMENT, prefix() + which + "no buffer: it is NULL");
    } else if (r.error == KARV_ERR_IO) {
      const entry e = entry_at(r.index);
      // Stream failures carry no errno, so the offset is rebuilt for the message and EIO is given,
      // as read_source does.
      const std::string reason =
          io_ != nullptr ? "its read failed at offset " + std::to_string(e.offset + r.position)
                         : std::strerror(numbers[i]);
      error.set(KARV_ERR_IO, "cannot read " + label_ + ": " + reason,
                io_ != nullptr ? EIO : numbers[i]);
    } else {
      error.set(KARV_ERR_CHANGED, ended_inside(entry_at(r.index)));
    }
    return false;
  }
  return true;
}

}  // namespace core
}  // namespace karv

using karv::detail::fail;

extern "C" {

// Checks the C arguments, then runs the reader's read_many inside guarded. When that fails, its
// failure is recorded through fail and -1 is returned.
int karv_read_many(const karv_reader* archive, karv_request* requests, size_t count) {
  if (archive == nullptr) {
    fail(KARV_ERR_ARGUMENT, "no archive: the reader is NULL");
    return -1;
  }
  if (requests == nullptr && count != 0) {
    fail(KARV_ERR_ARGUMENT, "no requests: the array is NULL");
    return -1;
  }
  // No array of that many requests fits in memory.
  if (count > SIZE_MAX / sizeof(karv_request)) {
    karv::detail::fail_with(KARV_ERR_ARGUMENT, [count] {
      return std::to_string(count) + " requests: more than an array in memory can hold";
    });
    return -1;
  }
  return karv::detail::guarded("order the reads", "", -1, [&] {
    karv::core::failure why;
    if (!archive->archive.read_many(requests, count, &why)) {
      fail(std::move(why));
      return -1;
    }
    return 0;
  });
}

}  // extern "C"
