# SPDX-License-Identifier: MIT
# Writes a text file in one of the forms the packages need:
#   MODE=crlf    INPUT with CR LF line ends, for DOS and Windows users
#   MODE=gzip    INPUT compressed as Debian wants it (gzip -9n)
#   MODE=dep5    cmake/copyright.in with the licence of INPUT filled in
cmake_minimum_required(VERSION 3.25)
if(MODE STREQUAL "crlf")
  file(READ ${INPUT} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${OUTPUT} "${text}")
elseif(MODE STREQUAL "gzip")
  execute_process(COMMAND ${GZIP} -9nc ${INPUT} OUTPUT_FILE ${OUTPUT}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${INPUT}")
  endif()
elseif(MODE STREQUAL "dep5")
  # The licence's body as a DEP-5 paragraph: every line indented by one
  # blank, an empty line as " .", the first line (the title) left out.
  file(STRINGS ${INPUT} lines)
  list(POP_FRONT lines)
  set(LICENSE_TEXT "")
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      string(APPEND LICENSE_TEXT " .\n")
    else()
      string(APPEND LICENSE_TEXT " ${line}\n")
    endif()
  endforeach()
  string(REGEX REPLACE "^ \\.\n" "" LICENSE_TEXT "${LICENSE_TEXT}")
  string(REGEX REPLACE "\n$" "" LICENSE_TEXT "${LICENSE_TEXT}")
  configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()
