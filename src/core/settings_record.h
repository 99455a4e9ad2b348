#pragma once
// The settings record, which every component reads through AppState; its rules are in config/.
#include <cstdint>
#include <optional>
#include <string>

namespace vz {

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

}  // namespace vz
