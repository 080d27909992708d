/*
 * Prepares the process, then runs dovavure on the system's file system, stdout and stderr, exiting
 * with its status.
 */
#include <cstdio>

#include "dovavure/build_run.h"
#include "platform/file_system.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  dovavure::prepare_process();
  return dovavure::run(argc, argv, dovavure::system_file_system(), stdout, stderr);
}
