# find_package(karv CONFIG): the targets karv::reader (the static library,
# for C and C++) and karv::shared (the shared one, for C), each with its
# include directory and, for C++, its C++17 requirement.
include(${CMAKE_CURRENT_LIST_DIR}/karvTargets.cmake)
