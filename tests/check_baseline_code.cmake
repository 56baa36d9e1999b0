# SPDX-License-Identifier: MIT
# The baseline objects of the library hold no instruction beyond x86-64's
# baseline: no VEX- or EVEX-encoded instruction (AVX, AVX2, FMA, AVX-512,
# whose mnemonics begin with "v" in AT&T syntax: vmovdqu, vfmadd231ps,
# vzeroupper, ...) and no SSSE3 or SSE4 instruction the 128-bit rows could
# have picked up (pshufb, pmulld, ptest, ...). Given the objects of the
# library (OBJECTS, separated by |) and objdump (OBJDUMP), fails for any
# such instruction in an object that is not an *_avx2, *_avx512 or
# *_128_fma one (the 128-bit rows built with AVX and FMA, run only where the
# processor has them):
# the export, the getters, the plans and lines, and the 128-bit rows
# (*_128.cc), which the portable module runs on x86-64 processors without
# AVX2, down to the SSE2 of the oldest.
string(REPLACE "|" ";" objects "${OBJECTS}")
set(faults "")
set(checked 0)
foreach(obj IN LISTS objects)
  get_filename_component(name "${obj}" NAME)
  if(name MATCHES "(_avx(2|512)|_128_fma)\\.cc\\.o$")
    continue()
  endif()
  execute_process(COMMAND "${OBJDUMP}" -d --no-show-raw-insn "${obj}"
    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${obj}")
  endif()
  math(EXPR checked "${checked} + 1")
  string(REGEX MATCHALL "\t(v[a-z0-9]+|pshufb|palignr|pabs[bwd]|phadd[a-z]*|pmulhrsw|pmaddubsw|psign[bwd]|pmulld|pmin(sd|ud|uw|sb)|pmax(sd|ud|uw|sb)|ptest|pblend[a-z]*|blendv?p[sd]|packusdw|pmov[sz]x[a-z]*|pextr[bdq]|pinsr[bdq]|round[ps][sd]|dpp[sd]|pcmpeqq|pcmpgtq|crc32|popcnt|lzcnt|tzcnt)[ \t]" hits "${out}")
  if(hits)
    list(REMOVE_DUPLICATES hits)
    string(REPLACE "\t" "" hits "${hits}")
    list(APPEND faults "${name}: ${hits}")
  endif()
endforeach()
if(faults)
  string(REPLACE ";" "\n  " text "${faults}")
  message(FATAL_ERROR "instructions beyond x86-64's baseline in baseline objects:\n  ${text}")
endif()
message(STATUS "${checked} baseline objects: SSE2 and x86-64 baseline instructions only")
