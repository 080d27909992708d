#include <cstdio>
#include <string>
#include <vector>

#include "karv/karv_run.h"
#include "platform/output_tree.h"

#ifdef _WIN32
// Windows gives the command line in UTF-16 (wmain, -municode); karv takes
// it on in UTF-8, so that a path beyond the ANSI code page reaches its file.
int wmain(int argc, wchar_t** argv) {
  dovavure::prepare_extracting_process();
  const std::vector<std::string> arguments = dovavure::utf8_arguments(argc, argv);
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  pointers.push_back(nullptr);
  return karv::run(argc, pointers.data(), stdout, stderr);
}
#else
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

// A standard descriptor that the caller closed ("karv pack a.karv dir >&-")
// would be handed out again, to the archive, a spool file or an extracted
// file among others, and what karv prints would be written into it:
// /dev/null takes its place first. open returns the lowest free
// descriptor, so the loop fills them in order.
static bool park_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (open("/dev/null", O_RDWR) != fd) return false;
  }
  return true;
}

int main(int argc, char** argv) {
  if (!park_closed_standard_descriptors()) {
    static const char message[] = "karv: cannot open /dev/null for a closed standard stream\n";
    const ssize_t ignored = write(2, message, sizeof message - 1);
    static_cast<void>(ignored);
    return 1;
  }
  dovavure::prepare_extracting_process();
  return karv::run(argc, argv, stdout, stderr);
}
#endif
