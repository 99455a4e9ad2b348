/*
 * Reads the X CLIPBOARD over an xcb connection separate from Qt's, and answers who owns the
 * clipboard and which client has the focus. read_text asks the owner for its TARGETS and picks a
 * text format. convert requests each conversion into a private property of a throwaway window, and
 * wait_event drains events until the matching notify arrives or the deadline passes. The
 * connection, root window and atoms are shared state set by connect. The mutex lets only one read
 * or focus query use them at a time.
 */
#include "shell/qt/x11_clipboard.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace vz::shell::detail {
namespace {

// xcb hands over replies as malloc'd memory that the caller frees. This ties each one to free on
// every return path.
template <class T>
std::unique_ptr<T, decltype(&std::free)> owned(T* p) {
  return {p, &std::free};
}

// STRING is Latin-1 by definition.
std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // Each byte from 0x80 up becomes two UTF-8 bytes, so 0xE9 gives 0xC3 0xA9.
  for (const unsigned char c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

const std::string kNoAnswer = "the application that holds the clipboard did not answer";

}  // namespace

// A client's ids share the base and differ only in the masked bits, so clearing those bits yields
// the base. With mask 0x001FFFFF, 0x04200005 gives 0x04200000.
XClient client_of(xcb_connection_t* conn, std::uint32_t resource) {
  return resource & ~xcb_get_setup(conn)->resource_id_mask;
}

xcb_atom_t intern_atom(xcb_connection_t* conn, const char* name) {
  auto reply = owned(xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
      nullptr));
  // The result is XCB_NONE when the server gives no reply.
  return reply ? reply->atom : XCB_NONE;
}

// The owner's client is compared with this connection's own id base. No owner, or no reply, counts
// as not owning.
bool owns_clipboard(xcb_connection_t* conn, xcb_atom_t clipboard) {
  auto reply =
      owned(xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, clipboard), nullptr));
  return reply && reply->owner != XCB_NONE &&
         client_of(conn, reply->owner) == client_of(conn, xcb_get_setup(conn)->resource_id_base);
}

X11ClipboardReader::~X11ClipboardReader() {
  if (conn_) xcb_disconnect(conn_);
}

// A healthy connection is reused. A broken one is dropped and a new one opened, so one failure
// does not fail every later call.
bool X11ClipboardReader::connect() {
  if (conn_ && !xcb_connection_has_error(conn_)) return true;
  if (conn_) xcb_disconnect(conn_);
  conn_ = nullptr;
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
  // This steps to the screen the display name selects, whose root becomes the parent of each
  // read's window.
  for (int i = 0; i < screen && roots.rem; ++i) xcb_screen_next(&roots);
  if (xcb_connection_has_error(c) || !roots.rem) {
    xcb_disconnect(c);
    return false;
  }
  conn_ = c;
  root_ = roots.data->root;
  // The names must stay in the order of the Atoms fields, because the assignment below copies by
  // position. Every request is sent before any reply is read.
  constexpr std::array names{"CLIPBOARD",  "TARGETS", "UTF8_STRING", "text/plain;charset=utf-8",
                             "text/plain", "STRING",  "INCR",        "VZ_CLIPBOARD_TEXT"};
  std::array<xcb_intern_atom_cookie_t, names.size()> cookies{};
  for (std::size_t i = 0; i < names.size(); ++i)
    cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
  std::array<xcb_atom_t, names.size()> atoms{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto reply = owned(xcb_intern_atom_reply(c, cookies[i], nullptr));
    atoms[i] = reply ? reply->atom : XCB_NONE;
  }
  atoms_ = {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6], atoms[7]};
  return true;
}

