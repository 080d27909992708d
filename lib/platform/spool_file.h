// A file that holds bytes for a while, for its process alone: read and
// written at offsets, never seen under a name by others (where the system
// allows it), and gone once closed, or once the process ends however it
// ends. The library's writer keeps the files it is given in one until its
// commit puts them in the archive's order.
#ifndef DOVAVURE_LIB_PLATFORM_SPOOL_FILE_H_
#define DOVAVURE_LIB_PLATFORM_SPOOL_FILE_H_

#include <string>

#include "platform/file_system.h"

namespace dovavure {

// Creates one in the directory `directory` (UTF-8; "" for the working
// directory). False with the reason in `error` and its errno in `*number`.
bool create_spool_file(const std::string& directory, file_handle* file, std::string* error,
                       int* number);
void close_spool_file(file_handle file);

}  // namespace dovavure

#endif  // DOVAVURE_LIB_PLATFORM_SPOOL_FILE_H_
