// SPDX-License-Identifier: MIT
// Loading the built module as a host does: POSIX (dlopen) and Windows
// (LoadLibrary) differ only in platform.cc. Memory with guard pages is the
// other system-specific part of the test support (address_space.cc).
#pragma once

namespace tavrix::test::platform {

// The module at `path`, loaded with all its symbols resolved now; null when
// it cannot be loaded.
void* load_module(const char* path);
// An exported symbol of a loaded module, or null.
void* module_symbol(void* module, const char* name);
// The base address of the loaded module that contains `address`, or null.
const void* module_base_of(const void* address);

}  // namespace tavrix::test::platform
