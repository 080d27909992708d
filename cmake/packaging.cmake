# What `cmake --install` puts where, and the packages that CPack builds from
# it: a Debian package on Linux, a zip on Windows. The version of both is the
# project's (project() in CMakeLists.txt). tools/package builds them all.

include(GNUInstallDirs)

set(DOVAVURE_MAINTAINER "dovavure developers <dovavure@example.org>")

if(WIN32)
  # The zip, unpacked, is one folder: the programs beside their documentation,
  # all of it text that Notepad shows (man pages rendered, lines ending in
  # CR LF). Rendering the man pages takes groff from the build machine.
  install(TARGETS dovavure karv RUNTIME DESTINATION .)
  # The reader library for MinGW and MSVC developers: karv.dll with its
  # import library libkarv.dll.a, the static libkarv.a, the headers and the
  # CMake package, in the layout find_package expects below the folder.
  install(TARGETS karv_reader karv_shared EXPORT karvTargets
    RUNTIME DESTINATION .
    LIBRARY DESTINATION lib
    ARCHIVE DESTINATION lib
    INCLUDES DESTINATION include)
  install(FILES include/karv.h include/karv_reader.h include/karv_search_path.h DESTINATION include)
  set(karv_cmake_dir lib/cmake/karv)
  find_program(DOVAVURE_GROFF groff)
  # The README is a short text of its own for Windows users.
  set(windows_docs
      ${CMAKE_CURRENT_BINARY_DIR}/README.txt
      ${CMAKE_CURRENT_BINARY_DIR}/CHANGELOG.txt
      ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt
      ${CMAKE_CURRENT_BINARY_DIR}/dovavure.txt
      ${CMAKE_CURRENT_BINARY_DIR}/karv.txt)
  if(DOVAVURE_GROFF)
    set(text_for_windows ${CMAKE_CURRENT_SOURCE_DIR}/cmake/text_for_windows.cmake)
    foreach(doc README:docs/README-windows.txt CHANGELOG:CHANGELOG.md LICENSE:LICENSE)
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
  # Three packages, as Debian packages a library: the programs (component
  # programs, package dovavure), the shared library named after its soname
  # (lib, libkarv1) and what building against it takes (dev, libkarv-dev):
  # the headers, the static library, the .so link, the CMake package and the
  # pkg-config file.
  install(TARGETS dovavure karv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  install(TARGETS karv_reader karv_shared EXPORT karvTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES include/karv.h include/karv_reader.h include/karv_search_path.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          COMPONENT dev)
  set(karv_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/karv)
  # pkg-config: paths relative to the file itself, so that the same file
  # serves /usr and any prefix the tree is installed or unpacked to.
  file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  # What a program linked with the static library links as well: the search
  # path's directory mounts reach the platform layer, which uses liburing.
  set(pc_libs_private "")
  if(DOVAVURE_URING)
    set(pc_libs_private "-luring")
  endif()
  configure_file(cmake/karv.pc.in karv.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/karv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT dev)
  # Debian's way, which other systems read as well: man pages and the
  # changelog compressed (gzip -n, so that the package is the same on every
  # build), and the licence also in the machine-readable copyright file.
  find_program(DOVAVURE_GZIP gzip REQUIRED)
  set(debian_changelog ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian_changelog.cmake)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/changelog
    COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md
            -DOUT=${CMAKE_CURRENT_BINARY_DIR}/changelog "-DMAINTAINER=${DOVAVURE_MAINTAINER}"
            -P ${debian_changelog}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md ${debian_changelog}
    VERBATIM)
  set(compressed_docs)
  foreach(doc man/dovavure.1 man/karv.1 changelog)
    set(target ${CMAKE_CURRENT_BINARY_DIR}/${doc}.gz)
    add_custom_command(
      OUTPUT ${target}
      COMMAND ${DOVAVURE_GZIP} -9 -n -k -f ${CMAKE_CURRENT_BINARY_DIR}/${doc}
      DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${doc}
      VERBATIM)
    list(APPEND compressed_docs ${target})
  endforeach()
  add_custom_target(compressed_docs ALL DEPENDS ${compressed_docs})

  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE licence)
  string(REGEX REPLACE "\n$" "" licence "${licence}")
  # In the copyright format a licence's text is indented, an empty line a '.'.
  string(REPLACE "\n\n" "\n.\n" licence "${licence}")
  string(REPLACE "\n" "\n " licence "${licence}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/copyright
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: dovavure\n"
       "Upstream-Contact: ${DOVAVURE_MAINTAINER}\n"
       "\n"
       "Files: *\n"
       "Copyright: 2026 The dovavure developers\n"
       "License: Expat\n"
       " ${licence}\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)

  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/dovavure.1.gz ${CMAKE_CURRENT_BINARY_DIR}/man/karv.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
  install(FILES README.md CHANGELOG.md LICENSE ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
                ${CMAKE_CURRENT_BINARY_DIR}/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT programs)
  # Each Debian package carries its own copyright and changelog.
  foreach(package lib:libkarv1 dev:libkarv-dev)
    string(REPLACE ":" ";" package ${package})
    list(GET package 0 component)
    list(GET package 1 name)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz ${CMAKE_CURRENT_BINARY_DIR}/copyright
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name} COMPONENT ${component})
  endforeach()
