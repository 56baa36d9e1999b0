// SPDX-License-Identifier: MIT
// memcpy against itself: the ratio columns read 1.0 here, a check of the
// method on this machine.
#include <cstring>
#include <memory>

#include "support/bench_support.h"

namespace tavrix::bench {
namespace {

const bool registered = [] {
  register_case("memcpy_self", {4, 4}, [](int w, int h) -> frame_call {
    const size_t n = size_t(w) * h * 4;
    auto a = std::make_shared<aligned_buffer>(n), b = std::make_shared<aligned_buffer>(n);
    return [a, b, n] { std::memcpy(b->data, a->data, n); };
  });
  return true;
}();

}  // namespace
}  // namespace tavrix::bench
