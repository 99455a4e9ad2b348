/*
 * Defines the shortcut controller state declared in hotkey.h and its start values: idle, nothing
 * latched, no tap pending, no pause, mode "transcribe", trigger mode "toggle", and no shortcut
 * registered.
 */
#include "hotkey/hotkey.h"

namespace vz {

std::atomic<bool> RECORDING{false};
std::atomic<bool> LOCKED{false};
std::atomic<bool> TAP_PENDING{false};
std::atomic<std::uint64_t> TAP_GENERATION{0};
std::atomic<bool> ESC_REGISTERED{false};
std::atomic<bool> HOTKEY_CAPTURE_ACTIVE{false};
std::atomic<std::uint64_t> PAUSED_UNTIL_MS{0};

Guarded<std::optional<std::chrono::nanoseconds>> PRESS_TIME;
Guarded<std::string> CURRENT_MODE{std::string("transcribe")};
Guarded<std::string> TRIGGER_MODE{std::string("toggle")};
Guarded<std::optional<platform::Shortcut>> TRANSCRIBE_SHORTCUT_SLOT;
Guarded<std::optional<platform::Shortcut>> TRANSLATE_SHORTCUT_SLOT;
std::mutex ESC_SHORTCUT_LOCK;

}  // namespace vz
