#pragma once
// Process-wide state of the shortcut controller.
#include <atomic>

namespace vz {
// Set while the settings page captures a new shortcut; dictation presses are ignored then.
extern std::atomic<bool> HOTKEY_CAPTURE_ACTIVE;
}  // namespace vz
