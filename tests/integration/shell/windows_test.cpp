// The two windows on a real X server, at a scale factor of 1.5 (set in main.cpp), checked from the
// outside: X properties, geometry in device pixels, focus, clicks and the close button.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPalette>
#include <QWebEngineView>
#include <QWidget>
#include <algorithm>
#include <future>
#include <regex>

#include "support.h"

namespace vz::test {
namespace {

std::string xprop(WId id, const char* property) {
  return run_tool("xprop", {"-id", QString::number(id), property});
}

// "Position: 630,990 (screen: 0)" and "Geometry: 660x72" of xdotool, in device pixels.
std::optional<std::array<int, 4>> x_geometry(WId id) {
  const std::string out = run_tool("xdotool", {"getwindowgeometry", QString::number(id)});
  std::smatch m;
  static const std::regex re(R"(Position: (-?\d+),(-?\d+)[\s\S]*Geometry: (\d+)x(\d+))");
  if (!std::regex_search(out, m, re)) return std::nullopt;
  return std::array<int, 4>{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

// The decorations word of _MOTIF_WM_HINTS (flags, functions, decorations, ...); -1 when unset.
long motif_decorations(WId id) {
  const std::string out = xprop(id, "_MOTIF_WM_HINTS");
  std::smatch m;
  static const std::regex re(R"(= 0x[0-9a-f]+, 0x[0-9a-f]+, (0x[0-9a-f]+))");
  return std::regex_search(out, m, re) ? std::stol(m[1], nullptr, 16) : -1;
}

std::string x_focus() {
  return run_tool("xdotool", {"getwindowfocus"});
}

// A plain window of another kind, to hold the focus and to catch clicks that pass through.
class Catcher final : public QWidget {
 public:
  std::vector<QPoint> presses;

 protected:
  void mousePressEvent(QMouseEvent* e) override { presses.push_back(e->position().toPoint()); }
};

// Counts hides, to see the overlay never disappear while its input mode changes.
class HideCounter final : public QObject {
 public:
  int hides = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Hide) ++hides;
    return false;
  }
};

// Runs fn on a task thread, serving the main thread meanwhile (window calls go there).
template <class F>
auto on_task(F fn) -> decltype(fn()) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  qt_shell().runtime().spawn([&task] { task(); });
  EXPECT_TRUE(wait_until(
      [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return result.get();
}

TEST(Windows, MainAndOverlayBehaveAsConfigured) {
  auto& shell = qt_shell();
  shell.set_command_handler([](shell::Request&& r) {
    r.reply->ok(true);
    return true;
  });
  std::vector<std::string> close_requests;
  shell.set_close_hook([&](std::string_view label) {
    close_requests.emplace_back(label);
    if (label != "main") return false;
    shell.windows().hide(label);
    return true;
  });
  ensure_windows();
  shell::Windows& w = shell.windows();
  QWebEngineView* main = shell.view("main");
  QWebEngineView* overlay = shell.view("overlay");

  // Qt hands a drop only to a widget that accepts drops: none of a page's widgets does.
  for (QWebEngineView* v : {main, overlay}) {
    EXPECT_FALSE(v->acceptDrops());
    for (QWidget* child : v->findChildren<QWidget*>())
      EXPECT_FALSE(child->acceptDrops()) << child->metaObject()->className();
  }

  // As created: the main stub shows, the overlay waits hidden.
  EXPECT_TRUE(w.exists("main"));
  EXPECT_TRUE(w.is_visible("main"));
  EXPECT_FALSE(w.is_visible("overlay"));

  // Missing windows: every operation does nothing, from a task thread too.
  EXPECT_FALSE(on_task([&] {
    w.show("nowhere");
    w.set_outer_position("nowhere", 1, 1);
    w.set_ignore_mouse("nowhere", true);
    return w.exists("nowhere") || w.outer_size("nowhere") || w.current_monitor("nowhere") ||
           w.is_visible("nowhere");
  }));

  // The settings window as the program shows it: framed, 820 x 560 logical, centred, focused.
  on_task([&] {
    w.set_decorations("main", true);
    w.set_inner_size("main", 820, 560);
    w.center("main");
    w.show("main");
    w.focus("main");
    return 0;
  });
  ASSERT_TRUE(wait_until([&] {
    return x_geometry(main->winId()) == std::array{345, 120, 1230, 840};
  })) << x_geometry(main->winId()).value_or(std::array{0, 0, 0, 0})[0];
  EXPECT_EQ(x_focus(), std::to_string(main->winId()) + "\n");
  // A frame with title and borders, but no maximize button (0x40).
  const long main_decorations = motif_decorations(main->winId());
  EXPECT_EQ(main_decorations & 0x0e, 0x0e) << main_decorations;
  EXPECT_EQ(main_decorations & 0x40, 0) << main_decorations;
  const std::string main_state = xprop(main->winId(), "_NET_WM_STATE");
  EXPECT_NE(main_state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << main_state;
  EXPECT_EQ(main_state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << main_state;

  // Another application's window holds the focus, under where the overlay will be.
  Catcher catcher;
  catcher.setGeometry(300, 600, 680, 120);  // logical: 450,900 to 1470,1080 in device pixels
  catcher.show();
  ASSERT_TRUE(wait_until([&] { return x_geometry(catcher.winId()).has_value(); }));
  run_tool("xdotool", {"windowfocus", "--sync", QString::number(catcher.winId())});
  ASSERT_EQ(x_focus(), std::to_string(catcher.winId()) + "\n");

  // The overlay placed as the anchor "bottom" places it on a 1920 x 1080 monitor at scale 1.5.
  auto monitors = w.monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].width, 1920);
  EXPECT_EQ((*monitors)[0].height, 1080);
  EXPECT_DOUBLE_EQ((*monitors)[0].scale, 1.5);
  auto size = w.outer_size("overlay");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 660);
  EXPECT_EQ(size->height, 72);
  HideCounter hides;
  overlay->installEventFilter(&hides);
  on_task([&] {
    w.set_ignore_mouse("overlay", true);
    w.set_outer_position("overlay", 630, 990);
    w.show_without_focus("overlay");
    w.focus("overlay");
    return 0;
  });
  ASSERT_TRUE(wait_until([&] {
    return x_geometry(overlay->winId()) == std::array{630, 990, 660, 72};
  }));
  EXPECT_EQ(x_focus(), std::to_string(catcher.winId()) + "\n");
  const WId overlay_id = overlay->winId();
  const std::string state = xprop(overlay_id, "_NET_WM_STATE");
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  const std::string hints = xprop(overlay_id, "WM_HINTS");
  EXPECT_NE(hints.find("Client accepts input or input focus: False"), std::string::npos) << hints;
  EXPECT_NE(xprop(overlay_id, "_NET_WM_USER_TIME").find("= 0"), std::string::npos);
  EXPECT_EQ(motif_decorations(overlay_id), 0);

  // Clicks on the overlay reach the window beneath it while it ignores the mouse, and only then.
  run_tool("xdotool", {"mousemove", "--sync", "960", "1026"});
  auto pointer = w.pointer_position();
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->x, 960);
  EXPECT_EQ(pointer->y, 1026);
  // A click on the overlay, then a sure one on the catcher beside it: once the second has
  // arrived, the first has been delivered wherever it went.
  auto click_reaches_catcher = [&] {
    catcher.presses.clear();
    run_tool("xdotool",
             {"mousemove", "960", "1026", "click", "1", "mousemove", "460", "910", "click", "1"});
    auto beside = [](QPoint p) { return p.x() < 100; };
    EXPECT_TRUE(wait_until([&] { return std::ranges::any_of(catcher.presses, beside); }));
    return std::ranges::any_of(catcher.presses, [](QPoint p) { return p.x() >= 100; });
  };
  EXPECT_TRUE(click_reaches_catcher());
  w.set_ignore_mouse("overlay", false);
  EXPECT_FALSE(click_reaches_catcher());
  w.set_ignore_mouse("overlay", true);
  w.set_ignore_mouse("overlay", true);
  EXPECT_TRUE(click_reaches_catcher());
  EXPECT_EQ(hides.hides, 0);
  EXPECT_EQ(overlay->winId(), overlay_id);
  EXPECT_TRUE(w.is_visible("overlay"));
  EXPECT_EQ(x_focus(), std::to_string(catcher.winId()) + "\n");
  overlay->removeEventFilter(&hides);

  // The close button of "main" only hides it; its page keeps running.
  ASSERT_TRUE(eval(page_of("main"), "window.alive = 'sim'; return true;"));
  ASSERT_TRUE(send_close_request(main->winId()));
  ASSERT_TRUE(wait_until([&] { return !close_requests.empty(); }));
  EXPECT_EQ(close_requests, std::vector<std::string>{"main"});
  EXPECT_FALSE(w.is_visible("main"));
  EXPECT_TRUE(w.exists("main"));
  EXPECT_EQ(eval(page_of("main"), "return window.alive;"), Json("sim"));
  EXPECT_EQ(eval(page_of("main"), "return await __VOZELLE__.invoke('ping', {});"), Json(true));

  // Hiding and showing again keeps the overlay's states (a window manager drops them on hide).
  w.hide("overlay");
  EXPECT_FALSE(w.is_visible("overlay"));
  w.show_without_focus("overlay");
  EXPECT_NE(xprop(overlay->winId(), "_NET_WM_STATE").find("_NET_WM_STATE_SKIP_TASKBAR"),
            std::string::npos);
  w.hide("overlay");

  // The theme follows the palette.
  const QPalette old = QApplication::palette();
  QPalette dark = old;
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  QApplication::setPalette(dark);
  EXPECT_EQ(w.theme("main"), "dark");
  QPalette light = old;
  light.setColor(QPalette::Window, QColor(240, 240, 240));
  QApplication::setPalette(light);
  EXPECT_EQ(w.theme("main"), "light");
  QApplication::setPalette(old);
  shell.set_close_hook(nullptr);
}

}  // namespace
}  // namespace vz::test
