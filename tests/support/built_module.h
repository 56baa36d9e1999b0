// The built module as a host sees it: loaded once by path with dlopen, the
// export found with dlsym, getters asked for by family name. Header-only,
// because TAVRIX_MODULE_PATH is defined per test program.
#pragma once

#include <dlfcn.h>

#include "tavrix/img_filter.h"

namespace tavrix::test {

using lookup_fn = void* (*)(const char*);

struct built_module {
  void* handle = nullptr;   // null when the module could not be loaded
  lookup_fn lookup = nullptr;
};

// Loaded on first use and kept for the whole test program.
inline const built_module& module_as_host_loads_it() {
  static const built_module m = [] {
    built_module b;
    b.handle = dlopen(TAVRIX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (b.handle)
      b.lookup = reinterpret_cast<lookup_fn>(
          dlsym(b.handle, "tavrix_img_filter_get_function_address"));
    return b;
  }();
  return m;
}

// The getter of a family through the module's export; null if the module,
// the export or the family is missing.
template <typename Getter>
Getter family_getter(const char* name) {
  const built_module& m = module_as_host_loads_it();
  return m.lookup ? reinterpret_cast<Getter>(m.lookup(name)) : nullptr;
}

}  // namespace tavrix::test
