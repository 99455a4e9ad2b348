#include "shell/utf8.h"

#include <cstdint>

namespace vz {

Utf8Char decode_utf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t c = byte(at);
  if (c < 0x80) return {c, 1, true};
  std::size_t len;
  char32_t cp;
  // The range of the second byte narrows after E0, ED, F0 and F4: that is what rules out overlong
  // forms, surrogates and values above U+10FFFF without decoding them first.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (at + k >= text.size()) return {0xFFFD, k, false};
    const std::uint8_t cc = byte(at + k);
    if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) return {0xFFFD, k, false};
    cp = (cp << 6) | (cc & 0x3F);
  }
  return {cp, len, true};
}

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char ch = decode_utf8(bytes, i);
    if (!ch.valid) return false;
    i += ch.size;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char ch = decode_utf8(bytes, i);
    if (ch.valid)
      out.append(bytes.substr(i, ch.size));
    else
      out.append("\xEF\xBF\xBD");
    i += ch.size;
  }
  return out;
}

}  // namespace vz
