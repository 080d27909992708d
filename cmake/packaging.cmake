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
  install(TARGETS dovavure karv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS karv_reader
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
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
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md CHANGELOG.md LICENSE ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
                ${CMAKE_CURRENT_BINARY_DIR}/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME dovavure)
set(CPACK_PACKAGE_VENDOR "the dovavure developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "packs a directory tree into one KARV archive")
set(CPACK_PACKAGE_DESCRIPTION
    "dovavure packs a directory tree into one KARV archive, a single file in\n"
    "which a reader finds a file by the hash of its name. karv lists, finds,\n"
    "extracts and verifies such archives, and the karv_reader library (static,\n"
    "with its header) reads them from other programs.")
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
endif()
include(CPack)
