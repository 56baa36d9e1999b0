// SPDX-License-Identifier: MIT
// Address space for tests: every call into the operating system's memory
// mapping lives here (address_space.cc), so that test support on another
// system replaces this one pair of files.
//
// A reservation holds address space that nothing may touch: an access
// faults. Parts of it are then made readable and writable, either with
// their own zeroed pages or as a window onto a small tile of memory repeated
// over and over, so that an image whose lines are gigabytes long or
// gigabytes apart costs a few megabytes. Reserved space costs no memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrix::test {

size_t page_size();

// Bytes repeated over aliased ranges; a multiple of the page size.
class shared_tile {
 public:
  explicit shared_tile(size_t bytes);
  ~shared_tile();
  shared_tile(const shared_tile&) = delete;
  shared_tile& operator=(const shared_tile&) = delete;

  size_t size() const { return bytes_; }
  // The tile's own view of its bytes.
  uint8_t* data() const { return view_; }
  int handle() const { return fd_; }

 private:
  size_t bytes_;
  int fd_ = -1;
  uint8_t* view_ = nullptr;
};

class address_reservation {
 public:
  // `bytes` of inaccessible address space (rounded up to whole pages).
  explicit address_reservation(size_t bytes);
  ~address_reservation();
  address_reservation(const address_reservation&) = delete;
  address_reservation& operator=(const address_reservation&) = delete;
  address_reservation(address_reservation&& o) noexcept;

  uint8_t* begin() const { return base_; }
  size_t size() const { return bytes_; }

  // The whole pages covering [at, at + bytes) become readable and writable
  // with fresh zeroed memory of their own.
  void make_private(uint8_t* at, size_t bytes);
  // The whole pages covering [at, at + bytes) become readable and writable
  // windows onto `tile`, repeated from the first of these pages on: the
  // byte at address p shows tile byte (p - first page) mod tile size.
  void make_aliased(uint8_t* at, size_t bytes, const shared_tile& tile);

 private:
  uint8_t* base_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace tavrix::test
