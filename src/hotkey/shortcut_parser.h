#pragma once
// Accelerator texts ("CommandOrControl+Shift+Space") turned into what the global-shortcut port
// registers. A closed, table-driven parser: it never uses Qt's or the X server's key-name parsing,
// so a text means the same on every platform.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ports.h"

namespace vz::hotkey {

// The modifier set (platform::Shortcut::Mod flags) and the key as a W3C KeyboardEvent.code text.
// The parser reports no error of its own: a text that names no key gives no key, and each caller
// decides what that means.
struct ParsedShortcut {
  std::uint32_t mods = 0;
  std::optional<std::string> key;

  // The registrable form; none without a key. A key without modifiers is a usable bare key.
  std::optional<platform::Shortcut> usable() const;
  bool operator==(const ParsedShortcut&) const = default;
};

// Tokens split at every "+", trimmed of Unicode white space and lower-cased, matched exactly;
// unknown tokens are skipped, the last key token wins. Pure; never fails.
ParsedShortcut parse_shortcut(std::string_view text);

// Display sort key of one raw token: 0 Control, 1 Alt, 2 Shift, 3 Meta/Super/Command and
// "commandorcontrol"/"cmdorctrl", 4 anything else.
std::uint8_t hotkey_modifier_rank(std::string_view token);

}  // namespace vz::hotkey
