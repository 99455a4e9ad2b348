#pragma once
// The shortcut controller: the dictation shortcuts (modes "transcribe" and "translate"), the fixed
// paste-last shortcut and, only while a dictation runs, Escape; and the recording state machine
// they drive. It records no audio: it tells the settings page to start, stop or cancel through
// the events "start-recording", "stop-recording" and "cancel-recording", and moves the overlay and
// the tray icon into their recording states.
//
// Trigger modes: "toggle" (a press starts, the next press stops) and "hold" (the release stops).
// In hold mode a press shorter than kTapLimit followed by a second press within kTapWindow of its
// release latches hands-free recording, which the next press stops. Any other trigger mode text
// follows the hold rules for presses and ignores releases.
//
// Threads: the shortcut handlers run on the main thread; the tap timer and the Escape sync run on
// the task runtime. Stops and cancels claim the dictation with an exchange of RECORDING, so of two
// racing calls exactly one acts.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ports.h"

namespace vz {

struct App;

inline constexpr std::chrono::milliseconds kTapLimit{250};
inline constexpr std::chrono::milliseconds kTapWindow{350};
inline constexpr std::chrono::milliseconds kCancelledOverlayMs{700};
inline constexpr std::string_view kPasteLastShortcut = "CommandOrControl+Alt+V";

// Registration. The outcome of each mode shortcut goes to standard error (not the log):
// "[hotkey:{mode}] registered '{text}'", "... empty shortcut, not registering",
// "... failed to parse '{text}'", "... failed to register '{text}': {error}".
void apply_hotkeys(App& app, const std::string& hotkey, const std::string& translate_hotkey,
                   bool translate_enabled, const std::string& trigger_mode);
// Removes the mode's previous shortcut first, whatever follows.
void register_mode_shortcut(App& app, const std::string& accelerator, const std::string& mode);
void unregister_mode_shortcut(App& app, const std::string& mode);
// Never unregistered; a failure is a warning in the log.
void register_paste_last_shortcut(App& app);

// Shortcut handlers, called by the global-shortcut service on the main thread.
void on_mode_shortcut(App& app, const std::string& mode, platform::KeyState state);
void on_paste_last_shortcut(App& app, platform::KeyState state);
void on_esc_shortcut(App& app, platform::KeyState state);

// The state machine.
void on_hotkey_press(App& app, const std::string& mode);
void on_hotkey_release(App& app, const std::string& mode);
// Each acts at most once per dictation; while idle they do nothing.
void stop_recording(App& app);
void cancel_recording(App& app);
// What the tap timer does when it fires: stops the dictation unless the tap of `generation` was
// latched or made void meanwhile.
void tap_timer_task(App& app, std::uint64_t generation);
// Registers Escape while a dictation runs and escCancels is set, unregisters it otherwise. It
// re-reads both conditions when it runs, so a late sync never leaves Escape registered.
void sync_esc_shortcut(App& app);
// The main-thread step at the start of a dictation: overlay "listening", placed and shown.
void set_listening_overlay(App& app, const std::string& mode, const std::string& target);

// Queries.
std::string current_mode();
std::string trigger_mode();
struct PauseState {
  bool paused = false;
  std::uint64_t until_ms = 0;  // PAUSED_UNTIL_MS as read
};
PauseState is_paused(App& app);

}  // namespace vz
