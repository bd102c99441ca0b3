# Renders the manual page as the DOS plain-text manual: ASCII only, lines
# of at most 78 columns, CR LF line ends.
execute_process(COMMAND ${MANDOC} -Tascii -O width=78 ${PAGE}
                OUTPUT_VARIABLE text RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "mandoc could not render ${PAGE}")
endif()
string(ASCII 8 backspace)
# Bold and underlined letters come as letter, backspace, letter.
string(REGEX REPLACE "[^\n]${backspace}" "" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
