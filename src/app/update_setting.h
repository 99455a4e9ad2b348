#pragma once
// The one path of every settings change while the program runs (the page's set_setting and the
// tray's setting choices): check the value, merge it into AppConfig, store that single key, run
// the key's side effects, rebuild the tray menu and send "config-changed" with the whole record.
#include <expected>
#include <string>

#include "config/app_config.h"
#include "shell/json.h"

namespace vz {

struct App;

// Returns the new record, or the error text:
//   "atalho inválido: {text}"              a non-empty shortcut text that names no key
//   "unknown setting: {key}"               key is none of AppConfig's fields (case-sensitive)
//   "invalid value for {key}: {message}"   value has the wrong JSON type for the field, or is one
//                                          the next start would not load as sent ("HOLD" for
//                                          triggerMode, an empty overlayPosition)
//   the store's own error text             settings.json could not be saved
// The value is stored exactly as sent. A refused change leaves memory and the store as they were;
// nothing else happens then. Changes are applied one at a time from the merge to the save; the
// side effects run after that, with no lock of this path held.
std::expected<AppConfig, std::string> update_setting(App& app, const std::string& key, Json value);

// Warms the recognition server for the model `name` of the settings (at start-up and after a
// change). A name that is not a plain file name never becomes a path: it is logged, and nothing
// starts.
void preload_model(App& app, const std::string& name);

}  // namespace vz
