// SPDX-License-Identifier: MIT
#include "cli/commands.h"

#include <cstdio>
#include <new>

#include "cli/command_support.h"
#include "host/tool_error.h"

namespace tavrix::tool {
namespace {

// The table is built on the first call and lives until the program ends, so the references handed
// out stay valid. Building it late also means that the option constants from other source files,
// which the entries copy, are initialised by then when the call comes from a running main. The
// order here is the order in the program help.
const std::vector<subcommand>& subcommands() {
  static const std::vector<subcommand> table = {
      demosaic_edge_command(), demosaic_matrix_command(), tonemap_command(),
      sharpen_command(),       yuv2rgb_command(),         develop_command(),
      mosaic_command(),        info_command(),
  };
  return table;
}

std::string program_help() {
  std::string s =
      "usage: tavrix-filter SUBCOMMAND [options] INPUT OUTPUT\n\n"
      "Runs the filters of the tavrix_img_filter_dll_avx2 module (or, on a processor\n"
      "without AVX2 and FMA, of the portable tavrix_img_filter) on image files,\n"
      "loading the module as a host does. Inputs: PNG or binary PGM/PPM (8 or 16\n"
      "bits), or raw data with --size and --format. Outputs by extension: .png,\n"
      ".ppm/.pgm, or .raw/.yuv (the module's own bytes, planes one after another).\n\n"
      "subcommands:\n";
  for (const subcommand& c : subcommands()) {
    std::string name = std::string("  ") + c.name;
    // Pads the name to a fixed column: "  demosaic-matrix" has 17 characters and gets 3 spaces. A
    // name longer than 18 characters would be cut.
    name.resize(20, ' ');
    s += name + c.summary + "\n";
  }
  return s + "\n'tavrix-filter SUBCOMMAND --help' (or -h) describes each one;\n"
             "'tavrix-filter --version' prints the version.\n";
}

}  // namespace

int run_program(const std::vector<std::string>& args) {
  if (args.empty()) throw usage_error("no subcommand given (see 'tavrix-filter --help')");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(program_help().c_str(), stdout);
    return 0;
  }
  if (args[0] == "--version") {
    std::printf("tavrix-filter %s\n", TAVRIX_IMG_FILTER_VERSION_STRING);
    return 0;
  }
  for (const subcommand& c : subcommands()) {
    if (args[0] != c.name) continue;
    // The subcommand's own name is dropped, so positionals and options start at args[1].
    const command_line line(c.name, c.options, {args.begin() + 1, args.end()});
    // Help is answered before the positionals are counted, so it works without file names.
    if (line.has("--help")) {
      std::fputs(help_text(c.name, c.usage, c.description, c.options).c_str(), stdout);
      return 0;
    }
    // Every subcommand that reads one file and writes another: the output
    // must not be the input (checked here so that none can miss it).
    if (line.positionals().size() != 2) return c.run(line);
    // The reference points into line, which outlives the try block, so the handler can still name
    // the input.
    const std::string& input = line.positionals()[0];
    refuse_input_as_output(input, line.positionals()[1]);
    // Only running out of memory is translated here; tool_error and usage_error thrown by the
    // subcommand pass through to the caller unchanged.
    try {
      return c.run(line);
    } catch (const std::bad_alloc&) {
      // Readers name the file where they run out; later stages say which.
      throw tool_error(input + ": out of memory: the picture and the images made from it do "
                               "not fit in the memory available");
    }
  }
  throw usage_error("unknown subcommand '" + args[0] + "' (see 'tavrix-filter --help')");
}

}  // namespace tavrix::tool
