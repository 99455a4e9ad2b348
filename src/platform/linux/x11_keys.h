#pragma once
// Key injection through XTest, and the X connection and key-mapping helpers that the global
// shortcuts share. Both use xcb with their own connections: xcb reports errors per request, so
// nothing here touches Xlib's process-wide error handler, which Qt's X connection relies on.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ports.h"

struct xcb_connection_t;

namespace vz::platform {

namespace x11 {

// Opens a connection to `display` (empty: $DISPLAY). The error text names the display.
std::expected<xcb_connection_t*, std::string> connect(const std::string& display,
                                                      int* screen_number);

// A snapshot of the server's keyboard mapping (keycode to keysyms).
class Keymap {
 public:
  // None when the server does not answer.
  static std::optional<Keymap> fetch(xcb_connection_t* conn);
  // The keycode that gives `keysym`, preferring the unshifted level of the first group; 0 when no
  // key gives it.
  std::uint8_t keycode_for(std::uint32_t keysym) const;
  bool gives(std::uint8_t keycode, std::uint32_t keysym) const;

 private:
  std::uint8_t first_ = 0;
  int count_ = 0;
  int per_ = 0;
  std::vector<std::uint32_t> syms_;
};

}  // namespace x11

// Ctrl+V into the focused window as four XTest key events. The connection is opened on first use
// and opened again after it breaks.
class X11KeyInjector final : public KeyInjector {
 public:
  explicit X11KeyInjector(std::string display = {});
  ~X11KeyInjector() override;
  X11KeyInjector(const X11KeyInjector&) = delete;
  X11KeyInjector& operator=(const X11KeyInjector&) = delete;

  std::expected<void, std::string> send_ctrl_v() override;

  static constexpr const char* kBlockedError = "Ctrl+V could not be sent (SendInput was blocked)";

 private:
  std::string display_;
  std::mutex mutex_;
  xcb_connection_t* conn_ = nullptr;
};

}  // namespace vz::platform