endif()

# The CMake package: find_package(karv CONFIG) gives karv::reader (the
# static library, C++ and C) and karv::shared (the shared one).
include(CMakePackageConfigHelpers)
install(EXPORT karvTargets NAMESPACE karv:: DESTINATION ${karv_cmake_dir} COMPONENT dev)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/karvConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES cmake/karvConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/karvConfigVersion.cmake
        DESTINATION ${karv_cmake_dir} COMPONENT dev)

set(CPACK_PACKAGE_NAME dovavure)
set(CPACK_PACKAGE_VENDOR "the dovavure developers")
# Each Debian package's synopsis is the first line of its description below.
if(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "packs a directory tree into one KARV archive")
endif()
set(CPACK_PACKAGE_DESCRIPTION
    "dovavure packs a directory tree into one KARV archive, a single file in\n"
    "which a reader finds a file by the hash of its name. karv lists, finds,\n"
    "extracts and verifies such archives.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_CONTACT ${DOVAVURE_MAINTAINER})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME dovavure-${PROJECT_VERSION}-win32)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${DOVAVURE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The dependencies are those of the programs as built, read by
  # dpkg-shlibdeps (package dpkg-dev, which needs the program `file`).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL programs lib dev)
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME dovavure)
  set(CPACK_DEBIAN_LIB_PACKAGE_NAME libkarv1)
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkarv-dev)
  set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libkarv1 (= ${PROJECT_VERSION})")
  if(DOVAVURE_URING)
    # A program linked with libkarv.a links liburing too (see karv.pc).
    string(APPEND CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ", liburing-dev")
  endif()
  # libkarv1's shlibs file, which tells dpkg-shlibdeps what a program linked
  # with it depends on, and the ldconfig trigger. CPack would call ldconfig
  # from maintainer scripts instead wherever it reads the dependencies of a
  # shared library, so libkarv1's are written here: those dpkg-shlibdeps
  # finds in it when built on Debian 12.
  set(CPACK_DEBIAN_LIB_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "libc6 (>= 2.33), libgcc-s1 (>= 3.0), libstdc++6 (>= 5.2)")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/libkarv1/shlibs
       "libkarv ${PROJECT_VERSION_MAJOR} libkarv1 (>= ${PROJECT_VERSION})\n")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/libkarv1/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/libkarv1/shlibs
      ${CMAKE_CURRENT_BINARY_DIR}/libkarv1/triggers)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "packs a directory tree into one KARV archive\n"
      "${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_DEBIAN_LIB_DESCRIPTION "reads KARV archives (shared library)\n"
      "A program that loads its files from a KARV archive opens it with this\n"
      "library, finds a file by name and reads it, from C, C++ or any language\n"
      "that calls C functions.")
  set(CPACK_DEBIAN_DEV_DESCRIPTION "reads KARV archives (development files)\n"
      "The headers karv.h (C) and karv_reader.h (C++), the static library, the\n"
      "CMake package (find_package(karv)) and the pkg-config file (karv) of the\n"
      "library that reads KARV archives.")
  foreach(component PROGRAMS LIB DEV)
    string(JOIN "" CPACK_DEBIAN_${component}_DESCRIPTION ${CPACK_DEBIAN_${component}_DESCRIPTION})
  endforeach()
endif()
include(CPack)
