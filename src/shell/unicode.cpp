/*
 * Classifies code points as White_Space, then splits or trims UTF-8 text by them, walking the
 * bytes one decoded character at a time through next(), which moves the index past the whole
 * sequence. Ill-formed bytes thus count as non-space characters. The results are views into the
 * input, valid only while its bytes live.
 */
#include "shell/unicode.h"

#include "shell/utf8.h"

namespace vz {
namespace {

// Ill-formed bytes decode as U+FFFD, which is not white space.
char32_t next(std::string_view s, std::size_t& i) {
  const Utf8Char c = decode_utf8(s, i);
  i += c.size;
  return c.code_point;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t at = i;
    const bool space = is_white_space(next(text, i));
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  // A piece still open when the text ends runs to its last byte.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0, end = 0, i = 0;
  bool seen = false;
  while (i < text.size()) {
    const std::size_t at = i;
    if (!is_white_space(next(text, i))) {
      if (!seen) begin = at;
      seen = true;
      // End is the byte after the last non-space character, so "  ab " gives begin 2 and end 4,
      // which is "ab".
      end = i;
    }
  }
  return seen ? text.substr(begin, end - begin) : std::string_view{};
}

}  // namespace vz
