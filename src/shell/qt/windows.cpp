/*
 * Builds and drives the shell's Qt windows, each a PageView holding one web page, and answers
 * window queries from any thread. create_view turns a WindowConfig into a configured view and
 * starts its load. QtWindows finds views by label in the shared WindowTable and does every read or
 * change inside with_view on the main thread. Callers speak physical pixels and Qt logical ones,
 * so the helpers here convert between them per screen. On X11, state that Qt has no call for goes
 * straight to the server through xcb.
 */
#include <xcb/xcb.h>

#include <QApplication>
#include <QChildEvent>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QShowEvent>
#include <QWebEngineProfile>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "shell/qt/page.h"
#include "shell/qt/window.h"
#include "shell/qt/x11_clipboard.h"

namespace vz::shell::detail {
namespace {

// These are all the flags decoration_flags can return. set_decorations clears exactly these before
// adding the new set, so other flags such as staying on top survive the change.
constexpr Qt::WindowFlags kDecorationFlags =
    Qt::FramelessWindowHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
    Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
    Qt::WindowCloseButtonHint;

// Without decorations only the frameless hint is set, whatever the button options say. With
// decorations, CustomizeWindowHint limits the frame to the title, the system menu and the buttons
// the config allows.
Qt::WindowFlags decoration_flags(const WindowConfig& c) {
  if (!c.decorations) return Qt::FramelessWindowHint;
  Qt::WindowFlags f = Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
  if (c.minimizable) f |= Qt::WindowMinimizeButtonHint;
  if (c.maximizable) f |= Qt::WindowMaximizeButtonHint;
  if (c.closable) f |= Qt::WindowCloseButtonHint;
  return f;
}

// Qt::Window keeps the view a top-level window. A non-focusable config also asks the window
// manager never to give the window the keyboard.
Qt::WindowFlags window_flags(const WindowConfig& c) {
  Qt::WindowFlags f = Qt::Window | decoration_flags(c);
  if (c.always_on_top) f |= Qt::WindowStaysOnTopHint;
  if (!c.focusable) f |= Qt::WindowDoesNotAcceptFocus;
  return f;
}

// This is null when there is no application or Qt is not running on X11, and every xcb path here
// then does nothing.
xcb_connection_t* x11_connection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

// Qt has no flag for it: the taskbar and pager skip states go into _NET_WM_STATE while the window
// is still unmapped, where Qt merges its own states with them when it maps the window.
void add_skip_taskbar_state(QWidget* w) {
  xcb_connection_t* c = x11_connection();
  if (!c) return;
  const auto win = static_cast<xcb_window_t>(w->winId());
  const xcb_atom_t state = intern_atom(c, "_NET_WM_STATE");
  const xcb_atom_t wanted[] = {intern_atom(c, "_NET_WM_STATE_SKIP_TASKBAR"),
                               intern_atom(c, "_NET_WM_STATE_SKIP_PAGER")};
  std::vector<xcb_atom_t> atoms;
  // Up to 1024 atoms of the current state are read, so states already there are kept rather than
  // replaced.
  auto cookie = xcb_get_property(c, 0, win, state, XCB_ATOM_ATOM, 0, 1024);
  if (xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr)) {
    if (reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
      const auto* data = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
      // The value length is in bytes, so dividing by 4 gives the number of 32-bit atoms.
      atoms.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
  }
  // An atom is added only when it was interned and is not already present, so repeated shows do
  // not pile up duplicates.
  for (xcb_atom_t a : wanted)
    if (a != XCB_ATOM_NONE && std::find(atoms.begin(), atoms.end(), a) == atoms.end())
      atoms.push_back(a);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, state, XCB_ATOM_ATOM, 32,
                      std::uint32_t(atoms.size()), atoms.data());
  // The flush is immediate so that the server has the property before Qt maps the window.
  xcb_flush(c);
}

// Qt keeps a screen's top-left corner in device pixels and scales sizes from there.
QRect physical_rect(const QScreen* s) {
  // Example: a screen Qt reports at (1920, 0), sized 1280x720 with ratio 1.5, comes out at (1920,
  // 0) sized 1920x1080.
  const QRect g = s->geometry();
  const double d = s->devicePixelRatio();
  return QRect(g.topLeft(),
               QSize(int(std::lround(g.width() * d)), int(std::lround(g.height() * d))));
}

Monitor to_monitor(const QScreen* s) {
  const QRect r = physical_rect(s);
  return Monitor{r.x(), r.y(), r.width(), r.height(), s->devicePixelRatio()};
}

// A point outside every screen falls back to the primary screen. The result is null only when Qt
// knows no screen at all.
QScreen* screen_at_physical(QPoint p) {
  for (QScreen* s : QGuiApplication::screens())
    if (physical_rect(s).contains(p)) return s;
  return QGuiApplication::primaryScreen();
}

// Example, on the screen above: (2400, 300) is 480 and 300 device pixels from the screen's corner,
// which is 320 and 200 logical pixels, so it becomes (2240, 200). Without a screen the point is
// returned unchanged.
QPoint physical_to_logical(QPoint p) {
  const QScreen* s = screen_at_physical(p);
  if (!s) return p;
  const QPoint o = s->geometry().topLeft();
  const double d = s->devicePixelRatio();
  return o + QPoint(int(std::lround((p.x() - o.x()) / d)), int(std::lround((p.y() - o.y()) / d)));
}

// A non-focusable view is never activated. The attribute is set only around show() and then
// restored, so a view that already had it from create_view stays quiet on later shows too.
void show_view(PageView* v, bool activate) {
  if (!v->config().focusable) activate = false;
  const bool quiet = v->testAttribute(Qt::WA_ShowWithoutActivating);
  if (!activate) v->setAttribute(Qt::WA_ShowWithoutActivating, true);
  v->show();
  v->raise();
  if (!activate) v->setAttribute(Qt::WA_ShowWithoutActivating, quiet);
}

}  // namespace

