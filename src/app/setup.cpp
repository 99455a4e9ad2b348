/*
 * Finishes start-up once the event loop runs, and holds the small handlers the shell calls.
 * setup_app loads the settings into the shared state before history, model preload and shortcuts
 * use them, then starts the update task, wires the tray's hooks and builds the tray. The close and
 * second-instance handlers hide or show the main window rather than destroy it.
 */
#include "app/setup.h"

#include "core/app.h"
#include "core/fatal.h"
#include "config/app_config.h"
#include "app/update_setting.h"
#include "history/history.h"
#include "hotkey/controller.h"
#include "transcription/server.h"
#include "tray/tray.h"
#include "updates/updates.h"
#include "window/windows.h"

namespace vz {

void setup_app(App& app) {
  auto& w = *app.windows;
  if (w.exists("main")) {
    // The main window starts as a 1 x 1 stub; it becomes the hidden settings window.
    w.set_inner_size("main", 820, 560);
    w.set_decorations("main", true);
    w.center("main");
    w.hide("main");
  }
  const AppConfig loaded = load_config(app);
  app.state->config.replace(loaded);
  // Later steps read the loaded copy, not the shared state.
  load_history(app.state->history, app, loaded.historyDays);
  if (loaded.keepModelLoaded) preload_model(app, loaded.model);
  apply_hotkeys(app, loaded.hotkey, loaded.translateHotkey, loaded.translateEnabled,
                loaded.triggerMode);
  register_paste_last_shortcut(app);
  // The tasks and hooks capture a plain pointer, so App must outlive them.
  App* a = &app;
  app.runtime->spawn([a] { update_loop_task(*a); });
  // The tray's update and about items reach the updater through hooks, since the updater itself
  // rebuilds the tray menu.
  set_tray_update_hooks(TrayUpdateHooks{
      [] { return pending_update_version(); },
      [a](bool restart) { return install_pending_update(*a, restart); },
      [a] { a->runtime->spawn([a] { manual_update_check_task(*a); }); },
      [a] { show_about_dialog(*a); }});
  set_tray_setting_applier([](App& app, const std::string& key, Json value) {
    return update_setting(app, key, std::move(value));
  });
  if (!setup_tray(app)) fatal("Failed to setup tray");

  // Before onboarding the settings window opens at once.
  if (!loaded.onboarded) show_main_window(app, std::nullopt);
}

bool on_main_window_event(App& app, std::string_view label, std::string_view event) {
  if (event != "close-requested" || label != "main") return false;
  app.windows->hide("main");
  return true;
}

void on_second_instance(App& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app, std::string("inicio"));
}

void open_with_explorer(App& app, const std::string& target) {
  // Nothing happens when no opener is wired.
  if (app.ports.opener) app.ports.opener->open(target);
}

}  // namespace vz
