#pragma once
// What any component may ask of the tray, which sits above them all (src/tray defines these).
// Both may be called from any thread; the tray itself changes on the main thread.
namespace vz {
struct App;
// Rebuilds the whole tray menu from the current state.
void rebuild_tray_menu(App& app);
// Tray state: 0 idle, 1 listening, 2 processing.
void set_tray_state(App& app, int state);
}  // namespace vz
