// karv view where the build has no HTTP server library.
#include "karv/karv_view.h"

namespace karv {

int view(console& io, const std::vector<std::string>&, const view_options&) {
  io.complain(
      "view is not available: this karv was built without an HTTP server library "
      "(Debian: libcpp-httplib-dev, nlohmann-json3-dev and node-d3-hierarchy)");
  return io.finish(1);
}

}  // namespace karv
