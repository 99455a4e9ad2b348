#pragma once
// JSON everywhere in the program keeps insertion order: several wire formats depend on key order.
#include <nlohmann/json.hpp>

namespace vz {
using Json = nlohmann::ordered_json;
}
