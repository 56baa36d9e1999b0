// SPDX-License-Identifier: MIT
// The built module as a host sees it: loaded once by path (dlopen or
// LoadLibrary), the export found by name, getters asked for by family name. Header-only,
// because TAVRIX_MODULE_PATH is defined per test program.
#pragma once

#include <cstdlib>
#include <cstring>

#include "support/platform.h"
#include "tavrix/img_filter.h"

namespace tavrix::test {

using lookup_fn = void* (*)(const char*);

struct built_module {
  void* handle = nullptr;   // null when the module could not be loaded
  lookup_fn lookup = nullptr;
};

// The module's path: TAVRIX_TEST_MODULE when set (CI runs the suites on the
// portable module too, under emulated processors), else the build's.
inline const char* module_path() {
  const char* chosen = std::getenv("TAVRIX_TEST_MODULE");
  return chosen && *chosen ? chosen : TAVRIX_MODULE_PATH;
}

// Whether the module under test is the AVX2 module, whose getters refuse a
// host without the AVX2 bit; the portable module ignores the bits.
inline bool module_needs_avx2_bit() {
  return std::strstr(module_path(), "tavrix_img_filter_dll_avx2") != nullptr;
}

// Loaded on first use and kept for the whole test program.
inline const built_module& module_as_host_loads_it() {
  static const built_module m = [] {
    built_module b;
    b.handle = platform::load_module(module_path());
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
