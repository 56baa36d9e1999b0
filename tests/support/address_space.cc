// SPDX-License-Identifier: MIT
#include "support/address_space.h"

#include <stdexcept>
#include <string>

#if defined(_WIN32)
#include <windows.h>

#include <cstdio>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tavrix::test {

namespace {

uintptr_t page_down(uintptr_t a) { return a / page_size() * page_size(); }
uintptr_t page_up(uintptr_t a) { return (a + page_size() - 1) / page_size() * page_size(); }

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string(what) + " failed"); }

}  // namespace

#if defined(_WIN32)

// Windows: VirtualAlloc reserves, commits and releases; a committed range
// is decommitted first so that it always starts zeroed. Windows onto a
// shared tile at chosen addresses inside a reservation have no counterpart
// here, so make_aliased refuses (the tests of lines gigabytes long are
// POSIX-only).

namespace {

// A crash outside GoogleTest's own exception handling (in a thread, in a
// static constructor) ends the program with exit code 3 and the exception
// code on stderr, whatever debugger the system (or wine) would start. It is
// installed here because every test program links this file.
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

shared_tile::shared_tile(size_t bytes) : bytes_(page_up(bytes)) {
  view_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, bytes_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (!view_) fail("allocating a tile");
}

shared_tile::~shared_tile() {
  if (view_) VirtualFree(view_, 0, MEM_RELEASE);
}

address_reservation::address_reservation(size_t bytes) : bytes_(page_up(bytes)) {
  base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, bytes_, MEM_RESERVE, PAGE_NOACCESS));
  if (!base_) fail("reserving address space");
}

address_reservation::address_reservation(address_reservation&& o) noexcept
    : base_(o.base_), bytes_(o.bytes_) {
  o.base_ = nullptr;
}

address_reservation::~address_reservation() {
  if (base_) VirtualFree(base_, 0, MEM_RELEASE);
}

void address_reservation::make_private(uint8_t* at, size_t bytes) {
  const uintptr_t lo = page_down(uintptr_t(at)), hi = page_up(uintptr_t(at) + bytes);
  if (lo < uintptr_t(base_) || hi > uintptr_t(base_) + bytes_) fail("a range outside the reservation");
  if (hi == lo) return;
  VirtualFree(reinterpret_cast<void*>(lo), hi - lo, MEM_DECOMMIT);
  if (!VirtualAlloc(reinterpret_cast<void*>(lo), hi - lo, MEM_COMMIT, PAGE_READWRITE))
    fail("committing private pages");
}

void address_reservation::make_aliased(uint8_t*, size_t, const shared_tile&) {
  fail("mapping a window onto a tile (not available on Windows)");
}

#else

size_t page_size() { return size_t(sysconf(_SC_PAGESIZE)); }

shared_tile::shared_tile(size_t bytes) : bytes_(page_up(bytes)) {
  fd_ = memfd_create("tavrix-test-tile", MFD_CLOEXEC);
  if (fd_ < 0) fail("memfd_create");
  if (ftruncate(fd_, off_t(bytes_)) != 0) fail("ftruncate");
  void* m = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (m == MAP_FAILED) fail("mmap of a tile");
  view_ = static_cast<uint8_t*>(m);
}

shared_tile::~shared_tile() {
  if (view_) munmap(view_, bytes_);
  if (fd_ >= 0) close(fd_);
}

address_reservation::address_reservation(size_t bytes) : bytes_(page_up(bytes)) {
  void* m = mmap(nullptr, bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) fail("reserving address space");
  base_ = static_cast<uint8_t*>(m);
}

address_reservation::address_reservation(address_reservation&& o) noexcept
    : base_(o.base_), bytes_(o.bytes_) {
  o.base_ = nullptr;
}

address_reservation::~address_reservation() {
  if (base_) munmap(base_, bytes_);
}

void address_reservation::make_private(uint8_t* at, size_t bytes) {
  const uintptr_t lo = page_down(uintptr_t(at)), hi = page_up(uintptr_t(at) + bytes);
  if (lo < uintptr_t(base_) || hi > uintptr_t(base_) + bytes_) fail("a range outside the reservation");
  if (hi > lo && mmap(reinterpret_cast<void*>(lo), hi - lo, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) == MAP_FAILED)
    fail("mapping private pages");
}

void address_reservation::make_aliased(uint8_t* at, size_t bytes, const shared_tile& tile) {
  const uintptr_t lo = page_down(uintptr_t(at)), hi = page_up(uintptr_t(at) + bytes);
  if (lo < uintptr_t(base_) || hi > uintptr_t(base_) + bytes_) fail("a range outside the reservation");
  for (uintptr_t a = lo; a < hi; a += tile.size()) {
    const size_t n = hi - a < tile.size() ? hi - a : tile.size();
    if (mmap(reinterpret_cast<void*>(a), n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
             tile.handle(), 0) == MAP_FAILED)
      fail("mapping a window onto a tile");
  }
}

#endif

}  // namespace tavrix::test
