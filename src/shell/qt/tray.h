#pragma once
// Inside the Qt shell: tray icons through QSystemTrayIcon, which speaks StatusNotifierItem with
// its DBusMenu where the desktop runs a watcher, and the XEmbed tray protocol otherwise.
#include <map>
#include <memory>
#include <string>

#include "shell/runtime.h"
#include "shell/tray.h"

class QMenu;
class QSystemTrayIcon;

namespace vz::shell::detail {

class QtTray final : public Tray {
 public:
  explicit QtTray(Runtime& runtime) : runtime_(runtime) {}
  ~QtTray() override;
  std::expected<void, std::string> create(TrayIconSpec spec) override;
  bool exists(std::string_view id) override;
  bool host_present() override;
  std::expected<void, std::string> set_icon(std::string_view id, std::string_view png) override;
  std::expected<void, std::string> set_menu(std::string_view id, Menu menu,
                                            MenuHandler on_menu) override;
  std::expected<void, std::string> set_tooltip(std::string_view id,
                                               const std::string& tooltip) override;

 private:
  struct Icon {
    QSystemTrayIcon* icon = nullptr;
    QMenu* menu = nullptr;
    std::string png;
  };
  // Runs fn(icon) on the main thread; an error when no icon has that id.
  template <class F>
  std::expected<void, std::string> with_icon(std::string_view id, F&& fn);

  // Main thread only.
  std::map<std::string, Icon, std::less<>> icons_;
  // Menu labels travel over D-Bus, where '_' marks the access key instead of '&'.
  bool dbus_menus_ = false;
  Runtime& runtime_;
};

// How a label must be written for Qt so that it shows exactly as `label`: in a QMenu ('&' marks
// the access key) or in a DBusMenu (Qt turns the first '&' into '_', which marks it there).
std::string literal_menu_text(const std::string& label, bool dbus_menu);
// "CommandOrControl+Alt+V" -> "Ctrl+Alt+V", the form QKeySequence reads.
std::string accelerator_key_text(const std::string& accelerator);

}  // namespace vz::shell::detail
