#pragma once
// Start at login through an XDG autostart entry of the current user.
#include <expected>
#include <filesystem>
#include <string>

#include "platform/ports.h"

namespace vz::platform {

// $XDG_CONFIG_HOME (or ~/.config)/autostart/app.vozelle.desktop; empty when neither is known.
std::filesystem::path xdg_autostart_file();
// The running executable (/proc/self/exe); empty when it cannot be read.
std::filesystem::path running_executable();

// The Exec value that runs `exe` with no arguments: quoted and escaped so that a launcher
// following the Desktop Entry rules gets the path back unchanged. Fails for a path that is not
// UTF-8, which an entry cannot hold.
std::expected<std::string, std::string> desktop_exec_value(const std::filesystem::path& exe);

// Enabled while the entry exists and is not marked off by Hidden=true or by the
// X-GNOME-Autostart-enabled=false that desktop start-up tools write when the user turns it off.
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::filesystem::path entry_file, std::filesystem::path executable);
  std::expected<bool, std::string> is_enabled() override;
  // Writes a fresh entry (atomically, owner-only), replacing one the user turned off.
  std::expected<void, std::string> enable() override;
  // Removes the entry; fails when there is none.
  std::expected<void, std::string> disable() override;

 private:
  std::filesystem::path entry_;
  std::filesystem::path exe_;
};

}  // namespace vz::platform
