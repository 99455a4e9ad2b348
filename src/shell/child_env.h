#pragma once
#include <string>
#include <vector>

namespace vz::shell {
// The environment for child processes: ours without the chat service's key and model, so no
// companion or helper tool ever inherits them.
std::vector<std::string> child_environment();
}  // namespace vz::shell
