// Where the copy and the archive's output tell each problem they meet: as a
// value (its kind, the system's error number, the path, and the line that
// tells it, without a program's name), never printed. The builder hands
// them to its observer and to the caller.
#ifndef DOVAVURE_LIB_BUILD_PROBLEM_SINK_H_
#define DOVAVURE_LIB_BUILD_PROBLEM_SINK_H_

#include <cstddef>

#include "common/failure.h"

namespace dovavure {

class problem_sink {
 public:
  virtual void problem(const karv::core::failure& why) = 0;

 protected:
  ~problem_sink() = default;
};

// The copy's observer: its problems, and each entry as its turn comes.
class copy_observer : public problem_sink {
 public:
  // Entry `index` of the table is copied next.
  virtual void saving(std::size_t index) = 0;

 protected:
  ~copy_observer() = default;
};

}  // namespace dovavure

#endif  // DOVAVURE_LIB_BUILD_PROBLEM_SINK_H_
