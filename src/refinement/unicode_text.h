#pragma once
// The Unicode rules the chat client relies on (through ICU). Bytes that are not UTF-8 count as
// U+FFFD, which is not alphanumeric. White space is in shell/unicode.h.
#include <string>
#include <string_view>

namespace vz::refinement {

// Full (not only ASCII) case mapping, independent of the locale ("ß" upper-cases to "SS").
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Alphabetic, or a number of any kind (decimal digit, letter number, other number).
bool is_alphanumeric(char32_t c);
// `bytes` read in `charset` (an IANA name); an empty or unknown name reads as UTF-8. Malformed
// input becomes U+FFFD, so the result is always valid UTF-8.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset);

}  // namespace vz::refinement
