// SPDX-License-Identifier: MIT
// The subcommands of tavrix-filter.
#pragma once

#include <string>
#include <vector>

namespace tavrix::tool {

// Runs "tavrix-filter ARGS..." (args[0] is the subcommand) and returns the
// exit status; throws tool_error or usage_error for main() to print.
int run_program(const std::vector<std::string>& args);

}  // namespace tavrix::tool
