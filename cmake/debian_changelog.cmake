# Writes CHANGELOG.md as a Debian changelog, the form that Debian's tools
# read in /usr/share/doc/PACKAGE/changelog.gz: one entry for each heading
# "## VERSION (YYYY-MM-DD)", holding the first paragraph under it and a
# pointer to the full text, which is installed beside it.
#
#   cmake -DIN=CHANGELOG.md -DOUT=file -DMAINTAINER="name <address>" -P debian_changelog.cmake
file(STRINGS ${IN} lines)
set(text "")
set(state none)  # none, heading (before the first paragraph), paragraph, done
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([0-9][0-9.]*) \\(([0-9-]+)\\)")
    if(NOT state STREQUAL "none")
      string(APPEND text "${entry_end}")
    endif()
    set(version ${CMAKE_MATCH_1})
    execute_process(COMMAND date -u -R -d "${CMAKE_MATCH_2} 00:00:00"
                    OUTPUT_VARIABLE when OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${IN}: not a date: ${CMAKE_MATCH_2}")
    endif()
    string(APPEND text "dovavure (${version}) unstable; urgency=medium\n\n")
    set(entry_end "  * All changes: /usr/share/doc/dovavure/CHANGELOG.md\n\n -- ${MAINTAINER}  ${when}\n\n")
    set(state heading)
  elseif(state STREQUAL "heading" AND NOT line STREQUAL "" AND NOT line MATCHES "^#")
    string(APPEND text "  * ${line}\n")
    set(state paragraph)
  elseif(state STREQUAL "paragraph")
    if(line STREQUAL "" OR line MATCHES "^#")
      set(state done)
    else()
      string(APPEND text "    ${line}\n")
    endif()
  endif()
endforeach()
if(state STREQUAL "none")
  message(FATAL_ERROR "${IN}: no heading \"## VERSION (DATE)\"")
endif()
string(APPEND text "${entry_end}")
string(REGEX REPLACE "\n\n$" "\n" text "${text}")
file(WRITE ${OUT} "${text}")
