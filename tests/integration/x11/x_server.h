#pragma once
// An X server for the test process, and a plain X client to play the other applications.
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vz::test {

// A private Xvfb on a free display number, stopped with the object.
class Xvfb {
 public:
  explicit Xvfb(const std::vector<std::string>& extra_args = {}) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<std::string> args{"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                    "-screen",   "0",          "1280x800x24",
                                    "-nolisten", "tcp"};
      args.insert(args.end(), extra_args.begin(), extra_args.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The display the tests use: $DISPLAY when the test runner provides one, else an Xvfb of this
// process, which then also becomes $DISPLAY for xdotool. A connection stays open for the whole
// process: an X server resets when its last client leaves, and refuses connections meanwhile.
inline const std::string& test_display() {
  static std::unique_ptr<Xvfb> own;
  static xcb_connection_t* keeper = nullptr;
  static const std::string display = [] {
    std::string d;
    if (const char* env = std::getenv("DISPLAY"); env && *env) {
      d = env;
    } else {
      own = std::make_unique<Xvfb>(std::vector<std::string>{"-noreset"});
      setenv("DISPLAY", own->display().c_str(), 1);
      d = own->display();
    }
    // A shared server may still be resetting after the previous test process left.
    for (int attempt = 0;; ++attempt) {
      keeper = xcb_connect(d.c_str(), nullptr);
      if (!xcb_connection_has_error(keeper)) break;
      xcb_disconnect(keeper);
      if (attempt == 50) throw std::runtime_error("cannot connect to " + d);
      usleep(100'000);
    }
    return d;
  }();
  return display;
}

// Another X client: grabs keys, owns test windows, reads the server state.
class XClient {
 public:
  explicit XClient(const std::string& display) {
    int screen = 0;
    conn_ = xcb_connect(display.c_str(), &screen);
    if (xcb_connection_has_error(conn_)) throw std::runtime_error("cannot connect to " + display);
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
    screen_ = it.data;
  }
  ~XClient() {
    // Released before the close, so the next test can take the keys at once.
    xcb_ungrab_key(conn_, XCB_GRAB_ANY, root(), XCB_MOD_MASK_ANY);
    xcb_aux_sync();
    xcb_disconnect(conn_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  xcb_connection_t* conn() const { return conn_; }
  xcb_window_t root() const { return screen_->root; }

  // All keysyms of every keycode, as the server maps them now.
  struct Mapping {
    xcb_keycode_t first = 0;
    int per = 0;
    std::vector<xcb_keysym_t> syms;
    xcb_keycode_t code_of(xcb_keysym_t s) const {
      for (std::size_t i = 0; i < syms.size(); ++i)
        if (syms[i] == s) return static_cast<xcb_keycode_t>(first + i / per);
      return 0;
    }
    xcb_keysym_t base_sym(xcb_keycode_t code) const {
      return syms[static_cast<std::size_t>(code - first) * per];
    }
  };
  Mapping mapping() const {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    Mapping m;
    m.first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* r = xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, m.first, count),
                                             nullptr);
    m.per = r->keysyms_per_keycode;
    auto* s = xcb_get_keyboard_mapping_keysyms(r);
    m.syms.assign(s, s + xcb_get_keyboard_mapping_keysyms_length(r));
    std::free(r);
    return m;
  }

  // The X error code of the grab, 0 when it succeeded.
  int grab_key(std::uint16_t modifiers, xcb_keycode_t key) {
    auto cookie = xcb_grab_key_checked(conn_, 0, root(), modifiers, key, XCB_GRAB_MODE_ASYNC,
                                       XCB_GRAB_MODE_ASYNC);
    xcb_generic_error_t* err = xcb_request_check(conn_, cookie);
    const int code = err ? err->error_code : 0;
    std::free(err);
    return code;
  }
  void ungrab_key(std::uint16_t modifiers, xcb_keycode_t key) {
    xcb_ungrab_key(conn_, key, root(), modifiers);
    xcb_aux_sync();
  }

  // The modifier and lock bits the server holds now.
  std::uint16_t modifier_state() const {
    auto* r = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root()), nullptr);
    const std::uint16_t mask = r ? r->mask : 0;
    std::free(r);
    return mask;
  }

  void xcb_aux_sync() {
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }

  // A mapped top-level window that receives key events.
  xcb_window_t create_key_window() {
    const xcb_window_t w = xcb_generate_id(conn_);
    const std::uint32_t values[] = {screen_->white_pixel,
                                    XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                        XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_FOCUS_CHANGE};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, root(), 10, 10, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const std::string title = "x11-key-sink";
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        title.size(), title.data());
    xcb_map_window(conn_, w);
    xcb_aux_sync();
    return w;
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

}  // namespace vz::test
