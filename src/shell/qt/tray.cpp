/*
 * Keeps the program's tray icons by id, each a QSystemTrayIcon paired with a QMenu built from a
 * Menu description. Every public method does its work inside runtime_.run_on_main, so the icons_
 * table and all Qt objects are touched only on the main thread, and results are carried out
 * through captured locals. Lookups by id for the setters go through with_icon. Menu labels are
 * escaped according to dbus_menus_, which is fixed when the first icon is made. Menu clicks reach
 * the program's handler through a queued call.
 */
#include "shell/qt/tray.h"

#include <QAction>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QEvent>
#include <QIcon>
#include <QImage>
#include <QKeySequence>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace vz::shell::detail {
namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// Shows its accelerator beside the label without acting on it: the working shortcuts are the
// program's global ones.
class DisplayOnlyAction final : public QAction {
 public:
  using QAction::QAction;

 protected:
  // Returning true marks the shortcut event as handled, so pressing the key sequence never
  // triggers the action; all other events take QAction's normal path.
  bool event(QEvent* e) override {
    if (e->type() == QEvent::Shortcut) return true;
    return QAction::event(e);
  }
};

// What Qt itself asks before it chooses a StatusNotifierItem over the XEmbed tray.
bool status_notifier_host_registered() {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusInterface watcher("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "org.kde.StatusNotifierWatcher", bus);
  // With no watcher service on the bus the interface is invalid, and the answer is false, meaning
  // the XEmbed tray.
  return watcher.isValid() && watcher.property("IsStatusNotifierHostRegistered").toBool();
}

// Every submenu and action is parented to the menu it sits in, so deleting the top menu deletes
// the whole tree. All actions share one handler through the shared_ptr, which lives as long as any
// action that copied it.
void fill_menu(QMenu* menu, const Menu& items, const std::shared_ptr<MenuHandler>& handler,
               bool dbus) {
  for (const auto& item : items) {
    const QString text = qs(literal_menu_text(item.label, dbus));
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        menu->addSeparator();
        break;
      case MenuItem::Kind::Submenu: {
        auto* sub = new QMenu(text, menu);
        fill_menu(sub, item.items, handler, dbus);
        // addMenu returns the submenu's own action, so disabling it greys out the entry and blocks
        // the whole submenu.
        menu->addMenu(sub)->setEnabled(item.enabled);
        break;
      }
      case MenuItem::Kind::Item:
      case MenuItem::Kind::Check: {
        auto* action = new DisplayOnlyAction(text, menu);
        action->setEnabled(item.enabled);
        if (item.kind == MenuItem::Kind::Check) {
          action->setCheckable(true);
          action->setChecked(item.checked);
        }
        if (!item.accelerator.empty()) {
          action->setShortcut(QKeySequence::fromString(qs(accelerator_key_text(item.accelerator))));
          action->setShortcutVisibleInContextMenu(true);
        }
        // Delivered after the menu has finished with the click, so the handler may replace it.
        QObject::connect(action, &QAction::triggered, action, [handler, id = item.id] {
          // Queued on the application object, so the handler runs on the main thread after the
          // triggered signal has returned.
          QMetaObject::invokeMethod(
              QCoreApplication::instance(), [handler, id] { (*handler)(id); },
              Qt::QueuedConnection);
        });
        menu->addAction(action);
        break;
      }
    }
  }
}

QMenu* build_menu(const Menu& items, MenuHandler on_menu, bool dbus) {
  auto* menu = new QMenu();
  // An empty handler is replaced by a no-op, so (*handler)(id) never calls an empty std::function,
  // which would throw.
  auto handler = std::make_shared<MenuHandler>(on_menu ? std::move(on_menu)
                                                       : MenuHandler([](const std::string&) {}));
  fill_menu(menu, items, handler, dbus);
  return menu;
}

// A menu the user still has open goes once it closes, so the click in it still arrives.
void retire_menu(QMenu* menu) {
  if (!menu) return;
  if (menu->isVisible()) {
    // The deletion is scheduled when the menu hides and runs later from the event loop, after the
    // triggered signal of the clicked action has been sent.
    QObject::connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
  } else {
    menu->deleteLater();
  }
}

// Only PNG data is accepted; an image that does not decode leaves the tray untouched and returns
// an error.
std::expected<QIcon, std::string> decode_icon(std::string_view png) {
  QImage image;
  if (!image.loadFromData(reinterpret_cast<const uchar*>(png.data()), qsizetype(png.size()),
                          "PNG")) {
    return std::unexpected(std::string("the tray image could not be decoded"));
  }
  return QIcon(QPixmap::fromImage(image));
}

TrayIconEvent event_of(QSystemTrayIcon::ActivationReason reason) {
  using E = TrayIconEvent;
  switch (reason) {
    case QSystemTrayIcon::Context:
      return {E::Kind::Click, E::Button::Right, E::ButtonState::Up};
    case QSystemTrayIcon::DoubleClick:
      return {E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up};
    case QSystemTrayIcon::MiddleClick:
      return {E::Kind::Click, E::Button::Middle, E::ButtonState::Up};
    case QSystemTrayIcon::Trigger:
    case QSystemTrayIcon::Unknown:
      break;
  }
  // Qt reports one Trigger per left click, with no separate press and release.
  return {E::Kind::Click, E::Button::Left, E::ButtonState::Up};
}

std::string unknown_icon(std::string_view id) {
  return "no tray icon " + std::string(id);
}

}  // namespace

