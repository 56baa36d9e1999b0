// SPDX-License-Identifier: MIT
#include "cli/command_line.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "host/tool_error.h"

namespace tavrix::tool {
namespace {

const option_def* find_option_def(const std::vector<option_def>& option_defs, const std::string& name) {
  for (const option_def& s : option_defs)
    if (name == s.name) return &s;
  return nullptr;
}

}  // namespace

std::string range_text(double min, double max) {
  const auto shortest = [](double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", v);
    return std::string(text);
  };
  return shortest(min) + " to " + shortest(max);
}

std::optional<long long> parse_integer(const std::string& text, bool hex) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, hex ? 0 : 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

std::optional<float> parse_real(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  if (errno == ERANGE || *end != '\0') return std::nullopt;
  return v;
}

command_line::command_line(std::string command, const std::vector<option_def>& option_defs,
                           const std::vector<std::string>& args)
    : command_(std::move(command)), option_defs_(option_defs) {
  const std::string see = " (see 'tavrix-filter " + command_ + " --help')";
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_end || a.size() < 2 || a[0] != '-' || a == "-") {
      positionals_.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    const size_t eq = a.find('=');
    const std::string name = a == "-h" ? "--help" : a.substr(0, eq);  // -h is --help
    const option_def* known = find_option_def(option_defs, name);
    if (!known) throw usage_error("unknown option '" + name + "'" + see);
    if (!known->value_name) {
      if (eq != std::string::npos) throw usage_error(name + " takes no value" + see);
      values_[name] = "";
    } else if (eq != std::string::npos) {
      values_[name] = a.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      values_[name] = args[++i];
    } else {
      throw usage_error(name + " needs a value " + known->value_name + see);
    }
  }
}

bool command_line::has(const std::string& name) const { return values_.count(name) != 0; }

std::optional<std::string> command_line::value(const std::string& name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

const option_def& command_line::option_named(const std::string& name) const {
  const option_def* s = find_option_def(option_defs_, name);
  if (!s) throw std::logic_error("option " + name + " is not declared by " + command_);
  return *s;
}

int command_line::whole_number(const std::string& name, int fallback) const {
  const option_def& s = option_named(name);
  return whole_number(name, fallback, int(s.min), int(s.max));
}

int command_line::whole_number(const std::string& name, int fallback, int lo, int hi) const {
  const auto text = value(name);
  if (!text) return fallback;
  const auto v = parse_integer(*text);
  if (!v || *v < lo || *v > hi)
    throw usage_error(name + ": expected a whole number from " + std::to_string(lo) + " to " +
                      std::to_string(hi) + ", got '" + *text + "'");
  return int(*v);
}

float command_line::real_number(const std::string& name, float fallback) const {
  const auto text = value(name);
  if (!text) return fallback;
  const option_def& s = option_named(name);
  const auto v = parse_real(*text);
  const bool within = v && std::isfinite(*v) && *v >= s.min && *v <= s.max;
  if (!within)
    throw usage_error(name + ": expected a " + (s.ranged() ? "number from " + range_text(s.min, s.max)
                                                           : std::string("finite number")) +
                      ", got '" + *text + "'");
  return *v;
}

std::string command_line::choice(const std::string& name, const std::string& fallback,
                                 std::initializer_list<const char*> choices) const {
  const auto text = value(name);
  if (!text) return fallback;
  std::string list;
  for (const char* c : choices) {
    if (*text == c) return *text;
    list += std::string(list.empty() ? "" : ", ") + c;
  }
  throw usage_error(name + ": expected one of " + list + ", got '" + *text + "'");
}

std::string help_text(const std::string& command, const std::string& usage,
                      const std::string& description, const std::vector<option_def>& option_defs) {
  std::string s = "usage: tavrix-filter " + command + " " + usage + "\n\n" + description + "\n";
  if (option_defs.empty()) return s;
  s += "\noptions:\n";
  for (const option_def& o : option_defs) {
    std::string left = std::string("  ") + o.name;
    if (o.value_name) left += std::string(" ") + o.value_name;
    if (left.size() < 24)
      left.resize(24, ' ');
    else
      left += "\n" + std::string(24, ' ');
    // Continuation lines of the help keep the column.
    std::string help;
    const std::string full = o.ranged() ? std::string(o.help) + "; " + range_text(o.min, o.max)
                                        : std::string(o.help);
    for (const char* p = full.c_str(); *p; ++p) {
      help += *p;
      if (*p == '\n') help += std::string(24, ' ');
    }
    s += left + help + "\n";
  }
  return s;
}

}  // namespace tavrix::tool
