#pragma once
// Delivering text into the focused application: clipboard, Ctrl+V, then the user's clipboard text
// back 300 ms later.
#include <expected>
#include <string>

namespace vz {

struct App;

std::expected<void, std::string> paste_text(App& app, const std::string& text);
std::expected<void, std::string> send_ctrl_v(App& app);
// Schedules the write of the previous text 300 ms from now.
void restore_clipboard_task(App& app, std::string previous);
void paste_last_task(App& app, const std::string& text);
// Pastes the newest usable history text in the background; nothing when there is none.
void spawn_paste_last(App& app);

}  // namespace vz
