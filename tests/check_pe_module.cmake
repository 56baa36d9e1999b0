# SPDX-License-Identifier: MIT
# Inspection of the Windows DLL with mingw-w64's objdump (the PE
# counterparts of the ELF module's checks). Fails unless the DLL
# - exports exactly tavrix_img_filter_get_function_address,
# - imports only from system and C runtime DLLs,
# - has no TLS directory (so no TLS callbacks),
# - contains no aligned 32-byte vector move with a memory operand (Win64
#   aligns stack slots to 16 bytes only: such a move of a spilled ymm
#   register would fault),
# - contains no x87 instruction (results independent of the x87 control
#   word; the maths are the module's own).
if(NOT OBJDUMP)
  set(OBJDUMP x86_64-w64-mingw32-objdump)
endif()
execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${MODULE}")
endif()

set(failures "")

# Exports: the lines "\t[   0] name" after "[Ordinal/Name Pointer] Table".
set(names_table "")
string(FIND "${headers}" "[Ordinal/Name Pointer] Table" at)
if(at GREATER -1)
  string(SUBSTRING "${headers}" ${at} -1 names_table)
  string(FIND "${names_table}" "\n\n" end)
  string(SUBSTRING "${names_table}" 0 ${end} names_table)
endif()
string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_@]*" export_lines "${names_table}")
set(exports "")
foreach(l IN LISTS export_lines)
  string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" n "${l}")
  list(APPEND exports "${n}")
endforeach()
if(NOT exports STREQUAL "tavrix_img_filter_get_function_address")
  list(APPEND failures "exports: ${exports}")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" import_lines "${headers}")
set(imports "")
foreach(l IN LISTS import_lines)
  string(REGEX REPLACE "^DLL Name: " "" n "${l}")
  string(TOLOWER "${n}" n)
  list(APPEND imports "${n}")
  if(NOT n MATCHES "^(kernel32|msvcrt|ucrtbase|ntdll|api-ms-win-crt-[a-z0-9-]+)\\.dll$")
    list(APPEND failures "imports ${n}")
  endif()
endforeach()

if(NOT headers MATCHES "Entry 9 0+ 0+ Thread Storage Directory")
  list(APPEND failures "has a TLS directory")
endif()

execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${MODULE}
  OUTPUT_VARIABLE code RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -d failed on ${MODULE}")
endif()
string(REGEX MATCHALL "\t(vmovaps|vmovapd|vmovdqa|vmovdqa32|vmovdqa64)[ \t][^\n]*ymm[^\n]*" aligned
  "${code}")
foreach(l IN LISTS aligned)
  if(l MATCHES "\\(")
    list(APPEND failures "aligned ymm move:${l}")
  endif()
endforeach()
string(REGEX MATCHALL ":\t(f[a-z0-9]+)[ \t\n]" x87 "${code}")
if(x87)
  list(APPEND failures "x87 instructions: ${x87}")
endif()
string(REGEX MATCHALL "\n *[0-9a-f]+:\t" insns "${code}")
list(LENGTH insns insn_count)
if(insn_count LESS 1000)
  list(APPEND failures "only ${insn_count} instructions disassembled")
endif()

if(failures)
  string(REPLACE ";" "\n  " text "${failures}")
  message(FATAL_ERROR "${MODULE}:\n  ${text}")
endif()
message(STATUS "exports: ${exports}; imports: ${imports}; no TLS; ${insn_count} instructions, "
               "no aligned ymm memory move, no x87")
