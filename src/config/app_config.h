#pragma once
// The settings record and its store file.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "shell/json.h"

namespace vz {

struct App;

// Field order is the declaration order of every JSON form.
struct AppConfig {
  std::string hotkey;
  std::string triggerMode;
  std::string language;
  std::string prompt;
  bool autoPaste = true;
  std::string model;
  std::optional<std::string> audioDevice;
  std::optional<std::string> selectedMicrophone;
  bool autoLaunch = false;
  std::string translateHotkey;
  bool translateEnabled = true;
  std::string targetLanguage;
  std::string openrouterModel;
  std::string openrouterApiKey;
  bool refinementEnabled = false;
  std::string refinementGlossary;
  std::string overlayPosition;
  std::string refinementLevel;
  bool escCancels = true;
  bool sounds = false;
  bool muteWhileDictating = false;
  std::uint32_t historyDays = 7;
  bool overlayShowText = true;
  bool overlayShowTimer = true;
  bool keepModelLoaded = true;
  bool voiceDetection = true;
  bool onboarded = false;

  bool operator==(const AppConfig&) const = default;
};

struct Microphone {
  std::string deviceId;
  std::string label;
  bool operator==(const Microphone&) const = default;
};

AppConfig default_config();
AppConfig load_config(App& app);  // ends the program with "Failed to open store"
std::expected<void, std::string> save_setting(App& app, const std::string& key, const Json& value);
inline AppConfig clone_app_config(const AppConfig& c) { return c; }
std::expected<Json, std::string> app_config_to_value(const AppConfig& c);
void serialize_app_config(const AppConfig& c, std::string& out);
std::string app_config_to_json(const AppConfig& c);
std::expected<AppConfig, std::string> read_app_config_map(const Json& object);
std::expected<Microphone, std::string> read_microphone_map(const Json& value);

}  // namespace vz
