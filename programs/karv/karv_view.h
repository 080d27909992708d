// karv view: a page in the browser that browses, previews and compares
// archives and directories, served from 127.0.0.1.
#ifndef DOVAVURE_PROGRAMS_KARV_KARV_VIEW_H_
#define DOVAVURE_PROGRAMS_KARV_KARV_VIEW_H_

#include <string>
#include <vector>

#include "karv/karv_console.h"

namespace karv {

struct view_options {
  std::string listen;  // HOST:PORT, or "" for 127.0.0.1 and a port the system picks
  bool diff = false;   // the trees are OLD and NEW, compared
};

// Serves `trees` (a search path, the first serving a name that several
// hold; or, with `diff`, OLD and NEW) until SIGINT or SIGTERM. Once it
// listens, the first line on standard output is the page's address with
// its token. Returns 0 after the signal, 1 when the trees cannot be read or
// the server cannot listen, 2 for a command line that is not understood.
int view(console& io, const std::vector<std::string>& trees, const view_options& options);

}  // namespace karv

#endif  // DOVAVURE_PROGRAMS_KARV_KARV_VIEW_H_
