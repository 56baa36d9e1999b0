// SPDX-License-Identifier: MIT
// Failures of the host program. Each becomes one line on stderr and a
// non-zero exit status; nothing below main() prints or exits by itself.
#pragma once

#include <stdexcept>
#include <string>

namespace tavrix::tool {

// Something about the files, the module or the processor: exit status 1.
struct tool_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A wrong command line: exit status 2.
struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

}  // namespace tavrix::tool
