#pragma once
// The tray icon "main": its image follows the dictation (idle, listening, processing, attention,
// paused), its tooltip says the same in words, a left click opens the settings window and the
// right button opens the quick menu. The menu is rebuilt whole from the current state on every
// change; nothing of it is edited in place.
//
// Threads: set_tray_state, rebuild_tray_menu, set_tray_microphones and refresh_tray_icon may be
// called from any thread; what reaches the tray itself runs on the main thread, so the last
// change made is the one shown. setup_tray and the event handlers run on the main thread.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "core/app.h"
#include "core/tray_requests.h"
#include "shell/tray.h"

namespace vz {

inline constexpr std::string_view kTrayId = "main";

// 0 idle, 1 listening, 2 processing.
extern Guarded<std::uint8_t> TRAY_STATE;
// The menu carries the permissions item; written only by build_tray_menu.
extern std::atomic<bool> TRAY_ATTENTION;
// Monotonic ms at which the current listening period began; none outside one.
extern Guarded<std::optional<std::int64_t>> LISTENING_SINCE;
// The settings page's input devices, as it last reported them.
extern Guarded<std::vector<Microphone>> TRAY_MICROPHONES;

// What the menu needs of the updater, which sits above the tray. Filled once at start-up; an
// empty member means nothing is pending and its item does nothing.
struct TrayUpdateHooks {
  std::function<std::optional<std::string>()> pending_update_version;
  std::function<std::expected<void, std::string>(bool restart)> install_pending_update;
  std::function<void()> spawn_manual_update_check;
  std::function<void()> show_about_dialog;  // called on the main thread
};
void set_tray_update_hooks(TrayUpdateHooks hooks);

// The menu's quick settings go through the program's settings change path, which sits above the
// tray; the program hands it over at start-up. Without it a quick setting changes nothing.
using TraySettingApplier =
    std::function<std::expected<AppConfig, std::string>(App& app, const std::string& key, Json value)>;
void set_tray_setting_applier(TraySettingApplier apply);

// --- icon, status and tooltip ---

// Creates the icon with the idle image, the menu and the status tooltip. An error (an image that
// cannot be decoded, an icon that cannot be made) is fatal to the caller.
std::expected<void, std::string> setup_tray(App& app);
void refresh_tray_icon(App& app);
std::string tray_status_text(App& app);
bool tray_icon_uses_white_glyph(App& app);
// One tick of the listening tooltip; it schedules the next one while `since` is still current.
void listening_timer_task(App& app, std::int64_t since);
void on_tray_icon_event(App& app, const shell::TrayIconEvent& event);

enum class TrayImage { Idle, Listening, Processing, Attention, Paused };
// First match wins: paused, listening, processing (any state but 0 and 1), attention, idle.
TrayImage choose_tray_image(bool paused, std::uint8_t state, bool attention);
// The embedded PNG file of an image in its black or white variant.
std::string_view tray_image_png(TrayImage image, bool white);

// Local time "HH:MM" of wall-clock ms; empty when the instant cannot be represented.
std::string format_clock(std::uint64_t ms);
// Display labels of accelerator tokens ("commandorcontrol" -> "Ctrl", "space" -> "Espaço").
std::vector<std::string> hotkey_display_parts(const std::vector<std::string>& tokens);
// "Ctrl+Shift+Space" -> "Shift+Ctrl+Espaço" (display order), "" -> "sem atalho".
std::string hotkey_display(std::string_view hotkey);
// "Pausado até HH:MM" when `paused_until` is set, else "Pronto · {toque|segure} {atalho} para
// ditar".
std::string status_text(std::optional<std::uint64_t> paused_until, const std::string& hotkey,
                        const std::string& trigger_mode);
// "m:ss" of a count of seconds.
std::string listening_clock(std::int64_t seconds);

// --- menu ---

// A built menu and the full texts its "recent:{i}" items stand for.
struct TrayMenu {
  shell::Menu items;
  std::vector<std::string> recent_texts;
};
std::expected<TrayMenu, std::string> build_tray_menu(App& app);
// Posts rebuild_tray_menu_now to the main thread.
void rebuild_tray_menu(App& app);
void rebuild_tray_menu_now(App& app);
// `recent_texts` are those of the menu the click came from.
void on_tray_menu_event(App& app, const std::string& id,
                        const std::vector<std::string>& recent_texts);
void set_tray_microphones(App& app, std::vector<Microphone> microphones);
void apply_tray_setting(App& app, const std::string& key, Json value);
// Runs when the pause that ends at `deadline` should be over: rebuilds the menu then, or waits
// again when it woke early; a pause resumed or replaced meanwhile is left alone.
void pause_timer_task(App& app, std::uint64_t deadline);

struct Language {
  std::string_view code;
  std::string_view name;
};
std::optional<Language> find_language_by_code(std::string_view code);
std::optional<Microphone> find_microphone_by_id(const std::vector<Microphone>& microphones,
                                                std::string_view device_id);
std::string system_default_microphone_label();
// At most n characters: a longer text keeps n - 1, trailing white space removed, then "…".
std::string truncate_label(std::string_view text, std::size_t n);
// A label made from outside text: tabs and line breaks become blanks, then truncate_label.
std::string outside_label(std::string_view text, std::size_t n);

}  // namespace vz
