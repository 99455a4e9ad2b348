/*
 * Reads and sets start at login through the app's autostart port; without that port, get reports
 * false and set fails.
 */
#include "system/auto_launch.h"

#include "core/app.h"
#include "config/app_config.h"

namespace vz {

bool get_auto_launch(App& app) {
  if (!app.ports.autostart) return false;
  auto enabled = app.ports.autostart->is_enabled();
  return enabled.value_or(false);
}

std::expected<void, std::string> set_auto_launch(App& app, bool enabled) {
  if (!app.ports.autostart) return std::unexpected(std::string("no start-at-login service"));
  auto changed = enabled ? app.ports.autostart->enable() : app.ports.autostart->disable();
  if (!changed) return std::unexpected(changed.error());
  // Reached only once the service has changed, so the stored choice never records a switch that
  // failed.
  return save_setting(app, "autoLaunch", Json(enabled));
}

}  // namespace vz
