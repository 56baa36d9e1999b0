# SPDX-License-Identifier: MIT
# Kernel files (*_avx2.cc) get AVX2 and FMA, those for AVX-512
# (*_avx512.cc) AVX-512 F, BW, DQ and VL besides; the 128-bit rows built
# again for processors with FMA but without AVX2 (*_128_fma.cc) AVX and FMA;
# nothing else does.
function(tavrix_mark_avx2_sources)
  foreach(src IN LISTS ARGN)
    if(src MATCHES "_avx2\\.cc$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma")
    elseif(src MATCHES "_128_fma\\.cc$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx;-mfma")
    elseif(src MATCHES "_avx512\\.cc$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS
        "-mavx2;-mfma;-mavx512f;-mavx512bw;-mavx512dq;-mavx512vl")
    endif()
  endforeach()
endfunction()
