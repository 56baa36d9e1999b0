// SPDX-License-Identifier: MIT
// The built module as a host sees it: loaded once by path (dlopen or
// LoadLibrary), the export found by name, getters asked for by family name. Header-only,
// because TAVRIX_MODULE_PATH is defined per test program.
#pragma once

#include "support/platform.h"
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
    b.handle = platform::load_module(TAVRIX_MODULE_PATH);
    if (b.handle)
      b.lookup = reinterpret_cast<lookup_fn>(
          platform::module_symbol(b.handle, "tavrix_img_filter_get_function_address"));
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
