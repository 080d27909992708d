# find_package(karv) in a project that enables no language (project(x
# NONE)): CMake, knowing no library architecture then, does not look in
# lib/<arch>/cmake, where a multiarch system keeps the library's package.
# This one, in share/cmake/karv, gives what such a project can use: the
# karv program (karv::karv) and karv_add_archive. A project that enables a
# language finds the library's package first, which gives them too.
include(${CMAKE_CURRENT_LIST_DIR}/karvAddArchive.cmake)
