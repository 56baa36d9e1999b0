// The few things the tests need from the operating system, in one place:
// page-granular memory with inaccessible guard pages, and loading the built
// module as a host does. POSIX (mmap, mprotect, dlopen) and Windows
// (VirtualAlloc, VirtualProtect, LoadLibrary) differ only in platform.cc.
#pragma once

#include <cstddef>

namespace tavrix::test::platform {

size_t page_size();

// `bytes` (a multiple of the page size) of address space, all of it
// inaccessible; throws std::runtime_error when the system refuses.
void* reserve_inaccessible(size_t bytes);
// Makes whole pages inside a reservation readable and writable; throws.
void make_read_write(void* pages, size_t bytes);
void release(void* reservation, size_t bytes);

// The module at `path`, loaded with all its symbols resolved now; null when
// it cannot be loaded.
void* load_module(const char* path);
// An exported symbol of a loaded module, or null.
void* module_symbol(void* module, const char* name);
// The base address of the loaded module that contains `address`, or null.
const void* module_base_of(const void* address);

}  // namespace tavrix::test::platform
