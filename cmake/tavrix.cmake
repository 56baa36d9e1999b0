# SPDX-License-Identifier: MIT
# Kernel files (*_avx2.cc) get AVX2 and FMA; nothing else does.
function(tavrix_mark_avx2_sources)
  foreach(src IN LISTS ARGN)
    if(src MATCHES "_avx2\\.cc$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma")
    endif()
  endforeach()
endfunction()
