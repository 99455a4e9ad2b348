// The texts the tray shows: status line, tooltips, shortcut display and menu labels.
#include <algorithm>
#include <array>
#include <ctime>
#include <limits>

#include "hotkey/shortcut_parser.h"
#include "refinement/unicode_text.h"
#include "shell/unicode.h"
#include "shell/utf8.h"
#include "tray/tray.h"

namespace vz {
namespace {

struct DisplayName {
  std::string_view name;
  std::string_view label;
};
// Maps lower-cased modifier and key names to what the shortcut text shows; a name not listed is
// shown upper-cased.
constexpr std::array<DisplayName, 20> kDisplayNames = {{
    {"ctrl", "Ctrl"},
    {"control", "Ctrl"},
    {"leftcontrol", "Ctrl"},
    {"rightcontrol", "Ctrl"},
    {"commandorcontrol", "Ctrl"},
    {"cmdorctrl", "Ctrl"},
    {"alt", "Alt"},
    {"option", "Alt"},
    {"leftalt", "Alt"},
    {"rightalt", "Alt"},
    {"rightoption", "Alt"},
    {"shift", "Shift"},
    {"leftshift", "Shift"},
    {"rightshift", "Shift"},
    {"meta", "Win"},
    {"super", "Win"},
    {"command", "Win"},
    {"leftcommand", "Win"},
    {"rightcommand", "Win"},
    {"space", "Espaço"},
}};

// The names above are ASCII, and no other character lower-cases into ASCII letters except the
// Kelvin sign (into "k", which no name holds), so ASCII lower-casing matches as full lower-casing.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Zero-pads a single digit: 7 gives "07", 42 stays "42".
std::string two_digits(long v) {
  return (v < 10 ? "0" : "") + std::to_string(v);
}

// Every character that outside_label turns into a space so that a label stays on one line,
// including NEL and the Unicode line and paragraph separators.
bool is_line_break_or_tab(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U'\u0085':
    case U'\u2028':
    case U'\u2029':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Takes milliseconds since the epoch and gives the local time as HH:MM; a value beyond time_t or a
// failed conversion gives an empty string, leaving callers with only their prefix, such as
// "Pausado até ".
std::string format_clock(std::uint64_t ms) {
  const std::uint64_t secs = ms / 1000;
  if (secs > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) return {};
  const auto t = static_cast<std::time_t>(secs);
  std::tm local{};
  if (!localtime_r(&t, &local)) return {};
  return two_digits(local.tm_hour) + ":" + two_digits(local.tm_min);
}

// Each token is trimmed and matched without regard to case: " CmdOrCtrl " gives "Ctrl" and "k"
// gives "K".
std::vector<std::string> hotkey_display_parts(const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (const auto& token : tokens) {
    const std::string_view trimmed = trim_white_space(token);
    const std::string lower = ascii_lower(trimmed);
    auto it = std::find_if(kDisplayNames.begin(), kDisplayNames.end(),
                           [&](const DisplayName& d) { return d.name == lower; });
    out.push_back(it != kDisplayNames.end() ? std::string(it->label)
                                            : refinement::to_upper(trimmed));
  }
  return out;
}

std::string hotkey_display(std::string_view hotkey) {
  if (hotkey.empty()) return "sem atalho";
  std::vector<std::string> pieces;
  // Splits at every '+' and keeps empty pieces, so "ctrl++" gives "ctrl", "" and "".
  for (std::size_t start = 0;;) {
    const std::size_t plus = hotkey.find('+', start);
    pieces.emplace_back(hotkey.substr(start, plus == hotkey.npos ? hotkey.npos : plus - start));
    if (plus == hotkey.npos) break;
    start = plus + 1;
  }
  // The stable sort orders pieces by modifier rank, and pieces of equal rank keep their typed
  // order.
  std::stable_sort(pieces.begin(), pieces.end(), [](const std::string& a, const std::string& b) {
    return hotkey::hotkey_modifier_rank(a) < hotkey::hotkey_modifier_rank(b);
  });
  std::string out;
  for (const auto& label : hotkey_display_parts(pieces)) {
    if (!out.empty()) out += "+";
    out += label;
  }
  return out;
}

std::string status_text(std::optional<std::uint64_t> paused_until, const std::string& hotkey,
                        const std::string& trigger_mode) {
  if (paused_until) return "Pausado até " + format_clock(*paused_until);
  // Any trigger mode other than "hold" reads as a tap.
  const char* verb = trigger_mode == "hold" ? "segure" : "toque";
  return std::string("Pronto · ") + verb + " " + hotkey_display(hotkey) + " para ditar";
}

// Minutes are not capped: 125 gives "2:05" and 3725 gives "62:05"; a negative count shows "0:00".
std::string listening_clock(std::int64_t seconds) {
  seconds = std::max<std::int64_t>(seconds, 0);
  return std::to_string(seconds / 60) + ":" + two_digits(static_cast<long>(seconds % 60));
}

// Keeps at most n characters, the ellipsis included: the first n-1 characters minus trailing white
// space, then "…". "Hello world" with n 7 keeps "Hello ", trims it to "Hello" and gives "Hello…";
// n 1 gives just "…".
std::string truncate_label(std::string_view text, std::size_t n) {
  std::vector<std::size_t> starts;  // byte offset of each character
  for (std::size_t at = 0; at < text.size(); at += decode_utf8(text, at).size) starts.push_back(at);
  if (starts.size() <= n) return std::string(text);
  if (n == 0) return {};
  std::size_t end = 0;  // just past the last kept character that is not white space
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const auto c = decode_utf8(text, starts[i]);
    if (!is_white_space(c.code_point)) end = starts[i] + c.size;
  }
  return std::string(text.substr(0, end)) + "…";
}

std::string outside_label(std::string_view text, std::size_t n) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto c = decode_utf8(text, at);
    // Only validly decoded characters are replaced; an invalid sequence is copied as the bytes
    // decode_utf8 measured.
    if (c.valid && is_line_break_or_tab(c.code_point)) {
      plain += ' ';
    } else {
      plain.append(text.substr(at, c.size));
    }
    at += c.size;
  }
  return truncate_label(plain, n);
}

}  // namespace vz
