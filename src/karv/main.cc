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
int main(int argc, char** argv) {
  dovavure::prepare_extracting_process();
  return karv::run(argc, argv, stdout, stderr);
}
#endif
