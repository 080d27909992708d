// How the library's reader and search path tell why a call failed: one line
// for a person, and the C interface's error code (karv.h) with the system's
// error number for a program.
#ifndef DOVAVURE_LIB_COMMON_FAILURE_H_
#define DOVAVURE_LIB_COMMON_FAILURE_H_

#include <karv.h>

#include <cstddef>
#include <string>
#include <utility>

namespace karv {
namespace core {

// Why a call failed.
struct failure {
  std::string message;
  int code = KARV_OK;  // a karv_error_code
  int number = 0;      // errno where a system call failed, else 0
  std::string path;    // the file or directory concerned, where one is
};

// Where a failing call puts its reason: nowhere (null), a message alone (the
// karv program and the tests), or a whole failure (the C interface).
class error_out {
 public:
  error_out(std::nullptr_t) {}                            // NOLINT: null means "no reason wanted"
  error_out(std::string* message) : message_(message) {}  // NOLINT
  error_out(failure* whole) : whole_(whole) {}            // NOLINT

  // Records the reason; `number` is the errno of a failed system call.
  void set(int code, std::string message, int number = 0) const {
    if (whole_ != nullptr) {
      whole_->message = std::move(message);
      whole_->code = code;
      whole_->number = number;
    } else if (message_ != nullptr) {
      *message_ = std::move(message);
    }
  }
  // Whether a reason is wanted at all: messages cost a walk over names.
  bool wanted() const { return whole_ != nullptr || message_ != nullptr; }

 private:
  std::string* message_ = nullptr;
  failure* whole_ = nullptr;
};

}  // namespace core
}  // namespace karv

#endif  // DOVAVURE_LIB_COMMON_FAILURE_H_
