#include "paste/paste.h"

#include <chrono>
#include <thread>

#include "core/app.h"
#include "history/history.h"
#include "shell/log.h"

namespace vz {

std::expected<void, std::string> paste_text(App& app, const std::string& text) {
  std::optional<std::string> saved;
  if (auto current = app.clipboard->read_text()) saved = std::move(*current);
  if (auto written = app.clipboard->write_text(text); !written)
    return std::unexpected("clipboard write failed: " + written.error());
  // Give the clipboard owner change time to reach the target application before the keys do.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  if (auto sent = send_ctrl_v(app); !sent) return sent;
  if (saved && !saved->empty()) restore_clipboard_task(app, std::move(*saved));
  return {};
}

std::expected<void, std::string> send_ctrl_v(App& app) {
  if (!app.ports.keys)
    return std::unexpected(std::string("Ctrl+V could not be sent (SendInput was blocked)"));
  return app.ports.keys->send_ctrl_v();
}

void restore_clipboard_task(App& app, std::string previous) {
  App* a = &app;
  app.runtime->after(std::chrono::milliseconds(300),
                     [a, previous = std::move(previous)] { (void)a->clipboard->write_text(previous); });
}

void paste_last_task(App& app, const std::string& text) {
  if (auto done = paste_text(app, text); !done)
    log::warn("vozelle_lib", "[paste-last] " + done.error());
}

void spawn_paste_last(App& app) {
  auto text = last_history_text(app.state->history);
  if (!text) return;
  App* a = &app;
  app.runtime->spawn([a, t = std::move(*text)] { paste_last_task(*a, t); });
}

}  // namespace vz
