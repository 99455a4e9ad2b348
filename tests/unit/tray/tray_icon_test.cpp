// The icon: its image for each state, the theme's colour, the tooltip and the clicks.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tray_fixture.h"

namespace vz {
namespace {

using test::TrayTest;
using E = shell::TrayIconEvent;

// Pause wins over every state. Listening (1) and processing (2, or any other non-zero value such
// as 7) win over attention. Attention shows only while idle.
TEST(TrayImageChoice, PauseWinsThenListeningThenProcessingThenAttention) {
  struct Case {
    bool paused;
    std::uint8_t state;
    bool attention;
    TrayImage expected;
  };
  const Case cases[] = {
      {false, 0, false, TrayImage::Idle},       {false, 0, true, TrayImage::Attention},
      {false, 1, false, TrayImage::Listening},  {false, 1, true, TrayImage::Listening},
      {false, 2, false, TrayImage::Processing}, {false, 2, true, TrayImage::Processing},
      {false, 7, false, TrayImage::Processing}, {true, 0, true, TrayImage::Paused},
      {true, 1, false, TrayImage::Paused},      {true, 2, true, TrayImage::Paused},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_tray_image(c.paused, c.state, c.attention), c.expected)
        << c.paused << " " << int(c.state) << " " << c.attention;
}

// Five images in two glyph colours make ten PNGs. All of them must differ, and each must stay
// under 1024 bytes.
TEST(TrayImages, TenDistinctSmallPngs) {
  std::set<std::string_view> seen;
  for (auto image : {TrayImage::Idle, TrayImage::Listening, TrayImage::Processing,
                     TrayImage::Attention, TrayImage::Paused}) {
    for (bool white : {false, true}) {
      const auto png = tray_image_png(image, white);
      // More than 33 bytes guarantees that the signature and the IHDR slice read below exist.
      ASSERT_GT(png.size(), 33u);
      EXPECT_LT(png.size(), 1024u);
      EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
      // IHDR: 44 x 44, 8-bit RGBA, not interlaced.
      EXPECT_EQ(png.substr(16, 13), std::string_view("\0\0\0\x2c\0\0\0\x2c\x08\x06\0\0\0", 13));
      seen.insert(png);
    }
  }
  EXPECT_EQ(seen.size(), 10u);
}

// The glyph is black only when the main window exists and reports a light theme. With no main
// window it is white whatever the theme says.
TEST_F(TrayTest, ThemeChoosesTheGlyphColour) {
  struct Case {
    bool main_exists;
    std::optional<std::string> theme;
    bool white;
  };
  const Case cases[] = {{true, "light", false},
                        {true, "dark", true},
                        {true, std::nullopt, true},
                        {false, "light", true}};
  for (const auto& c : cases) {
    fake.windows.labels =
        c.main_exists ? std::set<std::string>{"main", "overlay"} : std::set<std::string>{"overlay"};
    fake.windows.theme_answer = c.theme;
    EXPECT_EQ(tray_icon_uses_white_glyph(app()), c.white)
        << c.main_exists << " " << c.theme.value_or("(none)");
  }
  fake.windows.labels = {"main", "overlay"};
  fake.windows.theme_answer = "dark";
  start();
  EXPECT_EQ(shown(), "idle-white");
  // The theme is read again on the state change, so after the switch to light the processing image
  // is drawn black.
  fake.windows.theme_answer = "light";
  set_tray_state(app(), 2);
  fake.runtime.drain();
  EXPECT_EQ(shown(), "processing-black");
}

TEST_F(TrayTest, IconFollowsStatePauseAndAttention) {
  // Consent denied for all programs raises the attention flag while the menu is built.
  consent.all = "Deny";  // the menu will carry the permissions item
  start();
  // At start-up the icon is idle even though the build already raised the attention flag.
  EXPECT_TRUE(TRAY_ATTENTION.load());
  EXPECT_EQ(shown(), "idle-black");

  set_tray_state(app(), 2);
  fake.runtime.drain();
  EXPECT_EQ(shown(), "processing-black");
  set_tray_state(app(), 0);
  fake.runtime.drain();
  // Back at idle, the raised attention flag now shows.
  EXPECT_EQ(shown(), "attention-black");

  set_tray_state(app(), 1);
  fake.runtime.drain();
  EXPECT_EQ(shown(), "listening-black");
  // A pause ending in the future replaces the listening image, while the listening tooltip keeps
  // counting.
  PAUSED_UNTIL_MS.store(fake.clock.wall + 60'000);
  refresh_tray_icon(app());
  EXPECT_EQ(shown(), "paused-black");
  // The listening clock still runs while paused.
  EXPECT_EQ(tray.tooltip, "Vozelle · Ouvindo 0:00");

  // Granted again: the next rebuild drops the attention image.
  PAUSED_UNTIL_MS.store(0);
  set_tray_state(app(), 0);
  consent.all = "Allow";
  // The rebuild re-reads consent, which is now Allow, and clears the flag, so idle shows again.
  rebuild_tray_menu(app());
  fake.runtime.drain();
  EXPECT_FALSE(TRAY_ATTENTION.load());
  EXPECT_EQ(shown(), "idle-black");
}

TEST_F(TrayTest, ListeningTooltipCountsEachSecondThenGivesWayToTheStatus) {
  start();
  EXPECT_EQ(tray.tooltip, "Vozelle · Pronto · toque Shift+Ctrl+Espaço para ditar");
  set_tray_state(app(), 1);
  fake.runtime.drain();
  EXPECT_EQ(tray.tooltip, "Vozelle · Ouvindo 0:00");
  // The tooltip counts in m:ss, once per second, so after 61 seconds it reads 1:01.
  for (int s = 1; s <= 61; ++s) {
    fake.clock.mono += std::chrono::milliseconds(1000);
    fake.runtime.advance(1000);
  }
  const auto& t = tray.tooltips;
  EXPECT_NE(std::find(t.begin(), t.end(), "Vozelle · Ouvindo 0:59"), t.end());
  EXPECT_NE(std::find(t.begin(), t.end(), "Vozelle · Ouvindo 1:00"), t.end());
  EXPECT_EQ(tray.tooltip, "Vozelle · Ouvindo 1:01");

  // Leaving listening restores the status tooltip at once. The tick that is still pending finds
  // the period over, writes nothing and schedules no further tick.
  set_tray_state(app(), 2);
  fake.runtime.drain();
  EXPECT_EQ(tray.tooltip, "Vozelle · Pronto · toque Shift+Ctrl+Espaço para ditar");
  // The old period's clock stops at its next tick and writes nothing more.
  const auto count = tray.tooltips.size();
  fake.clock.mono += std::chrono::milliseconds(5000);
  fake.runtime.advance(5000);
  EXPECT_EQ(tray.tooltips.size(), count);
  EXPECT_EQ(fake.runtime.pending_timers(), 0u);
}

TEST_F(TrayTest, ANewListeningPeriodRestartsTheClock) {
  start();
  set_tray_state(app(), 1);
  fake.runtime.drain();
  fake.clock.mono += std::chrono::milliseconds(3000);
  fake.runtime.advance(3000);
  EXPECT_EQ(tray.tooltip, "Vozelle · Ouvindo 0:03");
  // Starting listening again resets the count to 0:00 and ends the earlier period's timer.
  set_tray_state(app(), 1);
  fake.runtime.drain();
  EXPECT_EQ(tray.tooltip, "Vozelle · Ouvindo 0:00");
  fake.clock.mono += std::chrono::milliseconds(1000);
  fake.runtime.advance(1000);
  EXPECT_EQ(tray.tooltip, "Vozelle · Ouvindo 0:01");
  // One clock, not two: the first period's timer ended.
  EXPECT_EQ(fake.runtime.pending_timers(), 1u);
}

// The manual runtime, but with calls made as if from a worker: what they post to the main thread
// waits in its queue until the test drains it.
class WorkerCallsRuntime : public test::ManualRuntime {
 public:
  // While from_worker is set, calls are treated as coming from a worker, so state changes are
  // posted to the main thread's queue instead of being applied at once.
  bool on_main_thread() const override { return !from_worker; }
  bool from_worker = false;
};

TEST_F(TrayTest, AStatusPostedByAWorkerDoesNotOverwriteAListeningPeriodBegunSince) {
  WorkerCallsRuntime runtime;
  app().runtime = &runtime;
  start();
  set_tray_state(app(), 2);
  runtime.drain();
  // The transcription finishes on a worker, and before its tooltip reaches the main thread the
  // user starts the next dictation there.
  runtime.from_worker = true;
  // The worker's return to idle is queued. The main thread's start of listening is applied
  // straight away, and draining the stale idle afterwards must not overwrite it.
  set_tray_state(app(), 0);
  runtime.from_worker = false;
  set_tray_state(app(), 1);
  EXPECT_EQ(tray.tooltip, "Vozelle · Ouvindo 0:00");
  runtime.drain();
  EXPECT_EQ(tray.tooltip, "Vozelle · Ouvindo 0:00");
  EXPECT_EQ(shown(), "listening-black");
  fake.clock.mono += std::chrono::milliseconds(1000);
  runtime.advance(1000);
  EXPECT_EQ(tray.tooltip, "Vozelle · Ouvindo 0:01");

  // The other way round: a worker's end of the period posted after the main thread's start.
  runtime.from_worker = true;
  // With no later start on the main thread, the worker's queued idle applies when drained.
  set_tray_state(app(), 0);
  runtime.from_worker = false;
  runtime.drain();
  EXPECT_EQ(tray.tooltip, "Vozelle · Pronto · toque Shift+Ctrl+Espaço para ditar");
  EXPECT_EQ(shown(), "idle-black");
}

TEST_F(TrayTest, WithoutAnIconTheStateCallsDoNothing) {
  // Without start() there is no icon: nothing reaches the tray, but the state is still stored.
  set_tray_state(app(), 1);
  refresh_tray_icon(app());
  rebuild_tray_menu(app());
  fake.runtime.advance(5000);
  EXPECT_FALSE(tray.created);
  EXPECT_TRUE(tray.tooltips.empty());
  EXPECT_EQ(TRAY_STATE.copy(), 1);
}

TEST_F(TrayTest, SetupWarnsOnceWithoutATrayAndFailsWhenTheIconCannotBeMade) {
  test::LogCapture logs;
  // With no tray host, the icon is still created and a single warning is logged.
  tray.host = false;
  start();
  EXPECT_TRUE(tray.created);
  EXPECT_EQ(logs.with_target("vozelle_lib::tray", "[tray] no system tray").size(), 1u);

  test::FakeTray broken;
  // A failing icon creation makes setup_tray return that failure's message.
  broken.fail_create = "no icon for you";
  app().tray = &broken;
  auto made = setup_tray(app());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "no icon for you");
}

TEST_F(TrayTest, OnlyALeftClickReleaseOpensTheSettingsWindowOnInicio) {
  start();
  struct Case {
    E event;
    bool opens;
  };
  const Case cases[] = {
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Up}, true},
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Down}, false},
      {{E::Kind::Click, E::Button::Right, E::ButtonState::Up}, false},
      {{E::Kind::Click, E::Button::Middle, E::ButtonState::Up}, false},
      {{E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up}, false},
  };
  for (const auto& c : cases) {
    // taken() drains the recorded window operations, so this first call discards those from
    // earlier cases.
    fake.windows.taken();
    fake.events.sent.clear();
    tray.on_event(c.event);
    const auto ops = fake.windows.taken();
    EXPECT_EQ(std::find(ops.begin(), ops.end(), "show main") != ops.end(), c.opens);
    const auto nav = fake.events.named("navigate");
    ASSERT_EQ(nav.size(), c.opens ? 1u : 0u);
    if (c.opens) {
      // The settings window opens on the inicio pane through a navigate event.
      EXPECT_EQ(nav[0].payload, (Json{{"pane", "inicio"}}));
    }
  }
}

}  // namespace
}  // namespace vz
