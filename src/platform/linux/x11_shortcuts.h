#pragma once
// System-wide shortcuts on X11: passive key grabs on the root window through a connection of our
// own, read by an event thread; handlers run on the main thread through `post_to_main`.
//
// Each shortcut is grabbed four times, with and without NumLock and CapsLock, so those locks do
// not disable it. Detectable auto-repeat is asked of the server, and repeated presses of a held
// key are dropped, so holding a shortcut gives one press and one release.
#include <functional>
#include <memory>
#include <string>

#include "platform/ports.h"

namespace vz::platform {

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  using MainPoster = std::function<void(std::function<void()>)>;

  // Connects to `display` (empty: $DISPLAY). Without a display the object still works: every
  // registration fails with the connection's error text.
  explicit X11GlobalShortcuts(MainPoster post_to_main, std::string display = {});
  ~X11GlobalShortcuts() override;
  X11GlobalShortcuts(const X11GlobalShortcuts&) = delete;
  X11GlobalShortcuts& operator=(const X11GlobalShortcuts&) = delete;

  std::expected<void, std::string> register_shortcut(
      const Shortcut& shortcut, std::function<void(KeyState)> handler) override;
  std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) override;
  bool is_registered(const Shortcut& shortcut) override;

  // "Ctrl+Alt+V", "Escape": how error texts name a shortcut.
  static std::string describe(const Shortcut& shortcut);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vz::platform
