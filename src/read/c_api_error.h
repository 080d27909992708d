// The calling thread's last failure, which every function of the C
// interface (karv.h) sets when it fails and leaves alone when it succeeds.
#ifndef DOVAVURE_READ_C_API_ERROR_H_
#define DOVAVURE_READ_C_API_ERROR_H_

#include <string>
#include <vector>

#include "read/failure.h"

namespace karv {
namespace detail {

// Makes `why` the calling thread's last failure, with `problems` (every
// problem found, the first being why.message) or, when empty, why.message
// alone as its one problem. Never throws: out of memory, the message is
// lost but the code stays.
void fail(core::failure why, std::vector<std::string> problems = {});
void fail(int code, std::string message, int number = 0);

}  // namespace detail
}  // namespace karv

#endif  // DOVAVURE_READ_C_API_ERROR_H_
