# What `cmake --install` puts where, and on Windows the zip that CPack builds
# from it. The version is the project's (project() in CMakeLists.txt);
# tools/package builds the zip and the Debian packages (debian/).

include(GNUInstallDirs)

# The C++ runtime that a C program linked with the static library must name,
# as a C++ compiler links it without being asked: of the libraries the C++
# compiler links implicitly, those of the C++ library itself and the maths
# library it needs (stdc++ and m with g++, c++ and c++abi with clang++ and
# libc++), in the compiler's order. karv.pc and the CMake package give it.
set(karv_cxx_runtime)
set(karv_static_windows_libraries)
if(MINGW)
  set(karv_static_windows_libraries pthread)
endif()
foreach(library IN LISTS CMAKE_CXX_IMPLICIT_LINK_LIBRARIES)
  if(library MATCHES "^(stdc\\+\\+|c\\+\\+|c\\+\\+abi|m)$" AND NOT library IN_LIST karv_cxx_runtime)
    list(APPEND karv_cxx_runtime ${library})
  endif()
endforeach()

if(WIN32)
  # The zip, unpacked, is one folder: the programs and karv.dll in bin, the
  # reader library for MinGW and MSVC developers in include and lib (the
  # import libraries libkarv.dll.a for MinGW and karv.lib for MSVC, karv.def,
  # the static libkarv.a, karv.pc and the CMake package, in the layout
  # find_package and pkg-config expect below the folder), and the
  # documentation at the top, all of it text that Notepad shows (man pages
  # rendered, lines ending in CR LF). Rendering the man pages takes groff
  # from the build machine; karv.lib, LLVM's dlltool.
  install(TARGETS dovavure karv RUNTIME DESTINATION bin)
  install(TARGETS karv_reader karv_shared EXPORT karvTargets
    RUNTIME DESTINATION bin
    LIBRARY DESTINATION lib
    ARCHIVE DESTINATION lib
    INCLUDES DESTINATION include)
  install(FILES include/karv.h include/karv_reader.h include/karv_search_path.h
                include/karv_writer.h ${karv_generated_include}/karv_version.h DESTINATION include)
  # karv.lib, the import library in the format of Microsoft's linker, made
  # from the same list of exports as karv.dll. On 32-bit Windows the names
  # take the leading underscore of __cdecl (_karv_open_file, imported as
  # karv_open_file), which dlltool adds for the i386 machine.
  set(karv_def ${CMAKE_CURRENT_SOURCE_DIR}/lib/capi/karv.def)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(karv_machine i386)
  else()
    set(karv_machine i386:x86-64)
  endif()
  find_program(DOVAVURE_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
  if(DOVAVURE_LLVM_DLLTOOL)
    add_custom_command(
      OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/karv.lib
      COMMAND ${DOVAVURE_LLVM_DLLTOOL} -m ${karv_machine} -D karv.dll -d ${karv_def}
              -l ${CMAKE_CURRENT_BINARY_DIR}/karv.lib
      DEPENDS ${karv_def}
      VERBATIM)
    add_custom_target(karv_msvc_import_library ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/karv.lib)
  else()
    message(WARNING "llvm-dlltool not found: the programs build, but installing them and the zip "
                    "need it to make karv.lib (Debian package llvm-14)")
  endif()
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/karv.lib ${karv_def} DESTINATION lib)
  set(karv_cmake_dir lib/cmake/karv)
  find_program(DOVAVURE_GROFF groff)
  # The README is a short text of its own for Windows users.
  set(windows_docs
      ${CMAKE_CURRENT_BINARY_DIR}/README.txt
      ${CMAKE_CURRENT_BINARY_DIR}/CHANGELOG.txt
      ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt
      ${CMAKE_CURRENT_BINARY_DIR}/dovavure.txt
      ${CMAKE_CURRENT_BINARY_DIR}/karv.txt)
  set(windows_texts README:docs/README-windows.txt CHANGELOG:CHANGELOG.md LICENSE:LICENSE)
  # The notices of the libraries that karv.exe's view compiles in.
  if(karv_view_built)
    list(APPEND windows_docs ${CMAKE_CURRENT_BINARY_DIR}/NOTICES.txt)
    list(APPEND windows_texts NOTICES:docs/NOTICES-windows.txt)
  endif()
  if(DOVAVURE_GROFF)
    set(text_for_windows ${CMAKE_CURRENT_SOURCE_DIR}/cmake/text_for_windows.cmake)
    foreach(doc IN LISTS windows_texts)
      string(REPLACE ":" ";" doc ${doc})
      list(GET doc 0 name)
      list(GET doc 1 source)
      add_custom_command(
        OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}.txt
        COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/${source}
                -DOUT=${CMAKE_CURRENT_BINARY_DIR}/${name}.txt -P ${text_for_windows}
        DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${source} ${text_for_windows})
    endforeach()
    foreach(page dovavure karv)
      add_custom_command(
        OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${page}.txt
        COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1
                -DOUT=${CMAKE_CURRENT_BINARY_DIR}/${page}.txt -DGROFF=${DOVAVURE_GROFF}
                -P ${text_for_windows}
        DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1 ${text_for_windows})
    endforeach()
    add_custom_target(windows_docs ALL DEPENDS ${windows_docs})
  else()
    message(WARNING "groff not found: the programs build, but installing them and the zip "
                    "need it to render the man pages as text (Debian package groff-base)")
  endif()
  install(FILES ${windows_docs} DESTINATION .)
