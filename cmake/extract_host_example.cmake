# SPDX-License-Identifier: MIT
# The host example of README.md as a C file, exactly as written there: the
# ```c block that follows the line "<!-- host example -->".
# Usage: cmake -DREADME=README.md -DOUTPUT=host_example.c -P extract_host_example.cmake
file(READ "${README}" readme)
string(FIND "${readme}" "<!-- host example -->\n```c\n" start)
if(start LESS 0)
  message(FATAL_ERROR "${README}: no \"<!-- host example -->\" followed by a ```c block")
endif()
string(LENGTH "<!-- host example -->\n```c\n" marker_length)
math(EXPR start "${start} + ${marker_length}")
string(SUBSTRING "${readme}" ${start} -1 rest)
string(FIND "${rest}" "\n```\n" end)
if(end LESS 0)
  message(FATAL_ERROR "${README}: the host example's block does not end")
endif()
math(EXPR end "${end} + 1")
string(SUBSTRING "${rest}" 0 ${end} code)
file(WRITE "${OUTPUT}.new" "${code}")
# Rewritten only when it changed, so that an edit elsewhere in the README
# rebuilds nothing.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
