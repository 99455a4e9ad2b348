#include "platform/linux/x11_shortcuts.h"

#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
// xkb.h names a struct member "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/linux/x11_keys.h"
#include "shell/log.h"

namespace vz::platform {
namespace {

constexpr std::uint16_t kCoreModifiers = 0xFF;  // Shift, Lock, Control, Mod1..Mod5

std::optional<std::uint32_t> keysym_for_code(const std::string& code) {
  static const std::unordered_map<std::string, std::uint32_t> table = [] {
    std::unordered_map<std::string, std::uint32_t> t{
        {"Space", XK_space},    {"Enter", XK_Return},        {"Tab", XK_Tab},
        {"Escape", XK_Escape},  {"Backspace", XK_BackSpace}, {"Delete", XK_Delete},
        {"Insert", XK_Insert},  {"Home", XK_Home},           {"End", XK_End},
        {"PageUp", XK_Prior},   {"PageDown", XK_Next},       {"ArrowUp", XK_Up},
        {"ArrowDown", XK_Down}, {"ArrowLeft", XK_Left},      {"ArrowRight", XK_Right},
    };
    for (char c = 'A'; c <= 'Z'; ++c)
      t.emplace(std::string("Key") + c, static_cast<std::uint32_t>(XK_a + (c - 'A')));
    for (char c = '0'; c <= '9'; ++c)
      t.emplace(std::string("Digit") + c, static_cast<std::uint32_t>(XK_0 + (c - '0')));
    for (int n = 1; n <= 12; ++n)
      t.emplace("F" + std::to_string(n), static_cast<std::uint32_t>(XK_F1 + (n - 1)));
    return t;
  }();
  if (auto it = table.find(code); it != table.end()) return it->second;
  return std::nullopt;
}

// Which core modifier bits the current mapping gives to Alt, Super and NumLock.
struct ModifierBits {
  std::uint16_t alt = XCB_MOD_MASK_1;
  std::uint16_t super = XCB_MOD_MASK_4;
  std::uint16_t num_lock = 0;
};

ModifierBits modifier_bits(xcb_connection_t* conn, const x11::Keymap& keymap) {
  ModifierBits bits;
  std::unique_ptr<xcb_get_modifier_mapping_reply_t, decltype(&std::free)> reply(
      xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr), &std::free);
  if (!reply) return bits;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
  const int per = reply->keycodes_per_modifier;
  auto bit_of = [&](std::initializer_list<std::uint32_t> keysyms) -> std::uint16_t {
    // Shift, Lock and Control (bits 0 to 2) are fixed; the others are assigned by the mapping.
    for (int mod = 3; mod < 8; ++mod) {
      for (int i = 0; i < per; ++i) {
        const xcb_keycode_t kc = codes[mod * per + i];
        if (kc == 0) continue;
        for (auto sym : keysyms)
          if (keymap.gives(kc, sym)) return static_cast<std::uint16_t>(1u << mod);
      }
    }
    return 0;
  };
  if (auto b = bit_of({XK_Alt_L, XK_Alt_R})) bits.alt = b;
  if (auto b = bit_of({XK_Super_L, XK_Super_R})) bits.super = b;
  bits.num_lock = bit_of({XK_Num_Lock});
  return bits;
}

struct Registration {
  std::uint64_t id = 0;
  Shortcut shortcut;
  xcb_keycode_t keycode = 0;
  std::uint16_t mask = 0;    // the modifiers that must be down
  std::uint16_t ignore = 0;  // NumLock and CapsLock, which may be on or off
  std::vector<std::uint16_t> variants;
  std::function<void(KeyState)> handler;
  bool down = false;  // a press was delivered and its release not yet
};

std::vector<std::uint16_t> grab_variants(std::uint16_t mask, std::uint16_t num_lock) {
  std::vector<std::uint16_t> out;
  for (std::uint16_t extra : {std::uint16_t{0}, num_lock, std::uint16_t(XCB_MOD_MASK_LOCK),
                              std::uint16_t(num_lock | XCB_MOD_MASK_LOCK)}) {
    const auto v = static_cast<std::uint16_t>(mask | extra);
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

}  // namespace

struct X11GlobalShortcuts::Impl : std::enable_shared_from_this<Impl> {
  MainPoster post;
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = XCB_NONE;
  std::string unavailable;  // why there is no connection

  std::mutex api;  // one registration change at a time, across its X round trips
  std::mutex m;    // guards regs; never held across an X call
  std::vector<Registration> regs;
  std::uint64_t next_id = 1;

  int wake[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::thread thread;

  void start(const std::string& display) {
    int screen_number = 0;
    auto c = x11::connect(display, &screen_number);
    if (!c) {
      unavailable = c.error();
      return;
    }
    conn = *c;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    root = it.data->root;
    enable_detectable_auto_repeat();
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      unavailable = "cannot create the wake-up pipe of the shortcut thread";
      xcb_disconnect(conn);
      conn = nullptr;
      return;
    }
    thread = std::thread([this] { run(); });
  }

  void enable_detectable_auto_repeat() {
    bool ok = false;
    const auto* ext = xcb_get_extension_data(conn, &xcb_xkb_id);
    if (ext && ext->present) {
      std::unique_ptr<xcb_xkb_use_extension_reply_t, decltype(&std::free)> use(
          xcb_xkb_use_extension_reply(
              conn, xcb_xkb_use_extension(conn, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION),
              nullptr),
          &std::free);
      if (use && use->supported) {
        constexpr std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
        std::unique_ptr<xcb_xkb_per_client_flags_reply_t, decltype(&std::free)> flags(
            xcb_xkb_per_client_flags_reply(
                conn, xcb_xkb_per_client_flags(conn, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0),
                nullptr),
            &std::free);
        ok = flags && (flags->value & flag);
      }
    }
    if (!ok)
      vz::log::warn("vozelle_lib::hotkey",
                    "X server without detectable auto-repeat: a held shortcut may repeat");
  }

  void stop() {
    if (thread.joinable()) {
      stopping = true;
      poke();
      thread.join();
    }
    std::vector<Registration> held;
    {
      std::lock_guard lock(m);
      held.swap(regs);
    }
    for (int& fd : wake) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    if (!conn) return;
    // The server would drop the grabs with the connection too, but only once it notices the
    // close; released here, they are free for the next owner as soon as this returns.
    if (!xcb_connection_has_error(conn)) {
      for (const auto& r : held)
        for (auto v : r.variants) xcb_ungrab_key(conn, r.keycode, root, v);
      std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    }
    xcb_disconnect(conn);
    conn = nullptr;
  }

  // A request on another thread may have read events off the socket into xcb's queue, where
  // poll() on the socket cannot see them: the event thread is told to look again.
  void poke() {
    if (wake[1] >= 0) {
      const char b = 1;
      [[maybe_unused]] auto n = write(wake[1], &b, 1);
    }
  }

  void run() {
    const int xfd = xcb_get_file_descriptor(conn);
    while (!stopping) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
        handle(ev);
        std::free(ev);
      }
      if (xcb_connection_has_error(conn)) {
        vz::log::warn("vozelle_lib::hotkey", "the X connection of the global shortcuts closed");
        return;
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (read(wake[0], buf, sizeof buf) > 0) {
        }
      }
    }
  }

