#include <cstdio>

#include "karv/karv_files.h"
#include "karv/karv_run.h"

int main(int argc, char** argv) {
  karv::prepare_process();
  return karv::run(argc, argv, stdout, stderr);
}
