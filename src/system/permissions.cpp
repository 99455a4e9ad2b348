/*
 * Derives the microphone status from the consent port's two recorded values and turns the whole
 * permission status into JSON for the pages. permissions_status asks the port for both scopes,
 * maps them through microphone_permission, and derives allGranted from the result; the other
 * fields keep their defaults.
 */
#include "system/permissions.h"

#include "core/app.h"

namespace vz {

std::string microphone_permission(const std::optional<std::string>& all_programs,
                                  const std::optional<std::string>& desktop_programs) {
  // "Deny" in either scope wins, and a desktop value alone never grants: (nullopt, "Allow") gives
  // "unknown", and an empty optional never equals "Deny".
  if (all_programs == "Deny" || desktop_programs == "Deny") return "denied";
  if (!all_programs) return "unknown";
  return "granted";
}

PermissionsStatus permissions_status(App& app) {
  using Scope = platform::MicrophoneConsent::Scope;
  std::optional<std::string> all, desktop;
  if (auto* consent = app.ports.microphone) {
    all = consent->value(Scope::AllPrograms);
    desktop = consent->value(Scope::DesktopPrograms);
  }
  PermissionsStatus s;
  s.microphone = microphone_permission(all, desktop);
  // Only "denied" clears allGranted; "unknown" still counts as granted.
  s.allGranted = s.microphone != "denied";
  return s;
}

void open_microphone_settings(App& app) {
  if (auto* consent = app.ports.microphone) consent->open_settings();
}

Json permissions_status_to_value(const PermissionsStatus& s) {
  auto optional_text = [](const std::optional<std::string>& v) {
    // Absent optional fields become JSON null rather than being left out, so all seven keys are
    // always present.
    return v ? Json(*v) : Json(nullptr);
  };
  Json j = Json::object();
  j["platform"] = s.platform;
  j["microphone"] = s.microphone;
  j["accessibility"] = s.accessibility;
  j["accessibilityRequired"] = s.accessibilityRequired;
  j["session"] = optional_text(s.session);
  j["missingPasteTool"] = optional_text(s.missingPasteTool);
  j["allGranted"] = s.allGranted;
  return j;
}

std::string serialize_permissions_status(const PermissionsStatus& s) {
  return permissions_status_to_value(s).dump();
}

}  // namespace vz
