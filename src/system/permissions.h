#pragma once
// What the pages and the tray learn about the program's permissions. Nothing is cached: every
// call asks the system anew.
#include <optional>
#include <string>

#include "shell/json.h"

namespace vz {

struct App;

// The platform name the pages select their platform-specific elements by.
inline constexpr const char* kPlatformName = "linux";

struct PermissionsStatus {
  std::string platform = kPlatformName;
  std::string microphone = "unknown";  // "granted", "denied" or "unknown"
  bool accessibility = true;           // pasting needs no permission here
  bool accessibilityRequired = false;
  std::optional<std::string> session;
  std::optional<std::string> missingPasteTool;
  bool allGranted = true;  // false only for a denied microphone
};

// "denied" when either word is exactly "Deny"; otherwise "unknown" when nothing is recorded for
// all programs; otherwise "granted".
std::string microphone_permission(const std::optional<std::string>& all_programs,
                                  const std::optional<std::string>& desktop_programs);

// Asks the consent port (both scopes, always); without a port nothing is recorded.
PermissionsStatus permissions_status(App& app);
// Opens the system's microphone privacy settings, when the system has them; never fails.
void open_microphone_settings(App& app);

Json permissions_status_to_value(const PermissionsStatus& s);  // seven keys, in field order
std::string serialize_permissions_status(const PermissionsStatus& s);

}  // namespace vz
