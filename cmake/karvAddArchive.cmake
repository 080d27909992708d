# karv_add_archive, of the karv CMake package: the karv program installed
# beside the package as karv::karv, and a function that packs a directory
# with it. Included by the package's karvConfig.cmake, and by the one in
# share/cmake/karv that a project enabling no language finds.

# The karv program, where it is installed beside the package (Debian: the
# package dovavure): karv::karv, which karv_add_archive runs.
get_filename_component(_karv_prefix "${CMAKE_CURRENT_LIST_DIR}/@karv_package_to_prefix@" ABSOLUTE)
if(NOT TARGET karv::karv AND EXISTS "${_karv_prefix}/@karv_program_in_prefix@")
  add_executable(karv::karv IMPORTED)
  set_target_properties(karv::karv PROPERTIES
    IMPORTED_LOCATION "${_karv_prefix}/@karv_program_in_prefix@")
endif()
unset(_karv_prefix)

# A build that makes an archive again exactly when its inputs change: karv
# pack writes a depfile naming every file and directory the archive was
# made of, which Ninja and the Makefile generators (from CMake 3.20 on)
# read. Ninja reads it as karv writes it (CMP0116 OLD): CMake's rewriting
# of depfiles for Ninja drops the escapes of '#' and '$' in names.
if(POLICY CMP0116)
  cmake_policy(SET CMP0116 OLD)
endif()

# karv_add_archive(<target> OUTPUT <file.karv> DIRECTORY <dir>)
#
# Adds <target>, built by default (ALL), which packs every file below <dir>
# into <file.karv> as dovavure does, again whenever a file below <dir> is
# changed, added or removed. A relative OUTPUT is in the current binary
# directory, a relative DIRECTORY in the current source directory.
function(karv_add_archive target)
  cmake_parse_arguments(PARSE_ARGV 1 _karv "" "OUTPUT;DIRECTORY" "")
  if(_karv_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "karv_add_archive: unexpected arguments: ${_karv_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT _karv_OUTPUT OR NOT _karv_DIRECTORY)
    message(FATAL_ERROR "karv_add_archive: OUTPUT and DIRECTORY are required")
  endif()
  if(NOT CMAKE_GENERATOR MATCHES "Ninja" AND CMAKE_VERSION VERSION_LESS 3.20)
    message(FATAL_ERROR "karv_add_archive: the ${CMAKE_GENERATOR} generator reads depfiles "
                        "from CMake 3.20 on (this is ${CMAKE_VERSION}); Ninja reads them in any")
  endif()
  if(TARGET karv::karv)
    set(program karv::karv)
  else()
    find_program(KARV_PROGRAM karv)
    if(NOT KARV_PROGRAM)
      message(FATAL_ERROR "karv_add_archive: the karv program is not installed beside the karv "
                          "package, nor on the path (Debian: the package dovavure)")
    endif()
    set(program "${KARV_PROGRAM}")
  endif()
  get_filename_component(output "${_karv_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  get_filename_component(directory "${_karv_DIRECTORY}" ABSOLUTE
                         BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(output_directory "${output}" DIRECTORY)
  file(MAKE_DIRECTORY "${output_directory}")
  set(depfile "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.karv.d")
  # The depfile's target is the archive as the build names it: Ninja, which
  # reads the depfile itself, names outputs below the top build directory
  # relative to it, and runs commands there.
  set(named "${output}")
  set(forget "")
  if(CMAKE_GENERATOR MATCHES "Ninja")
    file(RELATIVE_PATH relative "${CMAKE_BINARY_DIR}" "${output}")
    if(NOT relative MATCHES "^\\.\\./" AND NOT IS_ABSOLUTE "${relative}")
      set(named "${relative}")
    endif()
  elseif(CMAKE_GENERATOR MATCHES "Makefiles")
    # CMake's Makefile generators (3.20 to 3.25 at least) add what each
    # depfile of a custom command names to what they hold from the earlier
    # ones, where Ninja replaces it: a file removed would stay a
    # prerequisite that is never there, and every build would pack again.
    # What they hold is dropped, so that the next build reads this depfile
    # alone.
    set(forget COMMAND "${CMAKE_COMMAND}" -E rm -f
      "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/compiler_depend.internal")
  endif()
  add_custom_command(OUTPUT "${output}"
    COMMAND "${program}" pack -q --depfile "${depfile}" "${named}" "${directory}"
    ${forget}
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    DEPFILE "${depfile}"
    COMMENT "Packing ${_karv_DIRECTORY} into ${_karv_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${output}")
endfunction()
