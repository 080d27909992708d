// The calling thread's last failure, which every function of the C
// interface (karv.h) sets when it fails and leaves alone when it succeeds.
#ifndef DOVAVURE_LIB_CAPI_C_API_ERROR_H_
#define DOVAVURE_LIB_CAPI_C_API_ERROR_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "read/archive_reader.h"

// A reader of the C interface.
struct karv_reader {
  karv::core::reader archive;
};

namespace karv {
namespace detail {

// `T` where a template's argument must not be deduced from it.
template <typename T>
struct identity {
  using type = T;
};
template <typename T>
using identity_t = typename identity<T>::type;

// Makes `why` the calling thread's last failure, with `problems` (every
// problem found, the first being why.message) or, when empty, why.message
// alone as its one problem. Never throws: out of memory, the message is
// lost but the code stays.
void fail(core::failure why, std::vector<std::string> problems = {});
void fail(int code, std::string message, int number = 0);
// The same with a message that is not yet a string: memory that runs out
// while it is made one leaves the code without its text. Never throws.
void fail(int code, const char* message, int number = 0) noexcept;
template <typename Message>
void fail_with(int code, Message message, int number = 0) noexcept {
  try {
    fail(code, message(), number);
  } catch (...) {
    fail(code, std::string(), number);
  }
}

// Inside a catch handler: makes the exception being handled, met while the
// call tried to `what` (`what` and `object` joined), the calling thread's
// last failure, so that none leaves the C interface: memory that ran out is
// KARV_ERR_NO_MEMORY, a size beyond what a container can hold
// (std::length_error, from a count that no caller's memory holds)
// KARV_ERR_ARGUMENT, a system error KARV_ERR_IO with its errno, anything
// else KARV_ERR_IO with EIO. Never throws.
void fail_thrown(const char* what, const char* object = "") noexcept;

// The guard of every entry point of the C interface: returns what `body`
// returns, or, when an exception leaves it, makes that exception the
// calling thread's last failure (see fail_thrown: the call tried to `what`
// `object`) and returns `fallback`, the entry point's value for a failure.
// No exception leaves it.
template <typename Body, typename Result = decltype(std::declval<Body&>()())>
Result guarded(const char* what, const char* object, identity_t<Result> fallback,
               Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    fail_thrown(what, object);
    return fallback;
  }
}

// Copies `io` into `*stream`, which calls its close once, when the last
// holder lets it go. False, with KARV_ERR_ARGUMENT, when `io` is NULL or
// has no read_at (its close, if any, is called at once).
bool take_stream(const karv_io* io, std::shared_ptr<const core::io_stream>* stream);

}  // namespace detail
}  // namespace karv

#endif  // DOVAVURE_LIB_CAPI_C_API_ERROR_H_
