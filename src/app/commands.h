#pragma once
// The command layer: every page invoke arrives here by name.
#include <functional>
#include <string>
#include <vector>

#include "shell/channel.h"

namespace vz {

struct App;

// Starts the named command (as a task, except install_update, which runs here) and returns true;
// returns false when no command has that name, byte for byte.
bool dispatch_command(App& app, shell::Request&& request);

// The names the table answers, in definition order.
std::vector<std::string> command_names();

}  // namespace vz
