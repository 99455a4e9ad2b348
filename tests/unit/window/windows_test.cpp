/*
 * Tests for overlay strip placement, monitor choice, overlay state events and the main window, run
 * against recording fakes. The pure helpers overlay_point and overlay_monitor are checked with
 * literal monitors. The rest drive FakeApp, whose window fake records each operation as a string
 * and whose event fake keeps every emitted event. Timed hides are advanced by hand through the
 * fake runtime.
 */
#include "window/windows.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace vz {
namespace {

using shell::Monitor;
using shell::PhysicalPosition;
using shell::PhysicalSize;

// The margin is 12 at scale 1. Centred x is (1920-440)/2 = 740, right x is 1920-440-12 = 1468,
// middle y is (1080-48)/2 = 516 and bottom y is 1080-48-12 = 1020. Anchor names are matched
// exactly, so wrong case, empty or unknown names all land on top-right.
TEST(OverlayPlacement, AnchorsOnOneMonitor) {
  const Monitor m{0, 0, 1920, 1080, 1.0};
  const PhysicalSize outer{440, 48};
  struct Case {
    const char* anchor;
    PhysicalPosition want;
  } cases[] = {
      {"top-left", {12, 12}},        {"top", {740, 12}},          {"top-right", {1468, 12}},
      {"left", {12, 516}},           {"center", {740, 516}},      {"right", {1468, 516}},
      {"bottom-left", {12, 1020}},   {"bottom", {740, 1020}},     {"bottom-right", {1468, 1020}},
      {"Top-Left", {1468, 12}},      {"", {1468, 12}},            {"middle", {1468, 12}},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_point(c.anchor, m, outer), c.want) << c.anchor;
}

TEST(OverlayPlacement, ScaleAndNegativeMonitorOrigin) {
  // At scale 1.5 the margin is 18 and the strip is 660 x 72 physical pixels.
  EXPECT_EQ(overlay_point("bottom", {0, 0, 1920, 1080, 1.5}, {660, 72}), (PhysicalPosition{630, 990}));
  // Offsets are added to the monitor origin, so the margin gives -1920+12 = -1908.
  EXPECT_EQ(overlay_point("top-left", {-1920, 0, 1920, 1080, 1.0}, {440, 48}),
            (PhysicalPosition{-1908, 12}));
  // A non-number scale gives no margin.
  EXPECT_EQ(overlay_point("top-left", {0, 0, 100, 100, std::nan("")}, {10, 10}),
            (PhysicalPosition{0, 0}));
}

TEST(OverlayPlacement, MonitorChoice) {
  const Monitor left{-1920, 0, 1920, 1080, 1.0}, right{0, 0, 1920, 1080, 1.0};
  const Monitor holding{5000, 0, 800, 600, 1.0}, primary{0, 0, 1920, 1080, 2.0};
  const std::vector<Monitor> both{left, right};
  // The pointer at x = -5 lies inside the left monitor, whose span starts at -1920.
  EXPECT_EQ(overlay_monitor(shell::PhysicalPoint{-5, 10}, both, holding, primary)->x, -1920);
  // A fractional point just short of the far edge still counts as inside the right monitor.
  EXPECT_EQ(overlay_monitor(shell::PhysicalPoint{1919.9, 1079.9}, both, holding, primary)->x, 0);
  // A pointer in a gap: the monitor holding the overlay, else the primary one.
  EXPECT_EQ(overlay_monitor(shell::PhysicalPoint{0, 2000}, both, holding, primary)->x, 5000);
  // With no holding monitor, the primary is picked, and its scale of 2.0 tells it apart from the
  // others.
  EXPECT_EQ(overlay_monitor(shell::PhysicalPoint{0, 2000}, both, std::nullopt, primary)->scale, 2.0);
  EXPECT_EQ(overlay_monitor(std::nullopt, both, std::nullopt, primary)->scale, 2.0);
  // With no pointer, no holding monitor and no primary, no monitor is returned even though the
  // list is not empty.
  EXPECT_FALSE(overlay_monitor(std::nullopt, both, std::nullopt, std::nullopt));
}

class OverlayTest : public ::testing::Test {
 protected:
  // The fixture config sets anchor "bottom", text shown and timer hidden; these values appear in
  // every payload below.
  void SetUp() override {
    fake.state.config.with([](AppConfig& c) {
      c.overlayPosition = "bottom";
      c.overlayShowText = true;
      c.overlayShowTimer = false;
    });
  }
  test::FakeApp fake;
};

TEST_F(OverlayTest, StatePayloadAndClickThrough) {
  // Object payload keys are merged into the message, and this "anchor" overrides the configured
  // one.
  set_overlay_state(fake.app, "listening", Json{{"mode", "translate"}, {"anchor", "x"}});
  // Non-object payloads such as arrays and null add nothing, which is why sent[1] and sent[2]
  // match.
  set_overlay_state(fake.app, "transcribing", Json::array({1, 2}));
  set_overlay_state(fake.app, "transcribing", nullptr);
  auto sent = fake.events.named("overlay-state");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].label, "overlay");
  EXPECT_EQ(sent[0].payload.dump(),
            R"({"state":"listening","anchor":"x","showText":true,"showTimer":false,"mode":"translate"})");
  EXPECT_EQ(sent[1].payload.dump(),
            R"({"state":"transcribing","anchor":"bottom","showText":true,"showTimer":false})");
  EXPECT_EQ(sent[2].payload, sent[1].payload);
  // Every state change makes the overlay click-through again. taken() returns the operations
  // recorded since its last call.
  EXPECT_EQ(fake.windows.taken(), (std::vector<std::string>(3, "ignore_mouse overlay on")));

  // Without an overlay window the state is still sent.
  fake.windows.labels = {"main"};
  // With only "main" open, the event is still emitted but no window operation is recorded.
  set_overlay_state(fake.app, "refining", nullptr);
  EXPECT_EQ(fake.events.named("overlay-state").size(), 4u);
  EXPECT_TRUE(fake.windows.taken().empty());
}