// Example: "A&B&C_d" gives "A&&B&&C_d" for a QMenu, and "A&&B&C__d" over D-Bus, where an
// underscore is doubled so that it is not read as a mnemonic mark.
std::string literal_menu_text(const std::string& label, bool dbus_menu) {
  std::string out;
  out.reserve(label.size() + 2);
  bool first_ampersand = true;
  for (char c : label) {
    if (c == '&') {
      // QMenu reads "&&" as one '&'. Over D-Bus Qt turns the first '&' into '_', so "&&" arrives
      // as "_&", which shows a single '&'; later ones pass unchanged and mean nothing there.
      out += (!dbus_menu || first_ampersand) ? "&&" : "&";
      first_ampersand = false;
    } else if (c == '_' && dbus_menu) {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

// Splits at each '+', maps modifier names case-insensitively to Qt's names and keeps any other
// token as written. Example: "CmdOrCtrl+shift+K" becomes "Ctrl+Shift+K".
std::string accelerator_key_text(const std::string& accelerator) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = accelerator.find('+', start);
    // For the last token the count is npos, so substr takes everything left to the end of the
    // string.
    std::string token = accelerator.substr(start, plus == std::string::npos ? plus : plus - start);
    std::string lower = token;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "commandorcontrol" || lower == "cmdorctrl" || lower == "control" ||
        lower == "ctrl")
      token = "Ctrl";
    else if (lower == "alt" || lower == "option")
      token = "Alt";
    else if (lower == "shift")
      token = "Shift";
    else if (lower == "super" || lower == "meta" || lower == "command" || lower == "cmd")
      token = "Meta";
    if (!out.empty()) out += "+";
    out += token;
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return out;
}

// A QSystemTrayIcon does not take ownership of its context menu, and the menu has no parent, so
// each is deleted on its own.
QtTray::~QtTray() {
  for (auto& [id, icon] : icons_) {
    delete icon.icon;
    delete icon.menu;
  }
}

// A duplicate id or undecodable PNG fails before any Qt object is made, so an error leaves nothing
// behind.
std::expected<void, std::string> QtTray::create(TrayIconSpec spec) {
  std::expected<void, std::string> out;
  runtime_.run_on_main([&] {
    if (icons_.contains(spec.id)) {
      out = std::unexpected("tray icon " + spec.id + " exists already");
      return;
    }
    auto icon = decode_icon(spec.png);
    if (!icon) {
      out = std::unexpected(icon.error());
      return;
    }
    // Decided once, as Qt decides it when the first icon is made.
    if (icons_.empty()) dbus_menus_ = status_notifier_host_registered();
    auto* tray = new QSystemTrayIcon(*icon);
    tray->setToolTip(qs(spec.tooltip));
    QMenu* menu = build_menu(spec.menu, std::move(spec.on_menu), dbus_menus_);
    tray->setContextMenu(menu);
    if (spec.on_event) {
      QObject::connect(tray, &QSystemTrayIcon::activated, tray,
                       [handler = std::move(spec.on_event)](QSystemTrayIcon::ActivationReason r) {
                         handler(event_of(r));
                       });
    }
    // With no tray yet Qt waits for one and docks the icon when it appears.
    tray->show();
    // The PNG bytes are kept so that set_icon can skip an image identical to the current one.
    icons_.emplace(spec.id, Icon{tray, menu, std::move(spec.png)});
  });
  return out;
}

bool QtTray::exists(std::string_view id) {
  bool found = false;
  runtime_.run_on_main([&] { found = icons_.find(id) != icons_.end(); });
  return found;
}

bool QtTray::host_present() {
  bool present = false;
  // Asked on the main thread; the answer reflects the host at this moment and can change later.
  runtime_.run_on_main([&] { present = QSystemTrayIcon::isSystemTrayAvailable(); });
  return present;
}

// Runs fn with the icon's entry on the main thread and returns fn's result; an unknown id returns
// an error and fn is not called.
template <class F>
std::expected<void, std::string> QtTray::with_icon(std::string_view id, F&& fn) {
  std::expected<void, std::string> out;
  runtime_.run_on_main([&] {
    auto it = icons_.find(id);
    if (it == icons_.end()) {
      out = std::unexpected(unknown_icon(id));
      return;
    }
    out = fn(it->second);
  });
  return out;
}

std::expected<void, std::string> QtTray::set_icon(std::string_view id, std::string_view png) {
  return with_icon(id, [&](Icon& icon) -> std::expected<void, std::string> {
    if (icon.png == png) return {};  // an unchanged image would only make the panel redraw
    auto decoded = decode_icon(png);
    if (!decoded) return std::unexpected(decoded.error());
    icon.icon->setIcon(*decoded);
    icon.png = std::string(png);
    return {};
  });
}

std::expected<void, std::string> QtTray::set_menu(std::string_view id, Menu menu,
                                                  MenuHandler on_menu) {
  return with_icon(id, [&](Icon& icon) -> std::expected<void, std::string> {
    // The new menu is installed before the old one is retired, so the icon never holds a menu that
    // has been deleted; std::exchange hands back the old pointer.
    QMenu* fresh = build_menu(menu, std::move(on_menu), dbus_menus_);
    icon.icon->setContextMenu(fresh);
    retire_menu(std::exchange(icon.menu, fresh));
    return {};
  });
}

std::expected<void, std::string> QtTray::set_tooltip(std::string_view id,
                                                     const std::string& tooltip) {
  return with_icon(id, [&](Icon& icon) -> std::expected<void, std::string> {
    icon.icon->setToolTip(qs(tooltip));
    return {};
  });
}

}  // namespace vz::shell::detail
