#pragma once
// Unicode White_Space handling on UTF-8 text (bytes that are not UTF-8 count as non-space).
#include <string>
#include <string_view>
#include <vector>

namespace vz {

bool is_white_space(char32_t c);
// The pieces of `text` between runs of White_Space characters.
std::vector<std::string_view> split_white_space(std::string_view text);
std::string_view trim_white_space(std::string_view text);

}  // namespace vz
