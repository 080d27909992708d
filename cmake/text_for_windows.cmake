# Writes a text file for readers on Windows, lines ending in CR LF: the file
# IN as it is, or, given GROFF, the man page IN rendered as plain text
# (no bold or underline by overstriking, no terminal escapes).
#
#   cmake -DIN=file -DOUT=file [-DGROFF=/usr/bin/groff] -P text_for_windows.cmake
if(GROFF)
  execute_process(
    COMMAND ${GROFF} -man -Tascii -P-cbou -rLL=78n -ww ${IN}
    OUTPUT_VARIABLE text
    ERROR_VARIABLE errors
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
    message(FATAL_ERROR "${GROFF} cannot render ${IN} (status ${status}):\n${errors}")
  endif()
else()
  file(READ ${IN} text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
