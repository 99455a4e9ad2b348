/*
 * Drives the settings window and the overlay strip through app.windows and app.events. Every
 * overlay state change and every hide bumps OVERLAY_GENERATION. set_overlay_state sends the state
 * with the user's anchor and display settings. position_overlay places the strip on the pointer's
 * monitor at that anchor and shows it without focus. hide_overlay_later hides the strip only if
 * the generation is still the one it was given. overlay_point and overlay_monitor are pure helpers
 * that take all their inputs as arguments.
 */
#include "window/windows.h"

#include <cmath>
#include <limits>

#include "core/app.h"

namespace vz {

std::atomic<std::uint64_t> OVERLAY_GENERATION{0};

namespace {

constexpr std::string_view kMain = "main";
constexpr std::string_view kOverlay = "overlay";

// Truncation toward zero that saturates at the 32-bit limits; NaN gives 0.
std::int32_t to_i32(double v) {
  // Examples: 3.9 gives 3, -3.9 gives -3, 1e10 gives INT32_MAX.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// 32-bit arithmetic that wraps like the placement rules expect instead of overflowing.
std::int32_t add(std::int32_t a, std::int32_t b) {
  // Unsigned arithmetic wraps modulo 2^32 where signed overflow would be undefined; the cast back
  // yields the wrapped value.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

struct OverlaySettings {
  std::string anchor;
  bool show_text;
  bool show_timer;
};

OverlaySettings overlay_settings(App& app) {
  return app.state->config.with([](const AppConfig& c) {
    return OverlaySettings{c.overlayPosition, c.overlayShowText, c.overlayShowTimer};
  });
}

}  // namespace

void show_main_window(App& app, std::optional<std::string> pane) {
  auto& w = *app.windows;
  if (!w.exists(kMain)) return;
  w.set_decorations(kMain, true);
  w.set_inner_size(kMain, 820, 560);
  w.center(kMain);
  w.show(kMain);
  w.focus(kMain);
  if (pane) app.events->emit_to(kMain, "navigate", Json{{"pane", *pane}});
}

std::uint64_t set_overlay_state(App& app, std::string_view state, const Json& data) {
  // fetch_add returns the old value, so adding one gives the value now stored; from 4 this returns
  // 5.
  const std::uint64_t generation = OVERLAY_GENERATION.fetch_add(1) + 1;
  const OverlaySettings s = overlay_settings(app);
  Json payload = {
      {"state", state}, {"anchor", s.anchor}, {"showText", s.show_text}, {"showTimer", s.show_timer}};
  if (data.is_object()) {
    // Keys in data override the defaults above, including "state" itself.
    for (auto it = data.begin(); it != data.end(); ++it) payload[it.key()] = it.value();
  }
  // Reapplied on every state change so the strip never catches clicks.
  if (app.windows->exists(kOverlay)) app.windows->set_ignore_mouse(kOverlay, true);
  app.events->emit_to(kOverlay, "overlay-state", payload);
  return generation;
}

std::optional<shell::Monitor> overlay_monitor(const std::optional<shell::PhysicalPoint>& pointer,
                                              const std::vector<shell::Monitor>& monitors,
                                              const std::optional<shell::Monitor>& current,
                                              const std::optional<shell::Monitor>& primary) {
  if (pointer) {
    const std::int32_t x = to_i32(pointer->x);
    const std::int32_t y = to_i32(pointer->y);
    for (const auto& m : monitors) {
      // Widened to 64 bits so left + width cannot overflow; the bounds are half-open, so a pointer
      // on x = left + width belongs to the next monitor.
      const std::int64_t left = m.x, top = m.y;
      if (left <= x && x < left + m.width && top <= y && y < top + m.height) return m;
    }
  }
  if (current) return current;
  return primary;
}

shell::PhysicalPosition overlay_point(std::string_view anchor, const shell::Monitor& m,
                                  shell::PhysicalSize outer) {
  // The margin scales with the monitor: at scale 1.5 it is 18 px.
  const std::int32_t margin = to_i32(m.scale * 12.0);
  const std::int32_t ww = outer.width, wh = outer.height;
  const std::int32_t left = add(m.x, margin);
  const std::int32_t right = sub(sub(add(m.x, m.width), margin), ww);
  const std::int32_t centre_x = add(m.x, sub(m.width, ww) / 2);
  const std::int32_t top = add(m.y, margin);
  const std::int32_t bottom = sub(add(m.y, m.height), add(margin, wh));
  // Worked example: a monitor at 0,0, 1920 x 1080, scale 1, and a 440 x 48 strip give margin 12,
  // right 1468, centre_x 740, bottom 1020 and centre_y 516, so "bottom" puts the strip at
  // 740,1020.
  const std::int32_t centre_y = add(m.y, sub(m.height, wh) / 2);
  struct Row {
    std::string_view anchor;
    std::int32_t x, y;
  };
  const Row rows[] = {
      {"top-left", left, top},         {"top", centre_x, top},         {"top-right", right, top},
      {"left", left, centre_y},        {"center", centre_x, centre_y}, {"right", right, centre_y},
      {"bottom-left", left, bottom},   {"bottom", centre_x, bottom},   {"bottom-right", right, bottom},
  };
  for (const auto& r : rows)
    if (r.anchor == anchor) return {r.x, r.y};
  // Any unknown anchor text falls back to top-right.
  return {right, top};
}

void position_overlay(App& app) {
  auto& w = *app.windows;
  if (!w.exists(kOverlay)) return;
  const std::string anchor = overlay_settings(app).anchor;
  // Any failed lookup returns from the lambda and skips the move, but the strip is still shown at
  // its last position below.
  [&] {
    const auto pointer = w.pointer_position();
    std::vector<shell::Monitor> monitors;
    // The monitor list is fetched only when a pointer position is known; a failed fetch skips
    // positioning.
    if (pointer) {
      auto list = w.monitors();
      if (!list) return;
      monitors = std::move(*list);
    }
    std::optional<shell::Monitor> monitor;
    // The fallbacks are passed as empty so the current and primary monitors are only queried when
    // the pointer gives none.
    if (pointer) monitor = overlay_monitor(pointer, monitors, std::nullopt, std::nullopt);
    if (!monitor) monitor = w.current_monitor(kOverlay);
    if (!monitor) monitor = w.primary_monitor();
    if (!monitor) return;
    const auto outer = w.outer_size(kOverlay);
    if (!outer) return;
    const auto at = overlay_point(anchor, *monitor, *outer);
    w.set_outer_position(kOverlay, at.x, at.y);
  }();
  w.show_without_focus(kOverlay);
}

void show_overlay(App& app, std::string_view state, const Json& data, std::uint64_t hide_after_ms) {
  // The hide belongs to this state: a state that lands between these steps must not be hidden by
  // this call's timer, so the generation is the one set_overlay_state produced.
  const std::uint64_t generation = set_overlay_state(app, state, data);
  position_overlay(app);
  hide_overlay_later(app, hide_after_ms, generation);
}

void hide_overlay_later(App& app, std::uint64_t ms, std::uint64_t generation) {
  App* a = &app;
  // Stores a raw App pointer, so the app must outlive the timer.
  app.runtime->after(std::chrono::milliseconds(ms), [a, generation] {
    if (OVERLAY_GENERATION.load() == generation) hide_overlay(*a);
  });
}

void hide_overlay(App& app) {
  // The bump makes every delayed hide already scheduled a no-op.
  OVERLAY_GENERATION.fetch_add(1);
  app.events->emit_to(kOverlay, "overlay-state", Json{{"state", "hidden"}});
  if (app.windows->exists(kOverlay)) app.windows->hide(kOverlay);
}

}  // namespace vz
