# find_package(karv CONFIG): the targets karv::reader (the static library,
# for C and C++) and karv::shared (the shared one, for C), each with its
# include directory and, for C++, its C++17 requirement.
include(${CMAKE_CURRENT_LIST_DIR}/karvTargets.cmake)

# libkarv.a is C++ inside. A program that a C++ compiler links gets the C++
# runtime from the compiler; one that the C compiler links (a project
# without CXX among its languages) names it: the runtime the library was
# built with (@karv_cxx_runtime@).
set(_karv_cxx_runtime @karv_cxx_runtime@)
if(TARGET karv::reader AND _karv_cxx_runtime AND NOT MSVC)
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.18)
    foreach(_karv_library IN LISTS _karv_cxx_runtime)
      set_property(TARGET karv::reader APPEND PROPERTY INTERFACE_LINK_LIBRARIES
        "$<$<NOT:$<LINK_LANGUAGE:CXX>>:${_karv_library}>")
    endforeach()
  else()
    get_property(_karv_languages GLOBAL PROPERTY ENABLED_LANGUAGES)
    if(NOT CXX IN_LIST _karv_languages)
      set_property(TARGET karv::reader APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${_karv_cxx_runtime})
    endif()
    unset(_karv_languages)
  endif()
  unset(_karv_library)
endif()
unset(_karv_cxx_runtime)

# The karv program (karv::karv) and karv_add_archive.
include(${CMAKE_CURRENT_LIST_DIR}/karvAddArchive.cmake)
