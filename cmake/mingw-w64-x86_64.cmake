# Cross-compiles dovavure for 64-bit Windows with Debian's MinGW-w64
# (package g++-mingw-w64-x86-64): the programs and library of the win64 zip
# (tools/package), and the build whose tests run under wine64 on a
# 64-bit-only kernel:
#
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Programs built here run through wine64, so CTest can run the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(triplet x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Debian's wine64 loader is not on PATH; the "wine" script would pick the
# 32-bit loader wherever wine32 is installed as well.
find_program(wine_program NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(wine_program NAMES wine64 wine)
if(wine_program)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${wine_program})
endif()
