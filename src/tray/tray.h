#pragma once
// The tray icon and its menu.
namespace vz {
struct App;
// Rebuilds the whole tray menu from the current state, on the main thread.
void rebuild_tray_menu(App& app);
// Tray state: 0 idle, 1 listening, 2 processing.
void set_tray_state(App& app, int state);
}  // namespace vz
