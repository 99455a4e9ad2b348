/*
 * Renders paths and arbitrary byte strings as printable text. quoted_text walks the bytes one
 * UTF-8 character at a time through decode_utf8, so escaping never splits a valid multi-byte
 * character.
 */
#include "transcription/text.h"

#include <cstdint>
#include <cstdio>

namespace vz {

std::string path_text(const std::filesystem::path& p) {
  return lossy_utf8(p.native());
}

std::string quoted_text(std::string_view bytes) {
  std::string out = "\"";
  char hex[8];
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char ch = decode_utf8(bytes, i);
    if (!ch.valid) {
      for (std::size_t k = 0; k < ch.size; ++k) {
        // Each byte of an invalid sequence is escaped on its own, e.g. a lone 0xFF byte becomes
        // \xff.
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<std::uint8_t>(bytes[i + k]));
        out += hex;
      }
      i += ch.size;
      continue;
    }
    const char c = bytes[i];
    if (ch.size == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (static_cast<std::uint8_t>(c) < 0x20 || c == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
            out += hex;
          } else {
            out += c;
          }
      }
    } else {
      out.append(bytes.substr(i, ch.size));
    }
    i += ch.size;
  }
  out += '"';
  return out;
}

}  // namespace vz
