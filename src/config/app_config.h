#pragma once
// The settings record's defaults, JSON forms and store file.
#include <expected>
#include <string>

#include "core/settings_record.h"
#include "shell/json.h"

namespace vz {

struct App;

AppConfig default_config();
AppConfig load_config(App& app);  // ends the program with "Failed to open store"
std::expected<void, std::string> save_setting(App& app, const std::string& key, const Json& value);
inline AppConfig clone_app_config(const AppConfig& c) { return c; }
std::expected<Json, std::string> app_config_to_value(const AppConfig& c);
void serialize_app_config(const AppConfig& c, std::string& out);
std::string app_config_to_json(const AppConfig& c);
std::expected<AppConfig, std::string> read_app_config_map(const Json& object);
// Whether the next start, finding `value` stored under `key`, loads that field as `read` (the
// record the value was read into) holds it; otherwise the reader-style reason, such as
// "invalid value: string \"HOLD\", expected \"toggle\" or \"hold\"".
std::expected<void, std::string> check_loads_back(const std::string& key, const Json& value,
                                                  const AppConfig& read);
std::expected<Microphone, std::string> read_microphone_map(const Json& value);

}  // namespace vz