// The close hook is held by reference, so it must outlive the view.
PageView::PageView(WindowConfig config, const CloseHook& close_hook)
    : QWebEngineView(static_cast<QWidget*>(nullptr)),
      config_(std::move(config)),
      close_hook_(close_hook) {}

// A close hook that returns true vetoes the close: the event is ignored and the window stays.
void PageView::closeEvent(QCloseEvent* event) {
  if (close_hook_ && close_hook_(config_.label)) {
    event->ignore();
    return;
  }
  QWebEngineView::closeEvent(event);
}

// Shows that come from the window system itself are skipped. Only shows the application asks for
// set the state.
void PageView::showEvent(QShowEvent* event) {
  // A window manager drops _NET_WM_STATE when a window is withdrawn, so it is set at every show.
  if (!event->spontaneous() && config_.skip_taskbar) add_skip_taskbar_state(this);
  QWebEngineView::showEvent(event);
}

// The check runs again when the child is polished, so the setting holds even if the child changed
// it after being added.
void PageView::childEvent(QChildEvent* event) {
  // The view renders through a child widget that accepts drops by itself; Qt hands a drop only to
  // a widget that accepts drops, so none of ours may.
  if ((event->added() || event->polished()) && event->child()->isWidgetType())
    static_cast<QWidget*>(event->child())->setAcceptDrops(false);
  QWebEngineView::childEvent(event);
}

PageView* create_view(QWebEngineProfile* profile, const WindowConfig& c,
                      const CloseHook& close_hook, const PageResetHook& reset_hook,
                      const CommandHandler& handler) {
  auto* view = new PageView(c, close_hook);
  auto* page = new AppPage(profile, view);
  // install_channel's result becomes the view's host, which is reachable later through host().
  view->set_host(install_channel(page, c.label, handler));
  // The reset hook is captured by reference and must outlive the view. The label is copied, so the
  // lambda does not depend on c. Because the view is the context of both connections, Qt drops
  // them when the view goes.
  const auto reset = [&reset_hook, label = c.label] {
    if (reset_hook) reset_hook(label);
  };
  // A new load and a terminated renderer both call the reset hook with the window's label.
  QObject::connect(page, &QWebEnginePage::loadStarted, view, reset);
  QObject::connect(page, &QWebEnginePage::renderProcessTerminated, view, reset);
  view->setPage(page);
  view->setWindowFlags(window_flags(c));
  view->setWindowTitle(QString::fromStdString(c.title));
  view->setContextMenuPolicy(Qt::NoContextMenu);
  view->setAcceptDrops(false);
  if (c.transparent) {
    view->setAttribute(Qt::WA_TranslucentBackground, true);
    page->setBackgroundColor(Qt::transparent);
  }
  if (!c.focusable) view->setAttribute(Qt::WA_ShowWithoutActivating, true);
  // A non-resizable window gets a fixed size, so the user cannot drag it larger or smaller.
  if (c.resizable)
    view->resize(c.width, c.height);
  else
    view->setFixedSize(c.width, c.height);
  // An explicit position is applied first. Centring, when also asked for, overrides it.
  if (c.position) view->move(c.position->x, c.position->y);
  if (c.center) {
    if (const QScreen* s = QGuiApplication::primaryScreen()) {
      const QRect g = s->geometry();
      // This centring uses the configured content size on the primary screen. For example, 800x600
      // on a 1920x1080 screen at the origin goes to (560, 240).
      view->move(g.x() + (g.width() - c.width) / 2, g.y() + (g.height() - c.height) / 2);
    }
  }
  // The load starts before any show, so a window that starts hidden still loads its page.
  page->load(app_url(c.page));
  if (c.visible) {
    show_view(view, c.focus);
    // activateWindow is called only when focus is asked for and the window may take it.
    if (c.focus && c.focusable) view->activateWindow();
  }
  return view;
}

