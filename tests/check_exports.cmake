# SPDX-License-Identifier: MIT
# Fails unless the module's dynamic symbol table defines exactly the export.
execute_process(COMMAND nm -D --defined-only ${MODULE}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names "")
foreach(l IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" n "${l}")
  list(APPEND names "${n}")
endforeach()
if(NOT names STREQUAL "tavrix_img_filter_get_function_address")
  message(FATAL_ERROR "module exports: ${names}")
endif()
message(STATUS "exports: ${names}")
