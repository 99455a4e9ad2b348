#pragma once
// The clipboard as the X server sees it, for what Qt's clipboard does not offer: reading another
// application's text on a connection of our own with a short limit (Qt's own read waits up to
// twice five seconds on the main thread for an application that does not answer), telling which
// application a window belongs to, and asking the server who owns the clipboard.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace vz::shell::detail {

// An X client, told by the resource-id base that every window it creates carries.
using XClient = std::uint32_t;
XClient client_of(xcb_connection_t* conn, std::uint32_t resource);

xcb_atom_t intern_atom(xcb_connection_t* conn, const char* name);

// Whether the server names a window of this connection's client as the CLIPBOARD's owner.
bool owns_clipboard(xcb_connection_t* conn, xcb_atom_t clipboard);

// A connection of its own, opened on first use and again after it breaks; callable from any
// thread, one call at a time.
class X11ClipboardReader {
 public:
  X11ClipboardReader() = default;
  ~X11ClipboardReader();
  X11ClipboardReader(const X11ClipboardReader&) = delete;
  X11ClipboardReader& operator=(const X11ClipboardReader&) = delete;

  // The CLIPBOARD's text as any application would fetch it (a text format from its TARGETS,
  // UTF-8 preferred, incremental transfers included); nothing when it holds no text. An error
  // when its owner leaves a request unanswered for `limit`.
  std::expected<std::optional<std::string>, std::string> read_text(std::chrono::milliseconds limit);
  // The client whose window has the keyboard focus; nothing for no focus or PointerRoot.
  std::optional<XClient> focused_client();

 private:
  struct Atoms {
    xcb_atom_t clipboard, targets, utf8, plain_utf8, plain, string, incr, property;
  };
  bool connect();
  std::expected<std::optional<std::string>, std::string> convert(xcb_window_t window,
                                                                 xcb_atom_t target,
                                                                 std::chrono::milliseconds limit,
                                                                 xcb_atom_t* type);
  xcb_generic_event_t* wait_event(xcb_window_t window, std::uint8_t kind,
                                  std::chrono::milliseconds limit);

  std::mutex mutex_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  Atoms atoms_{};
};

}  // namespace vz::shell::detail