else()
  # The layout of GNUInstallDirs: the programs, the reader library (shared
  # and static, its headers, its CMake package and pkg-config file), the man
  # pages and the documentation. Nothing here is a distribution's own: the
  # Debian packages take these files from a staging directory and add their
  # copyright and changelog from debian/ (tools/package).
  install(TARGETS dovavure karv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS karv_reader karv_shared EXPORT karvTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES include/karv.h include/karv_reader.h include/karv_search_path.h
                include/karv_writer.h ${karv_generated_include}/karv_version.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  set(karv_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/karv)
  # The man pages compressed as man reads them (gzip -n: no name or time
  # inside, so that every build gives the same bytes).
  find_program(DOVAVURE_GZIP gzip REQUIRED)
  set(compressed_pages)
  foreach(page dovavure karv)
    set(target ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1.gz)
    add_custom_command(
      OUTPUT ${target}
      COMMAND ${DOVAVURE_GZIP} -9 -n -k -f ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1
      DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1
      VERBATIM)
    list(APPEND compressed_pages ${target})
  endforeach()
  add_custom_target(compressed_pages ALL DEPENDS ${compressed_pages})
  install(FILES ${compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md CHANGELOG.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The documents the README links to, at the same places relative to it,
  # so that its links and theirs lead somewhere once installed.
  # (the pictures they show too).
  file(GLOB karv_docs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.md
    ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.png)
  install(FILES ${karv_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
  install(FILES python/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/python)
  # Completion of karv's commands, options and archive names in bash, where
  # the bash-completion package looks for it.
  install(FILES completion/karv DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()

# pkg-config: paths relative to the file itself, so that the same file
# serves /usr and any prefix the tree is installed or unpacked to.
file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
# What a program linked with the static library links as well: liburing,
# which the search path's directory mounts reach through the platform
# layer, and the C++ runtime (above), which a C program's link leaves out;
# on Windows the threads of MinGW's C++ runtime (winpthread), and
# KARV_STATIC, without which karv.h declares the functions as karv.dll's.
set(pc_libs_private "")
if(DOVAVURE_URING)
  list(APPEND pc_libs_private -luring)
endif()
foreach(library IN LISTS karv_cxx_runtime karv_static_windows_libraries)
  list(APPEND pc_libs_private -l${library})
endforeach()
string(JOIN " " pc_libs_private ${pc_libs_private})
file(READ cmake/karv.pc.in pc_text)
string(CONFIGURE "${pc_text}" pc_text @ONLY)
if(WIN32)
  string(APPEND pc_text "Cflags.private: -DKARV_STATIC\n")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/karv.pc.new "${pc_text}")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/karv.pc.new karv.pc COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/karv.pc.in)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/karv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The CMake package: find_package(karv CONFIG) gives karv::reader (the
# static library, C++ and C) and karv::shared (the shared one).
include(CMakePackageConfigHelpers)
install(EXPORT karvTargets NAMESPACE karv:: DESTINATION ${karv_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/karvConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
# karvAddArchive.cmake finds the karv program (for karv_add_archive) from
# where it is itself: the prefix, then the program below it.
if(WIN32)
  set(karv_program_in_prefix bin/karv.exe)
else()
  set(karv_program_in_prefix ${CMAKE_INSTALL_BINDIR}/karv)
endif()
function(karv_configure_add_archive package_dir output)
  file(RELATIVE_PATH karv_package_to_prefix /${package_dir} /)
  string(REGEX REPLACE "/$" "" karv_package_to_prefix "${karv_package_to_prefix}")
  configure_file(cmake/karvAddArchive.cmake ${output} @ONLY)
endfunction()
karv_configure_add_archive(${karv_cmake_dir} karvAddArchive.cmake)
configure_file(cmake/karvConfig.cmake karvConfig.cmake @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/karvConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/karvConfigVersion.cmake
        ${CMAKE_CURRENT_BINARY_DIR}/karvAddArchive.cmake DESTINATION ${karv_cmake_dir})
# ARCH_INDEPENDENT skips the check of the pointer size, yet CMake still
# writes the build's size into the file: written here without one, so that
# the file is the same bytes on every architecture (libkarv-dev is
# Multi-Arch: same, and its files outside lib/<triplet> must not differ).
function(karv_write_arch_independent_version_file output)
  unset(CMAKE_SIZEOF_VOID_P)
  write_basic_package_version_file(${output} VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
endfunction()
if(NOT WIN32)
  # The package without the library, for projects that enable no language
  # (see karvToolsConfig.cmake), the same on every architecture.
  set(karv_tools_dir ${CMAKE_INSTALL_DATADIR}/cmake/karv)
  karv_configure_add_archive(${karv_tools_dir} tools/karvAddArchive.cmake)
  karv_write_arch_independent_version_file(${CMAKE_CURRENT_BINARY_DIR}/tools/karvConfigVersion.cmake)
  install(FILES cmake/karvToolsConfig.cmake DESTINATION ${karv_tools_dir} RENAME karvConfig.cmake)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tools/karvConfigVersion.cmake
          ${CMAKE_CURRENT_BINARY_DIR}/tools/karvAddArchive.cmake DESTINATION ${karv_tools_dir})
endif()

# CPack makes the Windows zip; the Debian packages are debhelper's, from
# debian/ (tools/package).
if(WIN32)
  # The same bytes from every build of the same sources: no link time in
  # the programs' and the DLL's headers, and (with SOURCE_DATE_EPOCH set, as
  # tools/package does) that time on every file of the zip.
  set_property(TARGET dovavure karv karv_shared APPEND PROPERTY LINK_OPTIONS -Wl,--no-insert-timestamp)
  set(CPACK_PACKAGE_NAME dovavure)
  set(CPACK_PACKAGE_VENDOR "the dovavure developers")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "packs a directory tree into one KARV archive")
  set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_PACKAGE_FILE_NAME dovavure-${PROJECT_VERSION}-win32)
  else()
    set(CPACK_PACKAGE_FILE_NAME dovavure-${PROJECT_VERSION}-win64)
  endif()
  include(CPack)
endif()
