// karv's on-disk names on Windows: names stored in archives are in the ANSI
// code page, as dovavure.exe stores them, and karv's paths are UTF-8.
#include <windows.h>

#include "karv/karv_files.h"
#include "platform/win32/text.h"

namespace karv {

std::string disk_name(const std::string& stored) {
  std::string out;
  dovavure::narrow(dovavure::wide(stored, CP_ACP), CP_UTF8, &out);
  return out;
}

}  // namespace karv
