# find_package(karv CONFIG): the targets karv::reader (the static library,
# for C and C++) and karv::shared (the shared one, for C), each with its
# include directory and, for C++, its C++17 requirement.
include(${CMAKE_CURRENT_LIST_DIR}/karvTargets.cmake)

# On Windows karv::shared is karv.dll, with two import libraries beside it:
# libkarv.dll.a, which the targets name, for MinGW's linker, and karv.lib
# for Microsoft's (MSVC, clang-cl, clang for the MSVC target), which a
# project built that way takes instead.
if(TARGET karv::shared AND WIN32 AND NOT MINGW AND NOT CYGWIN)
  get_filename_component(_karv_implib "${CMAKE_CURRENT_LIST_DIR}/../../karv.lib" ABSOLUTE)
  if(EXISTS "${_karv_implib}")
    get_property(_karv_configurations TARGET karv::shared PROPERTY IMPORTED_CONFIGURATIONS)
    foreach(_karv_configuration IN LISTS _karv_configurations)
      set_property(TARGET karv::shared PROPERTY IMPORTED_IMPLIB_${_karv_configuration} "${_karv_implib}")
    endforeach()
    unset(_karv_configuration)
    unset(_karv_configurations)
  endif()
  unset(_karv_implib)
endif()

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

# MinGW's libkarv.a is built with the posix thread model of its C++ runtime,
# whose threads are winpthread's (@karv_static_windows_libraries@): named
# after the runtime, for a compiler of the win32 model, which does not link
# them by itself.
set(_karv_threads @karv_static_windows_libraries@)
if(TARGET karv::reader AND _karv_threads)
  set_property(TARGET karv::reader APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${_karv_threads})
endif()
unset(_karv_threads)

# The karv program (karv::karv) and karv_add_archive.
include(${CMAKE_CURRENT_LIST_DIR}/karvAddArchive.cmake)
