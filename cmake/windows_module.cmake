# SPDX-License-Identifier: MIT
# A module as a Windows DLL (tavrix_img_filter_dll_avx2.dll) exporting
# only tavrix_img_filter_get_function_address (the .def file, beside the
# dllexport of the header's export macro).
#
# Its entry point is the module's own, which does nothing: no C runtime
# start-up code is linked (mingw's registers a TLS callback that runs
# _fpreset, an fninit, on every thread the host starts: it would reset each
# new thread's x87 control word). The DLL imports only the C runtime's
# memory and string functions (msvcrt.dll: memcpy and strcmp); libgcc is
# linked statically for the stack probe.
function(tavrix_windows_module name)
  set_target_properties(${name} PROPERTIES
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/exports.def)
  target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/exports.def)
  target_link_options(${name} PRIVATE
    -nostdlib -Wl,--entry,tavrix_dll_entry -Wl,--no-undefined
    -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
  target_link_libraries(${name} PRIVATE gcc msvcrt kernel32)
endfunction()
