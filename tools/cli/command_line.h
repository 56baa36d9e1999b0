// SPDX-License-Identifier: MIT
// Options of one subcommand: "--name value", "--name=value" or a switch
// "--name", anywhere among the positional arguments; "--" ends options.
#pragma once

#include <cmath>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/parameter_ranges.h"

namespace tavrix::tool {

// One option a subcommand takes: its name, its value, its help line and
// the range of a number.
struct option_def {
  const char* name;        // "--threads"
  const char* value_name;  // "N", or null for a switch
  const char* help;
  // The values a number option takes; the help shows them and the typed
  // getters refuse anything outside (and anything not finite).
  double min = -HUGE_VAL, max = HUGE_VAL;

  bool ranged() const { return std::isfinite(min) && std::isfinite(max); }
};

// A number option whose range is a filter parameter's, from the one table.
inline option_def ranged(const char* name, const char* value_name, const char* help,
                         const parameter_range& range) {
  return {name, value_name, help, range.min, range.max};
}

// "0 to 14", "-0.5 to 2" (shortest exact forms).
std::string range_text(double min, double max);

class command_line {
 public:
  // Throws usage_error for an unknown option or a missing value.
  command_line(std::string command, const std::vector<option_def>& option_defs,
               const std::vector<std::string>& args);

  const std::string& command() const { return command_; }
  bool has(const std::string& name) const;
  std::optional<std::string> value(const std::string& name) const;
  const std::vector<std::string>& positionals() const { return positionals_; }

  // Typed values within the option's range; each throws usage_error naming
  // the option, the value and the range.
  int whole_number(const std::string& name, int fallback) const;
  int whole_number(const std::string& name, int fallback, int lo, int hi) const;
  float real_number(const std::string& name, float fallback) const;
  std::string choice(const std::string& name, const std::string& fallback,
                     std::initializer_list<const char*> choices) const;

 private:
  const option_def& option_named(const std::string& name) const;

  std::string command_;
  std::vector<option_def> option_defs_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> positionals_;
};

// Parses a whole decimal (or 0x hexadecimal when `hex` is set) number,
// nothing else around it.
std::optional<long long> parse_integer(const std::string& text, bool hex = false);
std::optional<float> parse_real(const std::string& text);

// The --help text: usage line, description and the options' table.
std::string help_text(const std::string& command, const std::string& usage,
                      const std::string& description, const std::vector<option_def>& option_defs);

}  // namespace tavrix::tool