// The lambdas capture results by reference and those results are read after with_view returns, so
// run_on_main must have run fn by then. An unknown label leaves fn uncalled.
template <class F>
void QtWindows::with_view(std::string_view label, F&& fn) {
  runtime_.run_on_main([&] {
    auto it = table_.find(label);
    if (it != table_.end()) fn(it->second);
  });
}

// A label that is not in the table gives false.
bool QtWindows::exists(std::string_view label) {
  bool found = false;
  with_view(label, [&](PageView*) { found = true; });
  return found;
}

void QtWindows::show(std::string_view label) {
  with_view(label, [](PageView* v) { show_view(v, true); });
}

void QtWindows::show_without_focus(std::string_view label) {
  with_view(label, [](PageView* v) { show_view(v, false); });
}

void QtWindows::hide(std::string_view label) {
  with_view(label, [](PageView* v) { v->hide(); });
}

// Nothing happens for a hidden or non-focusable window, so focus never shows a window.
void QtWindows::focus(std::string_view label) {
  with_view(label, [](PageView* v) {
    if (!v->config().focusable || !v->isVisible()) return;
    v->raise();
    v->activateWindow();
  });
}

// Unlike create_view, this centres the whole frame on the screen the window is on. A 1920x1080
// screen at the origin and an 820x640 frame give (550, 220).
void QtWindows::center(std::string_view label) {
  with_view(label, [](PageView* v) {
    const QScreen* s = v->screen();
    if (!s) return;
    const QRect g = s->geometry();
    const QRect f = v->frameGeometry();
    v->move(g.x() + (g.width() - f.width()) / 2, g.y() + (g.height() - f.height()) / 2);
  });
}

// The config is updated first because decoration_flags reads it. Bits outside kDecorationFlags are
// kept, and an unchanged result returns before Qt would hide the window.
void QtWindows::set_decorations(std::string_view label, bool on) {
  with_view(label, [on](PageView* v) {
    v->config().decorations = on;
    const Qt::WindowFlags old = v->windowFlags();
    const Qt::WindowFlags flags = (old & ~kDecorationFlags) | decoration_flags(v->config());
    if (flags == old) return;
    // Qt hides a window whose flags change; it comes back where it was, without taking the focus.
    const bool visible = v->isVisible();
    const QPoint pos = v->pos();
    v->setWindowFlags(flags);
    if (visible) {
      v->move(pos);
      show_view(v, false);
    }
  });
}

// Non-positive sizes are ignored. The new size is kept in the config and applied as fixed or
// resizable, as the config says.
void QtWindows::set_inner_size(std::string_view label, int w, int h) {
  with_view(label, [w, h](PageView* v) {
    if (w <= 0 || h <= 0) return;
    v->config().width = w;
    v->config().height = h;
    if (v->config().resizable)
      v->resize(w, h);
    else
      v->setFixedSize(w, h);
  });
}

// x and y are physical pixels, turned into logical ones through the screen that contains the
// point.
void QtWindows::set_outer_position(std::string_view label, std::int32_t x, std::int32_t y) {
  with_view(label, [x, y](PageView* v) { v->move(physical_to_logical(QPoint(x, y))); });
}

