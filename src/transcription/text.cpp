#include "transcription/text.h"

#include <cstdint>
#include <cstdio>

namespace vz {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid; on 0, `bad` is the length
// of the maximal invalid subpart to replace (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const std::uint8_t cc = b(i + k);
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return 0;
    bad = k + 1;
  }
  return len;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0, bad; i < bytes.size();) {
    std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0, bad; i < bytes.size();) {
    if (std::size_t n = sequence_at(bytes, i, bad)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& p) {
  return lossy_utf8(p.native());
}

std::string quoted_text(std::string_view bytes) {
  std::string out = "\"";
  char hex[8];
  for (std::size_t i = 0, bad; i < bytes.size();) {
    std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) {
      for (std::size_t k = 0; k < bad; ++k) {
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<std::uint8_t>(bytes[i + k]));
        out += hex;
      }
      i += bad;
      continue;
    }
    const char c = bytes[i];
    if (n == 1) {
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
      out.append(bytes.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace vz
