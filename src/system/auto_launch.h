#pragma once
// The "start at login" switch of the system pane. The start-at-login service is the only source
// of truth; the stored `autoLaunch` only remembers the user's last choice, and the settings held
// in memory are left as they were loaded.
#include <expected>
#include <string>

namespace vz {

struct App;

// Any failure of the service reads as false.
bool get_auto_launch(App& app);
// Turns start at login on or off, then stores `autoLaunch`; the service's error leaves the
// store untouched, a store error comes after the service has already changed.
std::expected<void, std::string> set_auto_launch(App& app, bool enabled);

}  // namespace vz
