#include "app/update_setting.h"

#include <mutex>
#include <optional>

#include "app/server_hooks.h"
#include "app/setup.h"
#include "core/app.h"
#include "hotkey/shortcut_parser.h"
#include "models/models.h"
#include "shell/log.h"
#include "transcription/server.h"
#include "tray/tray.h"

namespace vz {
namespace {

constexpr std::string_view kLogTarget = "vozelle_lib::config";
constexpr const char* kSettingsStore = "settings.json";

// Two changes must not interleave between their merge and their save: otherwise a failed save
// could undo a change that came after it, and memory and settings.json could end up holding
// different winners. Taken on task threads and on the main thread (tray choices), so nothing that
// waits for the main thread may run while it is held.
std::mutex& change_path_lock() {
  static std::mutex m;
  return m;
}

std::optional<std::shared_ptr<shell::Store>> settings_store(App& app) {
  if (!app.stores) return std::nullopt;
  auto opened = app.stores->open(kSettingsStore);
  if (!opened) return std::nullopt;
  return *opened;
}

void run_side_effects(App& app, const std::string& key, const AppConfig& next) {
  if (key == "model") {
    if (next.keepModelLoaded) preload_model(app, next.model);
  } else if (key == "keepModelLoaded") {
    if (next.keepModelLoaded) {
      preload_model(app, next.model);
    } else {
      stop_server(app);
    }
  } else if (key == "hotkey" || key == "triggerMode" || key == "translateHotkey" ||
             key == "translateEnabled") {
    reregister_hotkeys(app);
  } else if (key == "historyDays") {
    on_history_days_changed(app, next.historyDays);
  }
}

// Steps under the settings lock: merge through the JSON form, read back, replace.
std::expected<AppConfig, std::string> merge(AppConfig& current, const std::string& key,
                                            const Json& value) {
  auto object = app_config_to_value(current);
  if (!object) return std::unexpected(object.error());
  if (!object->is_object()) return std::unexpected(std::string("config is not an object"));
  const auto member = object->find(key);
  if (member == object->end()) return std::unexpected("unknown setting: " + key);
  *member = value;
  auto next = read_app_config_map(*object);
  if (!next) return std::unexpected("invalid value for " + key + ": " + next.error());
  // A value the next start would load differently is refused now, so that memory, the file and
  // the next start agree.
  if (auto kept = check_loads_back(key, value, *next); !kept)
    return std::unexpected("invalid value for " + key + ": " + kept.error());
  current = *next;
  return next;
}

}  // namespace

void preload_model(App& app, const std::string& model) {
  // The name comes from a page or from settings.json: only a plain file name may become a path
  // in the models folder.
  if (!is_plain_model_name(model)) {
    log::warn(kLogTarget, "not preloading model with unusable name: " + model);
    return;
  }
  spawn_server_preload(app, model_file_path(app, model));
}

std::expected<AppConfig, std::string> update_setting(App& app, const std::string& key, Json value) {
  if ((key == "hotkey" || key == "translateHotkey") && value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (!text.empty() && !hotkey::parse_shortcut(text).key)
      return std::unexpected("atalho inválido: " + text);
  }

  AppConfig next;
  {
    std::lock_guard change(change_path_lock());
    AppConfig previous;
    auto merged = app.state->config.with([&](AppConfig& current) {
      previous = current;
      return merge(current, key, value);
    });
    if (!merged) return std::unexpected(merged.error());
    next = std::move(*merged);

    // What the open store held, so a failed save can leave it as it was: otherwise the refused
    // value would reach the file with the next save of any other key.
    const auto store = settings_store(app);
    const std::optional<Json> stored_before = store ? (*store)->get(key) : std::nullopt;

    auto saved = save_setting(app, key, value);
    if (!saved) {
      // Memory goes back too, so memory, the file and the page (which reloads get_config after a
      // refused change) agree.
      app.state->config.replace(previous);
      if (store) {
        if (stored_before) {
          (*store)->set(key, *stored_before);
        } else {
          (*store)->erase(key);
        }
      }
      return std::unexpected(saved.error());
    }
  }

  run_side_effects(app, key, next);
  rebuild_tray_menu(app);
  if (auto payload = app_config_to_value(next)) app.events->emit_all("config-changed", *payload);
  return next;
}

}  // namespace vz
