#include "platform/linux/x11_keys.h"

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace vz::platform {

namespace x11 {

std::expected<xcb_connection_t*, std::string> connect(const std::string& display,
                                                      int* screen_number) {
  const char* env = std::getenv("DISPLAY");
  const std::string name = !display.empty() ? display : env ? env : "";
  if (name.empty()) return std::unexpected(std::string("no X display (DISPLAY is not set)"));
  xcb_connection_t* conn = xcb_connect(name.c_str(), screen_number);
  if (const int err = xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return std::unexpected("cannot connect to the X display '" + name + "' (xcb error " +
                           std::to_string(err) + ")");
  }
  return conn;
}

std::optional<Keymap> Keymap::fetch(xcb_connection_t* conn) {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  Keymap map;
  map.first_ = setup->min_keycode;
  map.count_ = setup->max_keycode - setup->min_keycode + 1;
  std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> reply(
      xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, map.first_, map.count_),
                                     nullptr),
      &std::free);
  if (!reply) return std::nullopt;
  map.per_ = reply->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  map.syms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
  map.syms_.resize(static_cast<std::size_t>(map.count_) * map.per_, 0);
  return map;
}

std::uint8_t Keymap::keycode_for(std::uint32_t keysym) const {
  // Column 0 is the unshifted level of group 1; later columns only when no key has it there.
  for (int col = 0; col < per_; ++col) {
    for (int k = 0; k < count_; ++k) {
      if (syms_[static_cast<std::size_t>(k) * per_ + col] == keysym)
        return static_cast<std::uint8_t>(first_ + k);
    }
  }
  return 0;
}

bool Keymap::gives(std::uint8_t keycode, std::uint32_t keysym) const {
  const int k = keycode - first_;
  if (k < 0 || k >= count_) return false;
  for (int col = 0; col < per_; ++col)
    if (syms_[static_cast<std::size_t>(k) * per_ + col] == keysym) return true;
  return false;
}

}  // namespace x11

X11KeyInjector::X11KeyInjector(std::string display) : display_(std::move(display)) {}

X11KeyInjector::~X11KeyInjector() {
  if (conn_) xcb_disconnect(conn_);
}

std::expected<void, std::string> X11KeyInjector::send_ctrl_v() {
  std::lock_guard lock(mutex_);
  if (conn_ && xcb_connection_has_error(conn_)) {
    xcb_disconnect(conn_);
    conn_ = nullptr;
  }
  if (!conn_) {
    auto c = x11::connect(display_, nullptr);
    if (!c) return std::unexpected(std::string(kBlockedError));
    conn_ = *c;
  }
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(conn_, &xcb_test_id);
  if (!xtest || !xtest->present) return std::unexpected(std::string(kBlockedError));

  const auto keymap = x11::Keymap::fetch(conn_);
  if (!keymap) return std::unexpected(std::string(kBlockedError));
  const std::uint8_t control = keymap->keycode_for(XK_Control_L);
  const std::uint8_t v = keymap->keycode_for(XK_v);
  if (control == 0 || v == 0) return std::unexpected(std::string(kBlockedError));

  // All four are sent before any is checked, as one batch; none is retried or undone.
  const std::array<std::pair<std::uint8_t, std::uint8_t>, 4> events{{
      {XCB_KEY_PRESS, control},
      {XCB_KEY_PRESS, v},
      {XCB_KEY_RELEASE, v},
      {XCB_KEY_RELEASE, control},
  }};
  std::array<xcb_void_cookie_t, 4> cookies{};
  for (std::size_t i = 0; i < events.size(); ++i) {
    cookies[i] = xcb_test_fake_input_checked(conn_, events[i].first, events[i].second,
                                             XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  bool all_sent = true;
  for (const auto& cookie : cookies) {
    if (xcb_generic_error_t* err = xcb_request_check(conn_, cookie)) {
      std::free(err);
      all_sent = false;
    }
  }
  if (!all_sent || xcb_connection_has_error(conn_))
    return std::unexpected(std::string(kBlockedError));
  return {};
}

}  // namespace vz::platform
