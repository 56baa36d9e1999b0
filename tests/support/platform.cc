// SPDX-License-Identifier: MIT
#include "support/platform.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace tavrix::test::platform {

#if defined(_WIN32)

// Wraps the system's module loader behind one interface for both platforms: the handle from
// load_module is what module_symbol takes, and each failure comes back as null.
void* load_module(const char* path) { return reinterpret_cast<void*>(LoadLibraryA(path)); }

void* module_symbol(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

const void* module_base_of(const void* address) {
  HMODULE m = nullptr;
  // Without the unchanged-refcount flag each lookup would add a reference to the module that
  // nothing here releases.
  const DWORD flags =
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  if (!GetModuleHandleExA(flags, static_cast<LPCSTR>(address), &m)) return nullptr;
  return m;  // a module's handle is its base address
}

#else

// RTLD_NOW makes an unresolved symbol fail here and not at its first call.
void* load_module(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }

void* module_symbol(void* module, const char* name) { return dlsym(module, name); }

const void* module_base_of(const void* address) {
  Dl_info info{};
  return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

#endif

}  // namespace tavrix::test::platform
