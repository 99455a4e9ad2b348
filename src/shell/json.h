#pragma once
// JSON everywhere in the program keeps insertion order: several wire formats depend on key order.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vz {
using Json = nlohmann::ordered_json;

// How deep arrays and objects may nest in JSON text from outside the program (pages, store files,
// peers). Copying, writing and comparing a value recurse once per level, so a value nested tens
// of thousands deep would exhaust a thread's stack; nothing we read needs more than a few levels.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Whether `text` nests arrays and objects deeper than `limit`, told without parsing it (brackets
// inside strings do not count). Text that is not JSON is judged the same way; the parser then
// refuses it.
bool nests_deeper_than(std::string_view text, std::size_t limit = kMaxJsonDepth);

// The error text for such input.
std::string too_deep_error(std::size_t limit = kMaxJsonDepth);

}  // namespace vz
