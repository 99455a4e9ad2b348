/*
 * Copies the process environment entry by entry, leaving out the two service variables.
 */
#include "shell/child_env.h"

#include <array>
#include <string_view>

extern char** environ;

namespace vz::shell {

std::vector<std::string> child_environment() {
  constexpr std::array<std::string_view, 2> hidden_names = {"OPENROUTER_API_KEY", "OPENROUTER_MODEL"};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // The name is the text before the first "="; an entry without one is compared whole. Matching
    // is exact and case-sensitive.
    std::string_view name = entry.substr(0, entry.find('='));
    bool hidden = false;
    for (auto h : hidden_names) hidden = hidden || name == h;
    if (!hidden) env.emplace_back(entry);
  }
  return env;
}

}  // namespace vz::shell
