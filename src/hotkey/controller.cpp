/*
 * Registers the dictation, paste-last and Escape global shortcuts and turns their presses and
 * releases into the recording state machine whose flags live in hotkey.h. A press while idle
 * records the press time and mode, posts the listening overlay to the main thread, emits
 * "start-recording" and sets the tray to listening. Stop and cancel each claim the dictation by
 * exchanging RECORDING, then emit their event and update the overlay and tray. A short hold-mode
 * press arms a tap timer on the runtime, tied to TAP_GENERATION, so a later latch or cancel voids
 * it. Escape is resynced on the runtime after a start with escCancels set and after every stop and
 * cancel.
 */
#include "hotkey/controller.h"

#include <cstdio>
#include <expected>
#include <utility>

#include "core/app.h"
#include "hotkey/hotkey.h"
#include "hotkey/shortcut_parser.h"
#include "paste/paste.h"
#include "shell/log.h"
#include "core/tray_requests.h"
#include "window/windows.h"

namespace vz {
namespace {

constexpr std::string_view kLogTarget = "vozelle_lib::hotkey";
constexpr std::string_view kTranslate = "translate";

using platform::KeyState;
using platform::Shortcut;

// Registration outcomes are for whoever started the program from a terminal, not for the log.
void to_stderr(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::string tag(std::string_view mode) {
  return "[hotkey:" + std::string(mode) + "] ";
}

Guarded<std::optional<Shortcut>>& slot_of(std::string_view mode) {
  // Every mode other than "translate" shares the transcribe slot.
  return mode == kTranslate ? TRANSLATE_SHORTCUT_SLOT : TRANSCRIBE_SHORTCUT_SLOT;
}

std::expected<void, std::string> register_with_service(App& app, const Shortcut& shortcut,
                                                       std::function<void(KeyState)> handler) {
  // Without a service, every registration fails with this message.
  if (!app.ports.shortcuts) return std::unexpected(std::string("no global-shortcut service"));
  return app.ports.shortcuts->register_shortcut(shortcut, std::move(handler));
}

void unregister_with_service(App& app, const Shortcut& shortcut) {
  if (app.ports.shortcuts) (void)app.ports.shortcuts->unregister_shortcut(shortcut);
}

const Shortcut& escape_shortcut() {
  // Modifier mask 0: Escape alone.
  static const Shortcut esc{0, "Escape"};
  return esc;
}

bool esc_cancels(App& app) {
  return app.state->config.with([](const AppConfig& c) { return c.escCancels; });
}

void spawn_esc_sync(App& app) {
  App* a = &app;
  // Runs on the runtime rather than inline. The sync itself serialises on ESC_SHORTCUT_LOCK.
  app.runtime->spawn([a] { sync_esc_shortcut(*a); });
}

std::uint64_t now_wall_ms(App& app) {
  const std::int64_t ms = app.clock->wall_ms();
  // A negative wall clock clamps to 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

void apply_hotkeys(App& app, const std::string& hotkey, const std::string& translate_hotkey,
                   bool translate_enabled, const std::string& trigger_mode) {
  // Stored before registration, so the handlers see the new mode from their first call.
  TRIGGER_MODE.replace(trigger_mode);
  register_mode_shortcut(app, hotkey, "transcribe");
  // The translate shortcut is dropped when it is empty or translation is disabled.
  if (!translate_hotkey.empty() && translate_enabled) {
    register_mode_shortcut(app, translate_hotkey, std::string(kTranslate));
  } else {
    unregister_mode_shortcut(app, std::string(kTranslate));
  }
}

void register_mode_shortcut(App& app, const std::string& accelerator, const std::string& mode) {
  // Because the old shortcut goes first, a failed parse or registration leaves the mode with no
  // shortcut at all.
  unregister_mode_shortcut(app, mode);
  if (accelerator.empty()) {
    to_stderr(tag(mode) + "empty shortcut, not registering");
    return;
  }
  const auto parsed = hotkey::parse_shortcut(accelerator).usable();
  if (!parsed) {
    to_stderr(tag(mode) + "failed to parse '" + accelerator + "'");
    return;
  }
  App* a = &app;
  // The handler holds a pointer to `app`, so the App must outlive the registration.
  auto done = register_with_service(
      app, *parsed, [a, mode](KeyState state) { on_mode_shortcut(*a, mode, state); });
  if (!done) {
    to_stderr(tag(mode) + "failed to register '" + accelerator + "': " + done.error());
    return;
  }
  // The slot is filled only after the service accepted the shortcut, so unregistering never
  // targets a shortcut that was refused.
  slot_of(mode).replace(*parsed);
  to_stderr(tag(mode) + "registered '" + accelerator + "'");
}

void unregister_mode_shortcut(App& app, const std::string& mode) {
  const auto previous =
      slot_of(mode).with([](std::optional<Shortcut>& slot) { return std::exchange(slot, {}); });
  if (previous) unregister_with_service(app, *previous);
}

void register_paste_last_shortcut(App& app) {
  const auto parsed = hotkey::parse_shortcut(kPasteLastShortcut).usable();
  App* a = &app;
  auto done = register_with_service(app, *parsed,
                                    [a](KeyState state) { on_paste_last_shortcut(*a, state); });
  if (!done) log::warn(kLogTarget, "[hotkey:paste-last] failed to register: " + done.error());
}

void on_mode_shortcut(App& app, const std::string& mode, KeyState state) {
  // While capturing or paused, both presses and releases are dropped.
  if (HOTKEY_CAPTURE_ACTIVE.load()) return;
  if (is_paused(app).paused) return;
  // Any state other than Pressed is handled as a release.
  if (state == KeyState::Pressed) {
    on_hotkey_press(app, mode);
  } else {
    on_hotkey_release(app, mode);
  }
}

void on_paste_last_shortcut(App& app, KeyState state) {
  if (state == KeyState::Pressed && !is_paused(app).paused) spawn_paste_last(app);
}

void on_esc_shortcut(App& app, KeyState state) {
  if (state == KeyState::Pressed) cancel_recording(app);
}

void on_hotkey_press(App& app, const std::string& mode) {
  if (RECORDING.load()) {
    // The other mode's shortcut never stops or latches a dictation.
    if (current_mode() != mode) return;
    if (trigger_mode() == "toggle") {
      stop_recording(app);
      return;
    }
    if (LOCKED.load()) {
      stop_recording(app);
      return;
    }
    // The tap timer claims the tap the same way, so a press racing it either latches or is
    // followed by the timer's stop, never both.
    if (!TAP_PENDING.exchange(false)) return;
    TAP_GENERATION.fetch_add(1);
    LOCKED.store(true);
    set_overlay_state(app, "listening", Json{{"mode", mode}, {"locked", true}});
    return;
  }

  // Clears any latch or tap left over from an earlier dictation.
  PRESS_TIME.replace(app.clock->monotonic());
  RECORDING.store(true);
  LOCKED.store(false);
  TAP_PENDING.store(false);
  CURRENT_MODE.replace(mode);
  // Reads both settings in one locked read.
  const auto [esc, target] = app.state->config.with([](const AppConfig& c) {
    return std::pair{c.escCancels, c.targetLanguage};
  });
  App* a = &app;
  // Overlay work is posted to the main thread.
  app.runtime->post_to_main([a, mode, target] { set_listening_overlay(*a, mode, target); });
  app.events->emit_all("start-recording", Json{{"mode", mode}});
  if (esc) spawn_esc_sync(app);
  set_tray_state(app, 1);
}

void on_hotkey_release(App& app, const std::string& mode) {
  // Only hold mode reacts to releases, and a latched dictation ignores them.
  if (!RECORDING.load() || trigger_mode() != "hold" || current_mode() != mode || LOCKED.load())
    return;
  const auto pressed_at = PRESS_TIME.copy();
  // With no recorded press time, the release stops at once.
  if (!pressed_at) {
    stop_recording(app);
    return;
  }
  // A hold shorter than 250 ms counts as a tap: a 100 ms hold arms the timer, while a 300 ms hold
  // stops the dictation.
  if (app.clock->monotonic() - *pressed_at < kTapLimit) {
    TAP_PENDING.store(true);
    // The value after the increment identifies this timer. Any later bump makes it void.
    const std::uint64_t generation = TAP_GENERATION.fetch_add(1) + 1;
    App* a = &app;
    app.runtime->after(kTapWindow, [a, generation] { tap_timer_task(*a, generation); });
    return;
  }
  stop_recording(app);
}

void tap_timer_task(App& app, std::uint64_t generation) {
  // Fires only if no bump came meanwhile and the tap is still pending. The exchange lets either
  // this timer or a latching press take the tap, never both.
  if (TAP_GENERATION.load() == generation && TAP_PENDING.exchange(false)) stop_recording(app);
}

void stop_recording(App& app) {
  if (!RECORDING.exchange(false)) return;
  LOCKED.store(false);
  TAP_PENDING.store(false);
  const std::string mode = current_mode();
  // The sync sees RECORDING false and unregisters Escape.
  spawn_esc_sync(app);
  set_overlay_state(app, "transcribing", Json{{"mode", mode}});
  set_tray_state(app, 2);
  app.events->emit_all("stop-recording", Json{{"mode", mode}});
}

void cancel_recording(App& app) {
  if (!RECORDING.exchange(false)) return;
  LOCKED.store(false);
  TAP_PENDING.store(false);
  // Bumping the generation voids any armed tap timer. Stop only clears TAP_PENDING, which makes
  // the timer's exchange fail instead.
  TAP_GENERATION.fetch_add(1);
  spawn_esc_sync(app);
  app.events->emit_all("cancel-recording", Json::object());
  // The cancelled overlay stays up for 700 ms.
  show_overlay(app, "cancelled", Json::object(), kCancelledOverlayMs.count());
  set_tray_state(app, 0);
}

void sync_esc_shortcut(App& app) {
  // The lock is held across the register call, so two racing syncs cannot both register Escape.
  std::lock_guard lock(ESC_SHORTCUT_LOCK);
  const bool wanted = esc_cancels(app) && RECORDING.load();
  if (wanted && !ESC_REGISTERED.load()) {
    App* a = &app;
    auto done = register_with_service(app, escape_shortcut(),
                                      [a](KeyState state) { on_esc_shortcut(*a, state); });
    if (done) {
      ESC_REGISTERED.store(true);
    } else {
      log::warn(kLogTarget, "[hotkey:esc] failed to register: " + done.error());
    }
  } else if (!wanted && ESC_REGISTERED.load()) {
    unregister_with_service(app, escape_shortcut());
    ESC_REGISTERED.store(false);
  }
}

void set_listening_overlay(App& app, const std::string& mode, const std::string& target) {
  set_overlay_state(app, "listening", Json{{"mode", mode}, {"target", target}});
  position_overlay(app);
}

std::string current_mode() {
  return CURRENT_MODE.copy();
}
std::string trigger_mode() {
  return TRIGGER_MODE.copy();
}

PauseState is_paused(App& app) {
  const std::uint64_t until = PAUSED_UNTIL_MS.load();
  // Paused only while now is strictly before `until`. An `until` of 0 never pauses.
  return {now_wall_ms(app) < until, until};
}

}  // namespace vz
