// SPDX-License-Identifier: MIT
// The DLL's entry point on Windows (linked with --entry, without the C
// runtime's start-up code). The module has nothing to initialise: no static
// constructors, no thread-local storage, no state. Loading and unloading
// leave the calling thread's floating-point state as it was.
#if defined(_WIN32)

extern "C" int tavrix_dll_entry(void* instance, unsigned long reason, void* reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return 1;  // TRUE: loading may go on
}

#endif
