#pragma once
// The tray icon and its menu as components see them. The menu is plain data, built whole by the
// tray component and rendered by the shell; the shell never decides what it holds.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::shell {

struct MenuItem {
  enum class Kind { Item, Check, Submenu, Separator };
  Kind kind = Kind::Item;
  std::string id;
  // Shown exactly as written: the shell gives no character a mnemonic meaning.
  std::string label;
  bool enabled = true;
  bool checked = false;  // Check items only
  // An accelerator text ("CmdOrCtrl+Q") shown beside the label; it binds no key.
  std::string accelerator;
  std::vector<MenuItem> items;  // Submenu items only
  bool operator==(const MenuItem&) const = default;
};
using Menu = std::vector<MenuItem>;
// Called on the main thread with the id of the clicked item of the menu it was given with.
using MenuHandler = std::function<void(const std::string& id)>;

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Down, Up };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};
// Called on the main thread. The menu opens on the right button by itself.
using TrayIconHandler = std::function<void(const TrayIconEvent&)>;

struct TrayIconSpec {
  std::string id;
  std::string png;  // the image file's bytes
  std::string tooltip;
  Menu menu;
  MenuHandler on_menu;
  TrayIconHandler on_event;
};

// Icons by id. Callable from any thread; each call is done on the main thread before it returns.
// An id that names no icon makes a setter fail.
class Tray {
 public:
  virtual ~Tray() = default;
  // A desktop without a tray is no failure: the icon shows once a tray starts.
  virtual std::expected<void, std::string> create(TrayIconSpec spec) = 0;
  virtual bool exists(std::string_view id) = 0;
  // Whether the desktop offers a tray right now.
  virtual bool host_present() = 0;
  virtual std::expected<void, std::string> set_icon(std::string_view id, std::string_view png) = 0;
  virtual std::expected<void, std::string> set_menu(std::string_view id, Menu menu,
                                                    MenuHandler on_menu) = 0;
  virtual std::expected<void, std::string> set_tooltip(std::string_view id,
                                                       const std::string& tooltip) = 0;
};

}  // namespace vz::shell
