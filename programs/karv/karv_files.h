// What karv needs from the operating system beyond reading archives,
// writing extractions and walking trees (all in src/platform): the on-disk
// names of stored names. One implementation per platform, chosen by the
// build.
#ifndef DOVAVURE_PROGRAMS_KARV_KARV_FILES_H_
#define DOVAVURE_PROGRAMS_KARV_KARV_FILES_H_

#include <string>

namespace karv {

// The on-disk name of the stored path component `stored`: on Windows,
// where dovavure.exe stores names in the ANSI code page and karv's paths are
// UTF-8, converted; elsewhere the same bytes.
std::string disk_name(const std::string& stored);

}  // namespace karv

#endif  // DOVAVURE_PROGRAMS_KARV_KARV_FILES_H_
