# SPDX-License-Identifier: MIT
# Nothing compiled for AVX2 (or AVX-512) is shared with baseline code. Given
# the objects of the library (OBJECTS, separated by |), fails unless
#  - every *_avx2, *_avx512 and *_128_fma object defines no weak symbol (an inline helper with
#    external linkage, which the linker may keep for a baseline caller) and
#    no external function but the AVX2 entry points;
#  - no baseline object defines an AVX2 entry point.
# The AVX2 entry points are the functions named *_avx2 or *_avx512 and those
# listed in avx2_entry_points, which keep their plain names. Constant tables (data)
# may be defined anywhere. Run on the objects of the build and on an
# unoptimised build of them, where every inline helper that is not inlined
# is emitted.
set(avx2_entry_points)
string(REPLACE "|" ";" objects "${OBJECTS}")
set(faults "")
foreach(obj IN LISTS objects)
  execute_process(COMMAND nm -C --defined-only "${obj}"
    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${obj}")
  endif()
  get_filename_component(name "${obj}" NAME)
  set(avx2 FALSE)
  if(name MATCHES "(_avx(2|512)|_128_fma)\\.cc\\.o$")
    set(avx2 TRUE)
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  foreach(l IN LISTS lines)
    if(NOT l MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.*)$")
      continue()
    endif()
    set(type "${CMAKE_MATCH_1}")
    set(symbol "${CMAKE_MATCH_2}")
    string(REGEX REPLACE "\\(.*$" "" function "${symbol}")
    set(entry FALSE)
    list(FIND avx2_entry_points "${function}" listed)
    if(function MATCHES "_avx(2|512)$" OR NOT listed EQUAL -1)
      set(entry TRUE)
    endif()
    if(avx2)
      if(type MATCHES "^[WwVv]$" AND NOT symbol MATCHES "^DW\\.ref\\.")
        list(APPEND faults "${name}: weak ${symbol}")
      elseif(type STREQUAL "T" AND NOT entry)
        list(APPEND faults "${name}: external function ${symbol} is no AVX2 entry point")
      endif()
    elseif(type MATCHES "^[TWtw]$" AND entry)
      list(APPEND faults "${name}: baseline object defines ${symbol}")
    endif()
  endforeach()
endforeach()
if(faults)
  string(REPLACE ";" "\n  " text "${faults}")
  message(FATAL_ERROR "AVX2 code shared with baseline code:\n  ${text}")
endif()
list(LENGTH objects n)
message(STATUS "${n} objects: AVX2 and baseline code apart")
