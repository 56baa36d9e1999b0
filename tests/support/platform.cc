#include "support/platform.h"

#include <cstdio>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tavrix::test::platform {

#if defined(_WIN32)

namespace {

// A crash outside GoogleTest's own exception handling (in a thread, in a
// static constructor) ends the program with exit code 3 and the exception
// code on stderr, whatever debugger the system (or wine) would start.
LONG WINAPI exit_on_unhandled_exception(EXCEPTION_POINTERS* e) {
  std::fprintf(stderr, "unhandled exception 0x%08lx\n", e->ExceptionRecord->ExceptionCode);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

const bool crash_handler_installed =
    (SetUnhandledExceptionFilter(exit_on_unhandled_exception), true);

}  // namespace

size_t page_size() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

// Committed but inaccessible: VirtualProtect later opens pages inside it.
void* reserve_inaccessible(size_t bytes) {
  void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
  if (p == nullptr) throw std::runtime_error("VirtualAlloc failed");
  return p;
}

void make_read_write(void* pages, size_t bytes) {
  DWORD old = 0;
  if (bytes != 0 && !VirtualProtect(pages, bytes, PAGE_READWRITE, &old))
    throw std::runtime_error("VirtualProtect failed");
}

void release(void* reservation, size_t) { VirtualFree(reservation, 0, MEM_RELEASE); }

void* load_module(const char* path) { return reinterpret_cast<void*>(LoadLibraryA(path)); }

void* module_symbol(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

const void* module_base_of(const void* address) {
  HMODULE m = nullptr;
  const DWORD flags =
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  if (!GetModuleHandleExA(flags, static_cast<LPCSTR>(address), &m)) return nullptr;
  return m;  // a module's handle is its base address
}

#else

size_t page_size() { return size_t(sysconf(_SC_PAGESIZE)); }

void* reserve_inaccessible(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
  return p;
}

void make_read_write(void* pages, size_t bytes) {
  if (bytes != 0 && mprotect(pages, bytes, PROT_READ | PROT_WRITE) != 0)
    throw std::runtime_error("mprotect failed");
}

void release(void* reservation, size_t bytes) { munmap(reservation, bytes); }

void* load_module(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }

void* module_symbol(void* module, const char* name) { return dlsym(module, name); }

const void* module_base_of(const void* address) {
  Dl_info info{};
  return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

#endif

}  // namespace tavrix::test::platform
