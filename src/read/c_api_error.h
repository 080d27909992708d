// The last error of the C interface, which every part of it sets.
#ifndef DOVAVURE_READ_C_API_ERROR_H_
#define DOVAVURE_READ_C_API_ERROR_H_

#include <string>

namespace karv {
namespace detail {

// Makes `text` the calling thread's karv_last_error().
void set_last_error(std::string text);

}  // namespace detail
}  // namespace karv

#endif  // DOVAVURE_READ_C_API_ERROR_H_