std::expected<std::optional<std::string>, std::string> X11ClipboardReader::read_text(
    std::chrono::milliseconds limit) {
  // The mutex is held for the whole read, including any time spent waiting.
  std::lock_guard lock(mutex_);
  if (!connect()) return std::unexpected(std::string("no X display to read the clipboard from"));
  auto owner = owned(xcb_get_selection_owner_reply(
      conn_, xcb_get_selection_owner(conn_, atoms_.clipboard), nullptr));
  if (!owner) return std::unexpected(std::string("the X server did not answer"));
  // No owner means an empty clipboard, which is reported as no text rather than an error.
  if (owner->owner == XCB_NONE) return std::nullopt;

  // A window of its own for every read: an answer that comes after the limit finds it gone.
  const xcb_window_t window = xcb_generate_id(conn_);
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // The window is input-only and never mapped. The property-change mask is what lets incremental
  // pieces be noticed.
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window, root_, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  // Destroy removes the window and flushes on every return below, errors included.
  struct Destroy {
    xcb_connection_t* conn;
    xcb_window_t window;
    ~Destroy() {
      xcb_destroy_window(conn, window);
      xcb_flush(conn);
    }
  } destroy{conn_, window};

  xcb_atom_t type = XCB_NONE;
  // A refused TARGETS request, or an answer that is not atoms, is not an error. Only a missed
  // deadline is.
  auto targets = convert(window, atoms_.targets, limit, &type);
  if (!targets) return std::unexpected(targets.error());
  std::vector<xcb_atom_t> formats;
  if (*targets && type == XCB_ATOM_ATOM) {
    // TARGETS is a list of 32-bit atoms, and any trailing partial atom is dropped.
    std::vector<xcb_atom_t> offered((*targets)->size() / sizeof(xcb_atom_t));
    std::memcpy(offered.data(), (*targets)->data(), offered.size() * sizeof(xcb_atom_t));
    // The order of this list, not the owner's, sets the preference: UTF8_STRING first and
    // text/plain last.
    for (xcb_atom_t f : {atoms_.utf8, atoms_.plain_utf8, atoms_.string, atoms_.plain})
      if (std::find(offered.begin(), offered.end(), f) != offered.end()) formats.push_back(f);
    if (formats.empty()) return std::nullopt;  // an image, or some other kind of content
  } else {
    formats = {atoms_.utf8, atoms_.string};  // an owner that does not list its formats
  }
  for (const xcb_atom_t format : formats) {
    auto data = convert(window, format, limit, &type);
    if (!data) return std::unexpected(data.error());
    if (!*data) continue;  // refused: the next format
    // The type the owner wrote decides the decoding, not the format asked for, so a STRING answer
    // is converted even when UTF-8 was requested.
    if (type == atoms_.string) return latin1_to_utf8(**data);
    return std::move(**data);
  }
  // If every format is refused, the clipboard is treated as holding no text.
  return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> X11ClipboardReader::convert(
    xcb_window_t window, xcb_atom_t target, std::chrono::milliseconds limit, xcb_atom_t* type) {
  // Each conversion writes into the same property of this read's window.
  xcb_convert_selection(conn_, window, atoms_.clipboard, target, atoms_.property, XCB_CURRENT_TIME);
  xcb_flush(conn_);
  auto notify = owned(wait_event(window, XCB_SELECTION_NOTIFY, limit));
  if (!notify) return std::unexpected(kNoAnswer);
  // The owner reports a refused conversion by setting property to NONE.
  if (reinterpret_cast<xcb_selection_notify_event_t*>(notify.get())->property == XCB_NONE)
    return std::nullopt;
  // delete is set, so each fetch removes the property, which is the signal an incremental owner
  // waits for. The length in 4-byte units is as large as it goes, so the whole value is taken at
  // once.
  const auto take = [&] {
    return owned(
        xcb_get_property_reply(conn_,
                               xcb_get_property(conn_, 1, window, atoms_.property,
                                                XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
                               nullptr));
  };
  auto value = take();
  if (!value) return std::unexpected(std::string("the clipboard's data could not be fetched"));
  *type = value->type;
  const auto text = [](xcb_get_property_reply_t* r) {
    return std::string(static_cast<const char*>(xcb_get_property_value(r)),
                       static_cast<std::size_t>(xcb_get_property_value_length(r)));
  };
  // For an INCR answer, the first fetch has already deleted the property, which starts the
  // transfer.
  if (value->type != atoms_.incr) return text(value.get());
  // Incremental: the owner writes the next piece each time the property is deleted, and an empty
  // piece last.
  std::string out;
  for (;;) {
    // Each piece gets the full limit of its own, so a long transfer can take longer than limit in
    // total.
    if (!owned(wait_event(window, XCB_PROPERTY_NOTIFY, limit))) return std::unexpected(kNoAnswer);
    auto piece = take();
    if (!piece) return std::unexpected(std::string("the clipboard's data could not be fetched"));
    *type = piece->type;
    // Only an empty piece ends the transfer. The type of the last piece is what the caller decodes
    // by.
    if (xcb_get_property_value_length(piece.get()) == 0) return out;
    out += text(piece.get());
  }
}

// Returns the first matching event, which the caller frees, or null on timeout or a broken
// connection.
xcb_generic_event_t* X11ClipboardReader::wait_event(xcb_window_t window, std::uint8_t kind,
                                                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
      // The top bit only marks an event sent by another client, as a selection owner's notify is,
      // so it is masked off before comparing.
      if ((event->response_type & 0x7f) == kind) {
        if (kind == XCB_SELECTION_NOTIFY &&
            reinterpret_cast<xcb_selection_notify_event_t*>(event)->requestor == window)
          return event;
        // A property notify counts only for this read's property on its window, and only when a
        // value was written. The deletions caused by our own fetches arrive here too and are
        // skipped.
        const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (kind == XCB_PROPERTY_NOTIFY && p->window == window && p->atom == atoms_.property &&
            p->state == XCB_PROPERTY_NEW_VALUE)
          return event;
      }
      std::free(event);  // anything else, errors included, is of an earlier read or of no interest
    }
    if (xcb_connection_has_error(conn_)) return nullptr;
    // The remainder is rounded up, so less than a millisecond left still waits 1 ms instead of
    // spinning with 0.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    // This sleeps until the connection has input or the time is up. Whatever woke it, the loop
    // drains events again.
    pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
}

std::optional<XClient> X11ClipboardReader::focused_client() {
  std::lock_guard lock(mutex_);
  if (!connect()) return std::nullopt;
  auto reply = owned(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  // PointerRoot and the root window belong to no client, so they count as no focus.
  if (!reply || reply->focus == XCB_NONE || reply->focus == XCB_INPUT_FOCUS_POINTER_ROOT ||
      reply->focus == root_)
    return std::nullopt;
  return client_of(conn_, reply->focus);
}

}  // namespace vz::shell::detail
