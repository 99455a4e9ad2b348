/*
 * Passes on a settings change to the recognition server, the dictation shortcuts or the history,
 * through the shared state reached from App.
 */
#include "app/server_hooks.h"

#include "core/app.h"
#include "history/history.h"
#include "hotkey/controller.h"
#include "transcription/server.h"

namespace vz {

void stop_server(App& app) {
  if (app.state->server) stop_whisper_server(*app.state->server, app);
}

void reregister_hotkeys(App& app) {
  const AppConfig c = app.state->config.copy();
  apply_hotkeys(app, c.hotkey, c.translateHotkey, c.translateEnabled, c.triggerMode);
}

void on_history_days_changed(App& app, std::uint32_t days) {
  // Pruning comes first, so the save writes only the entries still inside the new number of days.
  prune_history(app.state->history, app, days);
  save_history(app.state->history, app, days);
}

}  // namespace vz
