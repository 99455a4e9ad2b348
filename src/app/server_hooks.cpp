#include "app/server_hooks.h"

#include "core/app.h"
#include "history/history.h"
#include "transcription/server.h"

namespace vz {

void stop_server(App& app) {
  if (app.state->server) stop_whisper_server(*app.state->server, app);
}

void on_history_days_changed(App& app, std::uint32_t days) {
  prune_history(app.state->history, app, days);
  save_history(app.state->history, app, days);
}

}  // namespace vz
