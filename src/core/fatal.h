#pragma once
#include <string_view>

namespace vz {
// Ends the program after a start-up failure: the message goes to standard error and the log.
[[noreturn]] void fatal(std::string_view message);
}  // namespace vz
