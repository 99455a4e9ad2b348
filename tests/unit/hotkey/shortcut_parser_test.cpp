#include "hotkey/shortcut_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vz::hotkey {
namespace {

using M = platform::Shortcut::Mod;

struct ParseCase {
  std::string text;
  std::uint32_t mods;
  std::optional<std::string> key;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class ParseShortcut : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseShortcut, GivesModifiersAndKey) {
  const auto& c = GetParam();
  const ParsedShortcut got = parse_shortcut(c.text);
  EXPECT_EQ(got.mods, c.mods);
  EXPECT_EQ(got.key, c.key);
  EXPECT_EQ(got.usable().has_value(), c.key.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseShortcut,
    testing::Values(
        // the defaults and the fixed paste-last shortcut
        ParseCase{"CommandOrControl+Shift+Space", M::Control | M::Shift, "Space"},
        ParseCase{"CommandOrControl+Alt+V", M::Control | M::Alt, "KeyV"},
        ParseCase{"CommandOrControl+Shift+T", M::Control | M::Shift, "KeyT"},
        // blanks and letter case do not matter, nor does the order
        ParseCase{" ctrl  +  SHIFT +space ", M::Control | M::Shift, "Space"},
        ParseCase{"Space+Shift+Ctrl", M::Control | M::Shift, "Space"},
        // Unicode white space around tokens: tab, no-break space, ideographic space, line sep.
        ParseCase{"\tCtrl\u00A0+\u3000K\u2028", M::Control, "KeyK"},
        ParseCase{"\u2003Alt\u205F+\u0085F5\u000B", M::Alt, "F5"},
        // zero-width space is not White_Space: the token stays unknown
        ParseCase{"Ctrl+\u200BK", M::Control, std::nullopt},
        // full lower-casing: KELVIN SIGN lowers to "k"; dotted capital I lowers to "i" + U+0307
        ParseCase{"Ctrl+\u212A", M::Control, "KeyK"},
        ParseCase{"\u212Aey+Ctrl", M::Control, std::nullopt},
        ParseCase{"Ctrl+\u0130", M::Control, std::nullopt},
        ParseCase{"\u0130nsert", 0, std::nullopt},
        // the last key wins, repeated modifiers change nothing
        ParseCase{"Shift+A+B", M::Shift, "KeyB"}, ParseCase{"Ctrl+Ctrl+K", M::Control, "KeyK"},
        ParseCase{"K+Ctrl", M::Control, "KeyK"},
        // left and right names give the same modifier
        ParseCase{"RightOption+LeftShift+F12", M::Alt | M::Shift, "F12"},
        ParseCase{"LeftAlt+RightAlt+RightControl+LeftControl+RightShift+x",
                  M::Alt | M::Control | M::Shift, "KeyX"},
        ParseCase{"Command+Up", M::Super, "ArrowUp"}, ParseCase{"Meta+Esc", M::Super, "Escape"},
        ParseCase{"LeftCommand+RightCommand+Option+Escape", M::Super | M::Alt, "Escape"},
        // a bare key is usable
        ParseCase{"F9", 0, "F9"},
        // texts naming no key
        ParseCase{"Ctrl+Shift", M::Control | M::Shift, std::nullopt},
        ParseCase{"", 0, std::nullopt}, ParseCase{"Ctrl++", M::Control, std::nullopt},
        ParseCase{"Ctrl+F13", M::Control, std::nullopt},
        ParseCase{"Ctrl+F0", M::Control, std::nullopt},
        ParseCase{"Ctrl+-", M::Control, std::nullopt},
        ParseCase{"Ctrl+\u00E9", M::Control, std::nullopt},
        ParseCase{"Ctrl+\u00C9", M::Control, std::nullopt},
        ParseCase{"Ctrl+Num0", M::Control, std::nullopt},
        ParseCase{"Ctrl+MediaPlayPause", M::Control, std::nullopt},
        ParseCase{"Ctrl+LeftOption", M::Control, std::nullopt},
        ParseCase{"Ctrl+AB", M::Control, std::nullopt},
        ParseCase{"Ctrl+\xff", M::Control, std::nullopt},
        // "super" and "cmdorctrl" name no modifier: the bare key remains
        ParseCase{"Super+K", 0, "KeyK"}, ParseCase{"CmdOrCtrl+K", 0, "KeyK"},
        // an empty token before a key is skipped
        ParseCase{"+Shift+Enter", M::Shift, "Enter"}, ParseCase{"Ctrl+A", M::Control, "KeyA"},
        ParseCase{"Ctrl+1", M::Control, "Digit1"}, ParseCase{"Alt+0", M::Alt, "Digit0"},
        ParseCase{"Ctrl+Z", M::Control, "KeyZ"},
        ParseCase{"Tab+Backspace+Delete+Insert+Home+End+PageUp+PageDown", 0, "PageDown"},
        ParseCase{"ArrowLeft", 0, "ArrowLeft"}, ParseCase{"Right", 0, "ArrowRight"},
        ParseCase{"Down+Enter", 0, "Enter"}, ParseCase{"ArrowDown", 0, "ArrowDown"},
        ParseCase{"f1", 0, "F1"}, ParseCase{"Shift+Tab", M::Shift, "Tab"},
        ParseCase{"Ctrl+Home+Backspace", M::Control, "Backspace"}));

TEST(ParseShortcut, UsableFormCarriesModifiersAndCode) {
  EXPECT_EQ(parse_shortcut("CommandOrControl+Alt+V").usable(),
            (platform::Shortcut{M::Control | M::Alt, "KeyV"}));
  EXPECT_EQ(parse_shortcut("Ctrl+Shift").usable(), std::nullopt);
}

TEST(HotkeyModifierRank, OrdersTokensForDisplay) {
  struct Case {
    const char* token;
    int rank;
  };
  for (const Case& c : {Case{"ctrl", 0},
                        Case{"Control", 0},
                        Case{"LeftControl", 0},
                        Case{"rightcontrol", 0},
                        Case{"Alt", 1},
                        Case{"option", 1},
                        Case{"LeftAlt", 1},
                        Case{"RightAlt", 1},
                        Case{"RightOption", 1},
                        Case{"  Shift  ", 2},
                        Case{"LeftShift", 2},
                        Case{"rightshift", 2},
                        Case{"Meta", 3},
                        Case{"Super", 3},
                        Case{"Command", 3},
                        Case{"CmdOrCtrl", 3},
                        Case{"LeftCommand", 3},
                        Case{"RightCommand", 3},
                        Case{"CommandOrControl", 3},
                        Case{"\u00A0meta\u3000", 3},
                        Case{"Space", 4},
                        Case{"", 4},
                        Case{"K", 4},
                        Case{"LeftOption", 4},
                        Case{"\u0130", 4}}) {
    EXPECT_EQ(hotkey_modifier_rank(c.token), c.rank) << '"' << c.token << '"';
  }
}

}  // namespace
}  // namespace vz::hotkey
