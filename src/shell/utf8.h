#pragma once
// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing above
// U+10FFFF. Paths, child output and environment values are bytes that need not be UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace vz {

struct Utf8Char {
  char32_t code_point;  // U+FFFD when the bytes are ill-formed
  std::size_t size;     // the sequence, or its maximal ill-formed subpart: at least 1 byte
  bool valid;
};
// The character that starts at `at`, which must be inside `text`.
Utf8Char decode_utf8(std::string_view text, std::size_t at);

bool is_utf8(std::string_view bytes);
// Every ill-formed sequence becomes U+FFFD, one per maximal ill-formed subpart.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vz
