#pragma once
// The wording of JSON reading errors, shared by every reader of page input:
// "invalid type: integer `1`, expected a boolean".
#include <string>
#include <string_view>

#include "shell/json.h"

namespace vz {
std::string describe_json_value(const Json& v);
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
}  // namespace vz
