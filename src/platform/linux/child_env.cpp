#include "platform/linux/child_env.h"

#include <string_view>

extern char** environ;

namespace vz::platform {

std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("OPENROUTER_API_KEY=") || entry.starts_with("OPENROUTER_MODEL=")) continue;
    out.emplace_back(entry);
  }
  return out;
}

}  // namespace vz::platform