  void handle(xcb_generic_event_t* ev) {
    const std::uint8_t type = ev->response_type & 0x7F;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return;
    const auto* key = reinterpret_cast<xcb_key_press_event_t*>(ev);
    std::uint64_t id = 0;
    KeyState state{};
    {
      std::lock_guard lock(m);
      for (auto& r : regs) {
        if (r.keycode != key->detail) continue;
        if (type == XCB_KEY_PRESS) {
          if ((key->state & kCoreModifiers & ~r.ignore) != r.mask) continue;
          if (r.down) return;  // auto-repeat of a held key
          r.down = true;
          state = KeyState::Pressed;
        } else {
          // The release belongs to the shortcut whose press was delivered, whatever modifiers
          // were let go first.
          if (!r.down) continue;
          r.down = false;
          state = KeyState::Released;
        }
        id = r.id;
        break;
      }
    }
    if (id == 0) return;
    post([weak = weak_from_this(), id, state] {
      auto self = weak.lock();
      if (!self) return;
      std::function<void(KeyState)> handler;
      {
        std::lock_guard lock(self->m);
        for (const auto& r : self->regs)
          if (r.id == id) handler = r.handler;
      }
      // Unregistered since the event: dropped.
      if (handler) handler(state);
    });
  }

  std::expected<void, std::string> usable() const {
    if (!conn) return std::unexpected(unavailable);
    if (xcb_connection_has_error(conn))
      return std::unexpected(std::string("the X connection of the global shortcuts is closed"));
    return {};
  }

  // Grabs every variant; on any refusal releases those it got.
  std::expected<void, std::string> grab(const Shortcut& s, xcb_keycode_t keycode,
                                        const std::vector<std::uint16_t>& variants) {
    std::vector<xcb_void_cookie_t> cookies;
    for (auto v : variants)
      cookies.push_back(xcb_grab_key_checked(conn, 0, root, v, keycode, XCB_GRAB_MODE_ASYNC,
                                             XCB_GRAB_MODE_ASYNC));
    std::optional<std::string> failure;
    std::vector<std::uint16_t> held;
    for (std::size_t i = 0; i < cookies.size(); ++i) {
      if (xcb_generic_error_t* err = xcb_request_check(conn, cookies[i])) {
        if (!failure) {
          failure = err->error_code == XCB_ACCESS
                        ? describe(s) + " is already taken by another application"
                        : "the X server refused to grab " + describe(s) + " (X error " +
                              std::to_string(err->error_code) + ")";
        }
        std::free(err);
      } else {
        held.push_back(variants[i]);
      }
    }
    if (!failure) return {};
    for (auto v : held) xcb_ungrab_key(conn, keycode, root, v);
    // A round trip, so the keys are free for others once the error is returned.
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    return std::unexpected(*failure);
  }
};

