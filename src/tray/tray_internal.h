#pragma once
// What the tray's own files share.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/tray.h"

namespace vz {

inline constexpr std::string_view kTrayLogTarget = "vozelle_lib::tray";

TrayUpdateHooks tray_update_hooks();
TraySettingApplier tray_setting_applier();
// Runs fn at once on the main thread, else queues it there.
void on_main(App& app, std::function<void()> fn);
bool tray_present(App& app);
// "Vozelle · {status}"
std::string tray_status_tooltip(App& app);
// The handler of one built menu: its clicks reach on_tray_menu_event with its recent texts.
shell::MenuHandler forward_tray_menu_event(App& app, std::vector<std::string> recent_texts);

}  // namespace vz
