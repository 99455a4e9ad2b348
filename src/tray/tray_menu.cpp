// The tray menu: built whole from the current state, and what each of its items does.
#include <array>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <limits>
#include <system_error>

#include "history/history.h"
#include "hotkey/controller.h"
#include "hotkey/hotkey.h"
#include "models/models.h"
#include "paste/paste.h"
#include "shell/log.h"
#include "system/permissions.h"
#include "tray/tray.h"
#include "tray/tray_internal.h"
#include "window/windows.h"

namespace vz {

// The microphones the menu lists; set_tray_microphones replaces the list whole, and each build
// copies it rather than reading it in place.
Guarded<std::vector<Microphone>> TRAY_MICROPHONES;

namespace {

using Item = shell::MenuItem;
using Kind = shell::MenuItem::Kind;

// One hour in milliseconds, matching the "por 1 hora" label; it is both the span added to the wall
// clock for the deadline and the delay of the timer that ends the pause.
constexpr std::uint64_t kPauseMs = 3'600'000;
// How many history texts the recent submenu shows and its click handler keeps.
constexpr std::size_t kRecentCount = 5;
// As a label length it means no truncation; from decimal_index it stands for a number too large to
// be any index, so copy_recent's range check rejects it.
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// The codes are what the lang: item ids carry and what targetLanguage is compared with; the names
// are the item labels and the submenu title.
constexpr std::array<Language, 10> kLanguages = {{
    {"en", "Inglês"},
    {"pt", "Português"},
    {"es", "Espanhol"},
    {"fr", "Francês"},
    {"de", "Alemão"},
    {"it", "Italiano"},
    {"ja", "Japonês"},
    {"ko", "Coreano"},
    {"zh", "Chinês"},
    {"ru", "Russo"},
}};

Item item(std::string id, std::string label, bool enabled = true, std::string accelerator = {}) {
  Item i;
  i.id = std::move(id);
  i.label = std::move(label);
  i.enabled = enabled;
  i.accelerator = std::move(accelerator);
  return i;
}

Item check(std::string id, std::string label, bool checked) {
  Item i = item(std::move(id), std::move(label));
  i.kind = Kind::Check;
  i.checked = checked;
  return i;
}

// enabled applies to the submenu entry itself; language_submenu uses it to grey out the whole
// list.
Item submenu(std::string id, std::string label, std::vector<Item> items, bool enabled = true) {
  Item i = item(std::move(id), std::move(label), enabled);
  i.kind = Kind::Submenu;
  i.items = std::move(items);
  return i;
}

Item separator() {
  Item i;
  i.kind = Kind::Separator;
  return i;
}

// Items are numbered by position, so "recent:2" copies texts[2] of the same list the click handler
// holds; an empty history gives one disabled placeholder instead of an empty submenu.
Item recent_submenu(const std::vector<std::string>& texts) {
  std::vector<Item> items;
  for (std::size_t i = 0; i < texts.size(); ++i)
    items.push_back(item("recent:" + std::to_string(i), outside_label(texts[i], 60)));
  if (items.empty()) items.push_back(item("recent_none", "Nenhuma ainda", false));
  return submenu("recent", "Últimas transcrições", std::move(items));
}

Item language_submenu(const AppConfig& c) {
  // An unknown or empty code checks no item and falls back to "Inglês" in the title only; while
  // translation is off the submenu is disabled, whatever the code.
  const auto chosen = find_language_by_code(c.targetLanguage);
  std::vector<Item> items;
  for (const auto& l : kLanguages)
    items.push_back(
        check("lang:" + std::string(l.code), std::string(l.name), l.code == c.targetLanguage));
  return submenu("lang", "Traduzir para: " + std::string(chosen ? chosen->name : "Inglês"),
                 std::move(items), c.translateEnabled);
}

Item microphone_submenu(const AppConfig& c, const std::vector<Microphone>& microphones) {
  // A missing selection and an empty one both mean the system default: its item id is "mic:" with
  // nothing after, so choosing it applies an empty selectedMicrophone.
  const std::string selected = c.selectedMicrophone.value_or("");
  const auto current = find_microphone_by_id(microphones, selected);
  std::vector<Item> items;
  items.push_back(check("mic:", system_default_microphone_label(), selected.empty()));
  for (const auto& m : microphones)
    items.push_back(check("mic:" + m.deviceId, outside_label(m.label, 48),
                          c.selectedMicrophone && m.deviceId == *c.selectedMicrophone));
  // A selected id that is not among the listed devices shows the default label in the title, while
  // no item at all is checked.
  const std::string title = current ? current->label : system_default_microphone_label();
  return submenu("mic", "Microfone: " + outside_label(title, 32), std::move(items));
}

Item model_submenu(App& app, const AppConfig& c) {
  std::vector<Item> items;
  for (const auto name : MODEL_NAMES) {
    std::error_code ec;
    // Only models whose file exists are offered; the error_code overload keeps a missing or
    // unreadable path from throwing, and such a model is left out. The title names c.model even
    // when its file is gone, and the submenu may then be empty.
    const auto st = std::filesystem::status(model_file_path(app, name), ec);
    if (ec || !std::filesystem::exists(st)) continue;
    items.push_back(check("model:" + std::string(name), std::string(name), name == c.model));
  }
  return submenu("model", "Modelo: " + outside_label(c.model, kNoLimit), std::move(items));
}

// The wall clock clamped at zero, for comparison with the unsigned pause deadline.
std::uint64_t wall_now_ms(App& app) {
  const std::int64_t now = app.clock->wall_ms();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// Parses the index after "recent:": "3" gives 3, "" and "3a" give nothing, and
// "99999999999999999999" gives kNoLimit.
std::optional<std::size_t> decimal_index(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits only; a number too large for an index is out of range like any other.
  if (end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  if (ec == std::errc::result_out_of_range) return kNoLimit;
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// The deadline is stored before the rebuild is asked for, so the rebuilt menu can see the pause.
// The timer carries this deadline so pause_timer_task can tell whether this pause is still the
// current one. A negative wall clock counts as zero.
void start_pause(App& app) {
  const std::int64_t now = app.clock->wall_ms();
  const std::uint64_t deadline = now < 0 ? kPauseMs : static_cast<std::uint64_t>(now) + kPauseMs;
  PAUSED_UNTIL_MS.store(deadline);
  rebuild_tray_menu(app);
  app.runtime->after(std::chrono::milliseconds(kPauseMs),
                     [&app, deadline] { pause_timer_task(app, deadline); });
}

// An index that fails to parse or lies past the list is ignored; a clipboard failure is dropped.
void copy_recent(App& app, std::string_view rest, const std::vector<std::string>& texts) {
  const auto i = decimal_index(rest);
  if (!i || *i >= texts.size()) return;
  (void)app.clipboard->write_text(texts[*i]);
}

// A rebuild while listening keeps the running clock rather than show "Pronto" for up to a second.
std::string current_tooltip(App& app) {
  // Elapsed seconds on the monotonic clock: 65 000 ms since the start gives "1:05".
  if (const auto since = LISTENING_SINCE.copy())
    return "Vozelle · Ouvindo " + listening_clock((app.clock->monotonic_ms() - *since) / 1000);
  return tray_status_tooltip(app);
}

}  // namespace

std::optional<Language> find_language_by_code(std::string_view code) {
  for (const auto& l : kLanguages)
    if (l.code == code) return l;
  return std::nullopt;
}

// The first match wins, so a later device with a duplicate id is never returned.
std::optional<Microphone> find_microphone_by_id(const std::vector<Microphone>& microphones,
                                                std::string_view device_id) {
  for (const auto& m : microphones)
    if (m.deviceId == device_id) return m;
  return std::nullopt;
}

std::string system_default_microphone_label() {
  return "Padrão do sistema";
}

// Builds every item from one snapshot of the config, so a single menu never mixes two config
// states. The attention flag is stored as a side effect of each build, before any item is made.
std::expected<TrayMenu, std::string> build_tray_menu(App& app) {
  const AppConfig c = app.state->config.copy();
  const bool attention = permissions_status(app).microphone == "denied";
  TRAY_ATTENTION.store(attention);

  TrayMenu menu;
  // The recent texts travel with the menu, so the handler installed with it copies exactly what
  // its labels show, even if the history changes before a click.
  menu.recent_texts = recent_history_texts(app.state->history, kRecentCount);
  auto& items = menu.items;
  items.push_back(item("status", outside_label(tray_status_text(app), kNoLimit), false));
  items.push_back(separator());
  // Disabled while the history holds no text.
  items.push_back(item("paste_last", "Colar a última transcrição",
                       last_history_text(app.state->history).has_value(),
                       std::string(kPasteLastShortcut)));
  items.push_back(recent_submenu(menu.recent_texts));
  items.push_back(separator());
  items.push_back(check("refine", "Refinar com IA", c.refinementEnabled));
  items.push_back(language_submenu(c));
  items.push_back(microphone_submenu(c, TRAY_MICROPHONES.copy()));
  items.push_back(model_submenu(app, c));
  items.push_back(separator());
  // Exactly one of pause or resume appears, chosen from is_paused at build time.
  const PauseState pause = is_paused(app);
  if (pause.paused) {
    items.push_back(
        item("resume", "Retomar atalhos (pausado até " + format_clock(pause.until_ms) + ")"));
  } else {
    items.push_back(item("pause", "Pausar atalhos por 1 hora"));
  }
  if (attention) items.push_back(item("permissions", "Microfone bloqueado · Liberar…"));
  const auto hooks = tray_update_hooks();
  // Both the hook and its result may be absent; the restart item appears only when a pending
  // version is reported.
  if (hooks.pending_update_version) {
    if (const auto version = hooks.pending_update_version())
      items.push_back(item("update_restart",
                           "Reiniciar e atualizar para " + outside_label(*version, kNoLimit)));
  }
  items.push_back(separator());
  items.push_back(item("settings", "Configurações…", true, "CmdOrCtrl+,"));
  items.push_back(item("check_updates", "Verificar atualizações"));
  items.push_back(item("about", "Sobre o Vozelle"));
  items.push_back(separator());
  items.push_back(item("quit", "Sair", true, "CmdOrCtrl+Q"));
  return menu;
}

// The handler owns the moved texts for as long as it lives; app is captured by reference and must
// outlive the menu.
shell::MenuHandler forward_tray_menu_event(App& app, std::vector<std::string> recent_texts) {
  return [&app, texts = std::move(recent_texts)](const std::string& id) {
    on_tray_menu_event(app, id, texts);
  };
}

// rebuild_tray_menu posts this to the main thread. A failed build leaves the previous menu in
// place, but the icon and tooltip are refreshed either way.
void rebuild_tray_menu_now(App& app) {
  if (!tray_present(app)) return;
  if (auto menu = build_tray_menu(app)) {
    (void)app.tray->set_menu(kTrayId, std::move(menu->items),
                             forward_tray_menu_event(app, std::move(menu->recent_texts)));
  } else {
    log::warn(kTrayLogTarget, "[tray] menu rebuild failed: " + menu.error());
  }
  refresh_tray_icon(app);
  (void)app.tray->set_tooltip(kTrayId, current_tooltip(app));
}

void set_tray_microphones(App& app, std::vector<Microphone> microphones) {
  // Replaced before the rebuild is posted, so the rebuild sees the new list.
  TRAY_MICROPHONES.replace(std::move(microphones));
  rebuild_tray_menu(app);
}

void apply_tray_setting(App& app, const std::string& key, Json value) {
  // Without an installed applier the click is dropped and no rebuild follows.
  const auto apply = tray_setting_applier();
  if (!apply) return;
  if (auto updated = apply(app, key, std::move(value)); !updated) {
    log::warn(kTrayLogTarget, "[tray] " + key + ": " + updated.error());
    // The clicked check item has toggled itself on screen; the rebuild puts back the truth.
    rebuild_tray_menu(app);
  }
}

// Runs when the pause timer fires, possibly several times for one pause; only a run at or after
// the current deadline rebuilds the menu.
void pause_timer_task(App& app, std::uint64_t deadline) {
  // A resume or a new pause has changed the deadline; what changed it looks after the menu.
  if (PAUSED_UNTIL_MS.load() != deadline) return;
  const std::uint64_t now = wall_now_ms(app);
  if (now < deadline) {
    // Woken early (the wall clock was set back): the pause still runs, so wait for its end.
    app.runtime->after(std::chrono::milliseconds(deadline - now),
                       [&app, deadline] { pause_timer_task(app, deadline); });
    return;
  }
  rebuild_tray_menu(app);
}

// Dispatches on the item id: exact ids first, then prefixed ids whose remainder is an index or a
// value; an id matching nothing is ignored. The prefix lengths are fixed, e.g. "lang:pt".substr(5)
// gives "pt".
void on_tray_menu_event(App& app, const std::string& id,
                        const std::vector<std::string>& recent_texts) {
  const auto hooks = tray_update_hooks();
  if (id == "quit") {
    if (app.loop) app.loop->quit(0);
  } else if (id == "about") {
    if (hooks.show_about_dialog) hooks.show_about_dialog();
  } else if (id == "pause") {
    start_pause(app);
  } else if (id == "resume") {
    PAUSED_UNTIL_MS.store(0);
    rebuild_tray_menu(app);
  } else if (id == "refine") {
    // Reads the stored value and applies its negation, rather than relying on the check item's own
    // toggled state.
    const bool enabled =
        app.state->config.with([](const AppConfig& c) { return c.refinementEnabled; });
    apply_tray_setting(app, "refinementEnabled", !enabled);
  } else if (id == "settings") {
    show_main_window(app, std::nullopt);
  } else if (id == "paste_last") {
    spawn_paste_last(app);
  } else if (id == "permissions") {
    // The system settings open only while access is denied; the window's permissions page opens in
    // every case.
    if (permissions_status(app).microphone == "denied") open_microphone_settings(app);
    show_main_window(app, std::string("permissoes"));
  } else if (id == "check_updates") {
    if (hooks.spawn_manual_update_check) hooks.spawn_manual_update_check();
  } else if (id == "update_restart") {
    // A missing hook drops the click silently; a failed install is only logged.
    if (!hooks.install_pending_update) return;
    if (auto done = hooks.install_pending_update(true); !done)
      log::error(kTrayLogTarget, "[updates] install failed: " + done.error());
  } else if (id.starts_with("recent:")) {
    copy_recent(app, std::string_view(id).substr(7), recent_texts);
  } else if (id.starts_with("lang:")) {
    apply_tray_setting(app, "targetLanguage", id.substr(5));
  } else if (id.starts_with("mic:")) {
    apply_tray_setting(app, "selectedMicrophone", id.substr(4));
  } else if (id.starts_with("model:")) {
    apply_tray_setting(app, "model", id.substr(6));
  }
}

}  // namespace vz
