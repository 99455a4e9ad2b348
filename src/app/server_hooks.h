#pragma once
// What a change of a setting sets off beyond the settings themselves (update_setting.h).
#include <cstdint>

namespace vz {
struct App;
// Stops the running recognition server, if any; returns once it is stopped.
void stop_server(App& app);
// Registers the dictation shortcuts anew from the current settings.
void reregister_hotkeys(App& app);
// Prunes the history to the new number of days and saves it.
void on_history_days_changed(App& app, std::uint32_t days);
}  // namespace vz
