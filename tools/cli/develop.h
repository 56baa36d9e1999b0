// SPDX-License-Identifier: MIT
// The develop sequence, for the command and for the camera library: a raw
// file, or a mosaic already in memory, to the finished picture and the
// report of its stages.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "host/host_image.h"
#include "io/image_files.h"
#include "io/raw_files.h"

namespace tavrix::tool {

struct developed_run;
struct developed_run_deleter {
  void operator()(developed_run* r) const;
};
using developed = std::unique_ptr<developed_run, developed_run_deleter>;

// The develop subcommand's arguments (options and positionals, without the
// subcommand's name) parsed with its options.
command_line develop_command_line(const std::vector<std::string>& args);

// Develops the input the command line names or, when `given`, that mosaic
// (its levels and matrix under the options, as a raw file's are). Throws
// tool_error or usage_error.
developed run_develop(const command_line& args, std::optional<mosaic_input> given);
// The picture's lines in file order: red, green, blue bytes or u16.
picture_lines developed_picture(const developed& run);
// The lines develop prints (without the write stage).
std::string developed_report(const developed& run);

}  // namespace tavrix::tool
