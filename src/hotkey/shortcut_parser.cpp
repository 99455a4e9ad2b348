#include "hotkey/shortcut_parser.h"

#include <string>
#include <unordered_map>

#include "shell/unicode.h"
#include "shell/utf8.h"

namespace vz::hotkey {
namespace {

using Mod = platform::Shortcut::Mod;

constexpr std::pair<std::string_view, std::uint32_t> kModifierNames[] = {
    {"alt", Mod::Alt},
    {"option", Mod::Alt},
    {"leftalt", Mod::Alt},
    {"rightalt", Mod::Alt},
    {"rightoption", Mod::Alt},
    {"ctrl", Mod::Control},
    {"control", Mod::Control},
    {"leftcontrol", Mod::Control},
    {"rightcontrol", Mod::Control},
    {"commandorcontrol", Mod::Control},  // Command on macOS, Control everywhere else
    {"shift", Mod::Shift},
    {"leftshift", Mod::Shift},
    {"rightshift", Mod::Shift},
    {"meta", Mod::Super},
    {"command", Mod::Super},
    {"leftcommand", Mod::Super},
    {"rightcommand", Mod::Super},
};

// One letter, one digit and F1 to F12 are added in key_names().
constexpr std::pair<std::string_view, std::string_view> kNamedKeys[] = {
    {"space", "Space"},      {"enter", "Enter"},
    {"tab", "Tab"},          {"esc", "Escape"},
    {"escape", "Escape"},    {"backspace", "Backspace"},
    {"delete", "Delete"},    {"insert", "Insert"},
    {"home", "Home"},        {"end", "End"},
    {"pageup", "PageUp"},    {"pagedown", "PageDown"},
    {"up", "ArrowUp"},       {"arrowup", "ArrowUp"},
    {"down", "ArrowDown"},   {"arrowdown", "ArrowDown"},
    {"left", "ArrowLeft"},   {"arrowleft", "ArrowLeft"},
    {"right", "ArrowRight"}, {"arrowright", "ArrowRight"},
};

// "super" and "cmdorctrl" name no modifier for the parser, but the status display knows them.
constexpr std::pair<std::string_view, std::uint8_t> kRanks[] = {
    {"ctrl", 0},        {"control", 0},      {"leftcontrol", 0},      {"rightcontrol", 0},
    {"alt", 1},         {"option", 1},       {"leftalt", 1},          {"rightalt", 1},
    {"rightoption", 1}, {"shift", 2},        {"leftshift", 2},        {"rightshift", 2},
    {"meta", 3},        {"super", 3},        {"command", 3},          {"cmdorctrl", 3},
    {"leftcommand", 3}, {"rightcommand", 3}, {"commandorcontrol", 3},
};

const std::unordered_map<std::string, std::string>& key_names() {
  static const auto table = [] {
    std::unordered_map<std::string, std::string> t;
    for (auto [name, code] : kNamedKeys) t.emplace(name, code);
    for (char c = 'a'; c <= 'z'; ++c)
      t.emplace(std::string(1, c), std::string("Key") + static_cast<char>(c - 'a' + 'A'));
    for (char c = '0'; c <= '9'; ++c) t.emplace(std::string(1, c), std::string("Digit") + c);
    for (int n = 1; n <= 12; ++n) t.emplace("f" + std::to_string(n), "F" + std::to_string(n));
    return t;
  }();
  return table;
}

// Trimmed and fully lower-cased, in the form the name tables are compared with. Every name is
// ASCII, and under full lower-casing only two non-ASCII characters yield ASCII at all: KELVIN SIGN
// becomes "k", and CAPITAL I WITH DOT ABOVE becomes "i" followed by a combining dot, which keeps
// it non-ASCII. Any other non-ASCII character stays non-ASCII, so such a token cannot equal a
// name: none is returned for it.
std::optional<std::string> lookup_form(std::string_view token) {
  token = trim_white_space(token);
  std::string out;
  for (std::size_t i = 0; i < token.size();) {
    const Utf8Char ch = decode_utf8(token, i);
    i += ch.size;
    const char32_t c = ch.code_point;  // U+FFFD for ill-formed bytes: no name's letter
    if (c >= 'A' && c <= 'Z')
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if (c < 0x80)
      out.push_back(static_cast<char>(c));
    else if (c == 0x212A)
      out.push_back('k');
    else
      return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<platform::Shortcut> ParsedShortcut::usable() const {
  if (!key) return std::nullopt;
  return platform::Shortcut{mods, *key};
}

ParsedShortcut parse_shortcut(std::string_view text) {
  ParsedShortcut result;
  const auto& keys = key_names();
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    const auto piece =
        text.substr(start, plus == std::string_view::npos ? text.npos : plus - start);
    if (const auto token = lookup_form(piece)) {
      bool is_modifier = false;
      for (auto [name, flag] : kModifierNames) {
        if (*token == name) {
          result.mods |= flag;
          is_modifier = true;
          break;
        }
      }
      if (!is_modifier) {
        if (auto it = keys.find(*token); it != keys.end()) result.key = it->second;
      }
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return result;
}

std::uint8_t hotkey_modifier_rank(std::string_view token) {
  const auto form = lookup_form(token);
  if (!form) return 4;
  for (auto [name, rank] : kRanks)
    if (*form == name) return rank;
  return 4;
}

}  // namespace vz::hotkey
