#pragma once
// Process-wide state of the shortcut controller (controller.h). Nothing of it is stored on disk.
//
// Recording states as the flags show them:
//   Idle         RECORDING false
//   Recording    RECORDING true,  TAP_PENDING false, LOCKED false
//   Tap pending  RECORDING true,  TAP_PENDING true
//   Latched      RECORDING true,  LOCKED true
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/app.h"
#include "platform/ports.h"

namespace vz {

// A dictation is under way.
extern std::atomic<bool> RECORDING;
// A hold-mode dictation is latched into hands-free recording.
extern std::atomic<bool> LOCKED;
// A hold-mode press was shorter than the tap limit and waits for a second press.
extern std::atomic<bool> TAP_PENDING;
// Bumped whenever a pending tap timer must become void.
extern std::atomic<std::uint64_t> TAP_GENERATION;
// Escape is registered as a global shortcut.
extern std::atomic<bool> ESC_REGISTERED;
// Set while the settings page captures a new shortcut; dictation presses are ignored then.
extern std::atomic<bool> HOTKEY_CAPTURE_ACTIVE;
// End of the one-hour pause in wall-clock ms since the Unix epoch; 0 = no pause. Written by the
// tray only.
extern std::atomic<std::uint64_t> PAUSED_UNTIL_MS;

// Monotonic instant, at full clock resolution, of the press that started the current dictation.
extern Guarded<std::optional<std::chrono::nanoseconds>> PRESS_TIME;
// Mode of the current (or last) dictation: "transcribe", "translate", ...
extern Guarded<std::string> CURRENT_MODE;
// The triggerMode last given to apply_hotkeys.
extern Guarded<std::string> TRIGGER_MODE;
// What is registered right now for each mode, so it can be unregistered later. The translate
// slot belongs to mode "translate", the transcribe slot to every other mode.
extern Guarded<std::optional<platform::Shortcut>> TRANSCRIBE_SHORTCUT_SLOT;
extern Guarded<std::optional<platform::Shortcut>> TRANSLATE_SHORTCUT_SLOT;
// Serialises the Escape syncs; held across the register or unregister call.
extern std::mutex ESC_SHORTCUT_LOCK;

}  // namespace vz
