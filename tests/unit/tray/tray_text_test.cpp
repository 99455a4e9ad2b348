// The texts of the tray: status line, tooltip clock, shortcut display and menu labels.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "tray/tray.h"

namespace vz {
namespace {

struct StatusCase {
  std::string hotkey, trigger_mode, expected;
};

TEST(TrayText, ReadyStatusNamesTheShortcutInDisplayOrder) {
  const StatusCase cases[] = {
      {"CommandOrControl+Shift+Space", "toggle", "Pronto · toque Shift+Ctrl+Espaço para ditar"},
      {"CommandOrControl+Shift+Space", "hold", "Pronto · segure Shift+Ctrl+Espaço para ditar"},
      // Only the exact word "hold" holds.
      {"CommandOrControl+Shift+Space", "Hold", "Pronto · toque Shift+Ctrl+Espaço para ditar"},
      {"", "toggle", "Pronto · toque sem atalho para ditar"},
      {"F9+Alt+Ctrl", "toggle", "Pronto · toque Ctrl+Alt+F9 para ditar"},
      {"ctrl+shift+k", "toggle", "Pronto · toque Ctrl+Shift+K para ditar"},
      {" RightControl + space ", "toggle", "Pronto · toque Ctrl+Espaço para ditar"},
      {"Super+LeftAlt+RightShift+Option+x", "toggle",
       "Pronto · toque Alt+Alt+Shift+Win+X para ditar"},
      // Full upper-casing, and pieces of equal rank keep their order.
      {"Alt+ß+é", "toggle", "Pronto · toque Alt+SS+É para ditar"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(status_text(std::nullopt, c.hotkey, c.trigger_mode), c.expected) << c.hotkey;
}

TEST(TrayText, DisplayPartsMapEveryModifierName) {
  EXPECT_EQ(hotkey_display_parts({"ctrl", "Control", "LEFTCONTROL", "rightcontrol", "CmdOrCtrl",
                                  "CommandOrControl"}),
            (std::vector<std::string>(6, "Ctrl")));
  EXPECT_EQ(hotkey_display_parts({"alt", "option", "leftalt", "rightalt", "rightoption"}),
            (std::vector<std::string>(5, "Alt")));
  EXPECT_EQ(hotkey_display_parts({"shift", "leftshift", "rightshift"}),
            (std::vector<std::string>(3, "Shift")));
  EXPECT_EQ(hotkey_display_parts({"meta", "super", "command", "leftcommand", "rightcommand"}),
            (std::vector<std::string>(5, "Win")));
  EXPECT_EQ(hotkey_display_parts({" Space\t", "f12", "", "ctrl2"}),
            (std::vector<std::string>{"Espaço", "F12", "", "CTRL2"}));
}

TEST(TrayText, PausedStatusGivesTheLocalEndOfThePause) {
  // A zone three hours behind UTC, written so that no time zone database is needed.
  const char* old = getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "BRT3", 1);
  tzset();
  std::tm utc{};
  utc.tm_year = 2026 - 1900;
  utc.tm_mon = 11;
  utc.tm_mday = 16;
  utc.tm_hour = 17;
  utc.tm_min = 5;
  const std::uint64_t at = static_cast<std::uint64_t>(timegm(&utc)) * 1000 + 999;
  EXPECT_EQ(format_clock(at), "14:05");
  EXPECT_EQ(status_text(at, "Ctrl+K", "hold"), "Pausado até 14:05");
  EXPECT_EQ(format_clock(static_cast<std::uint64_t>(timegm(&utc) - 17 * 3600 - 300) * 1000),
            "21:00");  // the day before, locally
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(TrayText, ListeningClockCountsMinutesAndSeconds) {
  const std::pair<std::int64_t, std::string> cases[] = {{0, "0:00"},  {7, "0:07"},  {59, "0:59"},
                                                        {60, "1:00"}, {65, "1:05"}, {720, "12:00"},
                                                        {-3, "0:00"}};
  for (const auto& [s, text] : cases) EXPECT_EQ(listening_clock(s), text) << s;
}

TEST(TrayText, TruncateLabelKeepsAtMostNCharacters) {
  const std::string sixty(60, 'a');
  EXPECT_EQ(truncate_label(sixty, 60), sixty);
  // 70 characters with a blank at position 59: the blank goes before the ellipsis.
  std::string seventy = std::string(58, 'b') + "  " + std::string(10, 'c');
  EXPECT_EQ(truncate_label(seventy, 60), std::string(58, 'b') + "…");
  std::string plain = std::string(70, 'd');
  EXPECT_EQ(truncate_label(plain, 60), std::string(59, 'd') + "…");
  // Characters, not bytes: 61 two-byte letters keep 59 of them.
  std::string wide;
  for (int i = 0; i < 61; ++i) wide += "ã";
  std::string kept;
  for (int i = 0; i < 59; ++i) kept += "ã";
  EXPECT_EQ(truncate_label(wide, 60), kept + "…");
  EXPECT_EQ(truncate_label(std::string(40, 'm'), 32), std::string(31, 'm') + "…");
  EXPECT_EQ(truncate_label("", 5), "");
}

TEST(TrayText, OutsideLabelsTurnTabsAndLineBreaksIntoBlanks) {
  EXPECT_EQ(outside_label("a\tb\nc\r\nd\u2028e", 60), "a b c  d e");
  EXPECT_EQ(outside_label("R&D_1 <b>", 60), "R&D_1 <b>");  // nothing else is touched
  // The break counts as the blank it becomes, and trailing blanks go before the ellipsis.
  EXPECT_EQ(outside_label(std::string(31, 'x') + "\n" + std::string(10, 'y'), 32),
            std::string(31, 'x') + "…");
}

}  // namespace
}  // namespace vz