TEST_F(OverlayTest, ShowPlacesUnderPointerAndHidesAfterItsTime) {
  fake.windows.pointer = shell::PhysicalPoint{300, 300};
  show_overlay(fake.app, "pasted", Json{{"text", "oi"}, {"words", 1}}, 900);
  // The pointer at (300, 300) selects the 1920x1080 monitor, and "bottom" gives 740, 1020.
  EXPECT_EQ(fake.windows.taken(), (std::vector<std::string>{"ignore_mouse overlay on",
                                                            "position overlay 740 1020",
                                                            "show_without_focus overlay"}));
  // One millisecond before the 900 ms delay nothing has happened yet.
  fake.runtime.advance(899);
  EXPECT_TRUE(fake.windows.taken().empty());
  fake.runtime.advance(1);
  EXPECT_EQ(fake.windows.taken(), (std::vector<std::string>{"hide overlay"}));
  // Hiding also emits a bare hidden state.
  EXPECT_EQ(fake.events.named("overlay-state").back().payload.dump(), R"({"state":"hidden"})");
}

TEST_F(OverlayTest, LaterStateCancelsPendingHide) {
  show_overlay(fake.app, "pasted", Json::object(), 900);
  fake.runtime.advance(500);
  // A state set before the delay runs out cancels the pending hide, so advancing past 900 ms
  // leaves "listening".
  set_overlay_state(fake.app, "listening", Json{{"mode", "transcribe"}});
  fake.runtime.advance(1000);
  // Drains the recorded operations so the next block starts empty.
  fake.windows.taken();
  EXPECT_EQ(fake.events.named("overlay-state").back().payload["state"], "listening");

  // Two shows in a row: only the second one's delay hides.
  show_overlay(fake.app, "nothing", nullptr, 700);
  show_overlay(fake.app, "error", Json{{"message", "x"}}, 2500);
  // The first show's 700 ms passes without a hide, because the second show replaced its timer.
  fake.runtime.advance(700);
  for (const auto& op : fake.windows.taken()) EXPECT_NE(op, "hide overlay");
  fake.runtime.advance(1800);
  EXPECT_EQ(fake.windows.taken(), (std::vector<std::string>{"hide overlay"}));
}

TEST_F(OverlayTest, StateLandingDuringAShowIsNotHiddenByItsTimer) {
  // A new dictation's "listening" arrives while "pasted" is still being placed and shown.
  fake.windows.on_show_without_focus = [&] {
    fake.windows.on_show_without_focus = nullptr;
    set_overlay_state(fake.app, "listening", Json{{"mode", "transcribe"}});
  };
  show_overlay(fake.app, "pasted", Json{{"text", "oi"}, {"words", 1}}, 900);
  fake.runtime.advance(5000);
  for (const auto& op : fake.windows.taken()) EXPECT_NE(op, "hide overlay");
  EXPECT_EQ(fake.events.named("overlay-state").back().payload["state"], "listening");
}

TEST_F(OverlayTest, PlacementFallsBackWhenQueriesFail) {
  // Without a monitor list no position is set, but the overlay is still shown.
  fake.windows.monitor_list.reset();  // the list cannot be read: shown where it was
  position_overlay(fake.app);
  EXPECT_EQ(fake.windows.taken(), (std::vector<std::string>{"show_without_focus overlay"}));

  fake.windows.monitor_list = std::vector<Monitor>{{0, 0, 1920, 1080, 1.0}};
  fake.windows.pointer.reset();
  fake.windows.current = Monitor{-1920, 0, 1920, 1080, 1.0};
  position_overlay(fake.app);
  // With no pointer, the monitor holding the overlay is used: -1920+740 = -1180.
  EXPECT_EQ(fake.windows.taken(), (std::vector<std::string>{"position overlay -1180 1020",
                                                            "show_without_focus overlay"}));
  // Without the overlay's outer size, placement is skipped and only the show remains.
  fake.windows.outer.reset();
  position_overlay(fake.app);
  EXPECT_EQ(fake.windows.taken(), (std::vector<std::string>{"show_without_focus overlay"}));
}

TEST_F(OverlayTest, MainWindowShowAndNavigate) {
  show_main_window(fake.app, std::nullopt);
  // Without a pane, the window is decorated, sized to 820x560, centred, shown and focused, and no
  // navigate event is sent.
  EXPECT_EQ(fake.windows.taken(),
            (std::vector<std::string>{"decorations main on", "size main 820x560", "center main",
                                      "show main", "focus main"}));
  EXPECT_TRUE(fake.events.named("navigate").empty());
  show_main_window(fake.app, "sistema");
  auto nav = fake.events.named("navigate");
  ASSERT_EQ(nav.size(), 1u);
  EXPECT_EQ(nav[0].label, "main");
  EXPECT_EQ(nav[0].payload.dump(), R"({"pane":"sistema"})");
  // Passing a pane repeats the same five window operations and adds one navigate event.
  EXPECT_EQ(fake.windows.taken().size(), 5u);

  fake.windows.labels.clear();
  // Without a main window, neither window operations nor a navigate event occur.
  show_main_window(fake.app, "inicio");
  EXPECT_TRUE(fake.windows.taken().empty());
  EXPECT_EQ(fake.events.named("navigate").size(), 1u);
}

}  // namespace
}  // namespace vz
