// The tray icon: its creation, image, status tooltip and clicks.
#include "hotkey/controller.h"
#include "hotkey/hotkey.h"
#include "shell/log.h"
#include "tray/tray.h"
#include "tray/tray_internal.h"
#include "window/windows.h"

namespace vz {

Guarded<std::uint8_t> TRAY_STATE{0};
std::atomic<bool> TRAY_ATTENTION{false};
Guarded<std::optional<std::int64_t>> LISTENING_SINCE;

namespace {

Guarded<TrayUpdateHooks> g_hooks;
Guarded<TraySettingApplier> g_apply_setting;

}  // namespace

void set_tray_update_hooks(TrayUpdateHooks hooks) {
  g_hooks.replace(std::move(hooks));
}

// Returns a copy, so the caller keeps the hooks it read even if they are replaced meanwhile.
TrayUpdateHooks tray_update_hooks() {
  return g_hooks.copy();
}

void set_tray_setting_applier(TraySettingApplier apply) {
  g_apply_setting.replace(std::move(apply));
}

TraySettingApplier tray_setting_applier() {
  return g_apply_setting.copy();
}

// Tray work requested from any thread ends up on the main thread, run at once when already there.
void on_main(App& app, std::function<void()> fn) {
  if (app.runtime->on_main_thread()) {
    fn();
  } else {
    app.runtime->post_to_main(std::move(fn));
  }
}

bool tray_present(App& app) {
  return app.tray && app.tray->exists(kTrayId);
}

// Order matters: a pause hides listening and processing, and attention shows only when idle, e.g.
// state 2 with attention set shows Processing.
TrayImage choose_tray_image(bool paused, std::uint8_t state, bool attention) {
  if (paused) return TrayImage::Paused;
  if (state == 1) return TrayImage::Listening;
  if (state != 0) return TrayImage::Processing;
  if (attention) return TrayImage::Attention;
  return TrayImage::Idle;
}

bool tray_icon_uses_white_glyph(App& app) {
  // A panel whose colours cannot be learnt is more often dark than light.
  if (!app.windows->exists("main")) return true;
  const auto theme = app.windows->theme("main");
  // Only a theme reported as exactly "light" selects the black glyph.
  return !theme || *theme != "light";
}

std::string tray_status_text(App& app) {
  const PauseState pause = is_paused(app);
  // While paused, status_text uses only the end time, so the hotkey and trigger mode are passed
  // empty.
  if (pause.paused) return status_text(pause.until_ms, "", "");
  const AppConfig c = app.state->config.copy();
  return status_text(std::nullopt, c.hotkey, c.triggerMode);
}

std::string tray_status_tooltip(App& app) {
  return "Vozelle · " + tray_status_text(app);
}

void refresh_tray_icon(App& app) {
  // The lambda holds app by reference and may run later, so app must outlive every posted refresh.
  // The image follows the state read when the lambda runs.
  on_main(app, [&app] {
    if (!tray_present(app)) return;
    const bool paused = is_paused(app).paused;
    const std::uint8_t state = TRAY_STATE.copy();
    const TrayImage image = choose_tray_image(paused, state, TRAY_ATTENTION.load());
    (void)app.tray->set_icon(kTrayId, tray_image_png(image, tray_icon_uses_white_glyph(app)));
  });
}

std::expected<void, std::string> setup_tray(App& app) {
  if (!app.tray) return std::unexpected(std::string("no tray service"));
  const bool white = tray_icon_uses_white_glyph(app);
  auto menu = build_tray_menu(app);
  if (!menu) return std::unexpected(menu.error());
  // A missing tray host only warns; the icon is still created.
  if (!app.tray->host_present()) {
    log::warn(kTrayLogTarget,
              "[tray] no system tray on this desktop; the icon appears when a tray starts");
  }
  shell::TrayIconSpec spec;
  spec.id = std::string(kTrayId);
  spec.png = std::string(tray_image_png(TrayImage::Idle, white));
  spec.tooltip = tray_status_tooltip(app);
  spec.menu = std::move(menu->items);
  spec.on_menu = forward_tray_menu_event(app, std::move(menu->recent_texts));
  spec.on_event = [&app](const shell::TrayIconEvent& e) { on_tray_icon_event(app, e); };
  return app.tray->create(std::move(spec));
}

void on_tray_icon_event(App& app, const shell::TrayIconEvent& e) {
  using E = shell::TrayIconEvent;
  // Only the release of a left click opens the main window, on its "inicio" page.
  if (e.kind == E::Kind::Click && e.button == E::Button::Left && e.state == E::ButtonState::Up)
    show_main_window(app, std::string("inicio"));
}

}  // namespace vz