// Example: an 800x600 frame with ratio 1.25 reports 1000x750. The result stays empty for an
// unknown label.
std::optional<PhysicalSize> QtWindows::outer_size(std::string_view label) {
  std::optional<PhysicalSize> out;
  with_view(label, [&](PageView* v) {
    const QSize s = v->frameGeometry().size();
    const double d = v->devicePixelRatioF();
    out = PhysicalSize{std::int32_t(std::lround(s.width() * d)),
                       std::int32_t(std::lround(s.height() * d))};
  });
  return out;
}

void QtWindows::set_ignore_mouse(std::string_view label, bool ignore) {
  with_view(label, [ignore](PageView* v) {
    Qt::WindowFlags flags = v->windowFlags();
    flags.setFlag(Qt::WindowTransparentForInput, ignore);
    // QWidget::setWindowFlags would unmap and map the window again (a visible flicker); the native
    // window takes the input change in place.
    if (QWindow* w = v->windowHandle()) {
      // overrideWindowFlags only updates the widget's record of its flags, so later reads of
      // windowFlags agree with what the native window was given.
      v->overrideWindowFlags(flags);
      w->setFlags(flags);
    } else {
      // A view with no native window yet has nothing to unmap, so the ordinary call causes no
      // flicker.
      v->setWindowFlags(flags);
    }
  });
}

bool QtWindows::is_visible(std::string_view label) {
  bool visible = false;
  with_view(label, [&](PageView* v) { visible = v->isVisible(); });
  return visible;
}

// Each screen is listed in Qt's order and converted by to_monitor. An empty list means Qt knows no
// screen.
std::optional<std::vector<Monitor>> QtWindows::monitors() {
  std::optional<std::vector<Monitor>> out;
  runtime_.run_on_main([&] {
    std::vector<Monitor> list;
    for (const QScreen* s : QGuiApplication::screens()) list.push_back(to_monitor(s));
    out = std::move(list);
  });
  return out;
}

// The result is empty for an unknown label or for a window Qt places on no screen.
std::optional<Monitor> QtWindows::current_monitor(std::string_view label) {
  std::optional<Monitor> out;
  with_view(label, [&](PageView* v) {
    if (const QScreen* s = v->screen()) out = to_monitor(s);
  });
  return out;
}

std::optional<Monitor> QtWindows::primary_monitor() {
  std::optional<Monitor> out;
  runtime_.run_on_main([&] {
    if (const QScreen* s = QGuiApplication::primaryScreen()) out = to_monitor(s);
  });
  return out;
}

std::optional<PhysicalPoint> QtWindows::pointer_position() {
  std::optional<PhysicalPoint> out;
  runtime_.run_on_main([&] {
    // The X server knows the pointer in device pixels; QCursor would round it to logical ones.
    if (xcb_connection_t* c = x11_connection()) {
      // The pointer is queried against the first screen's root window, so root_x and root_y are
      // relative to that root.
      const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
      if (auto* r = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr)) {
        out = PhysicalPoint{double(r->root_x), double(r->root_y)};
        std::free(r);
        return;
      }
    }
    // Without X11, the logical cursor is scaled back from its screen's corner, the inverse of
    // physical_to_logical: (2240, 200) on a ratio 1.5 screen at (1920, 0) gives (2400, 300).
    const QPoint p = QCursor::pos();
    const QScreen* s = QGuiApplication::screenAt(p);
    if (!s) s = QGuiApplication::primaryScreen();
    if (!s) return;
    const QPoint o = s->geometry().topLeft();
    const double d = s->devicePixelRatio();
    out = PhysicalPoint{o.x() + (p.x() - o.x()) * d, o.y() + (p.y() - o.y()) * d};
  });
  return out;
}

// Lightness below 128 counts as dark, so a window colour of lightness 40 gives "dark" and 200
// gives "light". The result is empty for an unknown label.
std::optional<std::string> QtWindows::theme(std::string_view label) {
  // Qt 6.4 has no colour-scheme hint: the palette follows the desktop's colours, and a dark
  // window background is what a dark theme gives. A window without a palette of its own shows
  // the application's.
  std::optional<std::string> out;
  with_view(label, [&](PageView* view) {
    const QPalette palette =
        view->testAttribute(Qt::WA_SetPalette) ? view->palette() : QGuiApplication::palette();
    out = palette.color(QPalette::Window).lightness() < 128 ? "dark" : "light";
  });
  return out;
}

}  // namespace vz::shell::detail