X11GlobalShortcuts::X11GlobalShortcuts(MainPoster post_to_main, std::string display)
    : impl_(std::make_shared<Impl>()) {
  impl_->post = std::move(post_to_main);
  impl_->start(display);
}

X11GlobalShortcuts::~X11GlobalShortcuts() {
  impl_->stop();
}

std::string X11GlobalShortcuts::describe(const Shortcut& s) {
  std::string out;
  const std::pair<std::uint32_t, const char*> names[] = {{Shortcut::Control, "Ctrl"},
                                                         {Shortcut::Alt, "Alt"},
                                                         {Shortcut::Shift, "Shift"},
                                                         {Shortcut::Super, "Super"}};
  for (auto [flag, name] : names) {
    if (s.mods & flag) {
      out += name;
      out += '+';
    }
  }
  std::string key = s.code;
  if (key.size() == 4 && key.starts_with("Key")) key = key.substr(3);
  if (key.size() == 6 && key.starts_with("Digit")) key = key.substr(5);
  return out + key;
}

std::expected<void, std::string> X11GlobalShortcuts::register_shortcut(
    const Shortcut& shortcut, std::function<void(KeyState)> handler) {
  Impl& d = *impl_;
  if (auto ok = d.usable(); !ok) return ok;
  const auto keysym = keysym_for_code(shortcut.code);
  if (!keysym) return std::unexpected("unsupported key code '" + shortcut.code + "'");

  std::lock_guard api(d.api);
  const auto keymap = x11::Keymap::fetch(d.conn);
  if (!keymap) return std::unexpected(std::string("the X server sent no keyboard mapping"));
  const xcb_keycode_t keycode = keymap->keycode_for(*keysym);
  if (keycode == 0)
    return std::unexpected("no key of the current keyboard layout gives " + describe(shortcut));
  const ModifierBits bits = modifier_bits(d.conn, *keymap);
  std::uint16_t mask = 0;
  if (shortcut.mods & Shortcut::Shift) mask |= XCB_MOD_MASK_SHIFT;
  if (shortcut.mods & Shortcut::Control) mask |= XCB_MOD_MASK_CONTROL;
  if (shortcut.mods & Shortcut::Alt) mask |= bits.alt;
  if (shortcut.mods & Shortcut::Super) mask |= bits.super;

  {
    // The server accepts a second grab of a combination from the same client silently.
    std::lock_guard lock(d.m);
    for (const auto& r : d.regs)
      if (r.shortcut == shortcut || (r.keycode == keycode && r.mask == mask))
        return std::unexpected(describe(shortcut) + " is already registered");
  }

  Registration reg;
  reg.shortcut = shortcut;
  reg.keycode = keycode;
  reg.mask = mask;
  reg.ignore = static_cast<std::uint16_t>(bits.num_lock | XCB_MOD_MASK_LOCK);
  reg.variants = grab_variants(mask, bits.num_lock);
  reg.handler = std::move(handler);
  auto grabbed = d.grab(shortcut, keycode, reg.variants);
  d.poke();
  if (!grabbed) return grabbed;
  std::lock_guard lock(d.m);
  reg.id = d.next_id++;
  d.regs.push_back(std::move(reg));
  return {};
}

std::expected<void, std::string> X11GlobalShortcuts::unregister_shortcut(const Shortcut& shortcut) {
  Impl& d = *impl_;
  if (auto ok = d.usable(); !ok) return ok;
  std::lock_guard api(d.api);
  Registration reg;
  {
    std::lock_guard lock(d.m);
    auto it = std::find_if(d.regs.begin(), d.regs.end(),
                           [&](const Registration& r) { return r.shortcut == shortcut; });
    if (it == d.regs.end()) return std::unexpected(describe(shortcut) + " is not registered");
    reg = std::move(*it);
    d.regs.erase(it);
  }
  std::vector<xcb_void_cookie_t> cookies;
  for (auto v : reg.variants)
    cookies.push_back(xcb_ungrab_key_checked(d.conn, reg.keycode, d.root, v));
  std::optional<std::string> failure;
  for (auto& c : cookies) {
    if (xcb_generic_error_t* err = xcb_request_check(d.conn, c)) {
      if (!failure)
        failure = "the X server refused to release " + describe(shortcut) + " (X error " +
                  std::to_string(err->error_code) + ")";
      std::free(err);
    }
  }
  d.poke();
  if (failure) return std::unexpected(*failure);
  return {};
}

bool X11GlobalShortcuts::is_registered(const Shortcut& shortcut) {
  std::lock_guard lock(impl_->m);
  return std::any_of(impl_->regs.begin(), impl_->regs.end(),
                     [&](const Registration& r) { return r.shortcut == shortcut; });
}

}  // namespace vz::platform
