# Renders the manual page as plain text with CR LF lines, for the Windows zip:
#   cmake -DGROFF=groff -DIN=man/dralk.1 -DOUT=dralk.txt -P cmake/man_to_text.cmake
# -c with -b and -u: no escape sequences and no overstriking, just the characters.
execute_process(
  COMMAND ${GROFF} -man -Tascii -P-c -P-b -P-u ${IN}
  OUTPUT_VARIABLE text
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "groff could not render ${IN}")
endif()
# Even so, the ASCII device draws some characters (the bullet: + over o) by backspacing
# over one character with another; a text file keeps the second alone.
string(ASCII 8 backspace)
string(REGEX REPLACE ".${backspace}" "" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
