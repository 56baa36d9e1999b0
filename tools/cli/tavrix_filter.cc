// SPDX-License-Identifier: MIT
// tavrix-filter: runs the module's filters on image files, as a host would.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "host/tool_error.h"

int main(int argc, char** argv) {
  using namespace tavrix::tool;
  try {
    return run_program(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const usage_error& e) {
    std::fprintf(stderr, "tavrix-filter: %s\n", e.what());
    return exit_usage;
  } catch (const tool_error& e) {
    std::fprintf(stderr, "tavrix-filter: %s\n", e.what());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "tavrix-filter: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrix-filter: %s\n", e.what());
  }
  return exit_failure;
}
