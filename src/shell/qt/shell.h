#pragma once
// Our desktop framework over Qt: the application and its event loop, windows by label, the pages
// on our own scheme with their page channel, the clipboard, the tray, message dialogs and the
// single-instance guard.
//
// Order of use in the program:
//   QtShell shell(argc, argv);                           // before anything else Qt
//   SingleInstance guard(folders.temp, "app.vozelle");   // a second launch stops here:
//   if (auto role = guard.acquire(on_show); role && *role == SingleInstance::Role::Secondary)
//     return 0;
//   shell.set_command_handler(...); shell.set_close_hook(...);
//   shell.create_window(main_config); shell.create_window(overlay_config);
//   return shell.run(setup, on_exit);
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/channel.h"
#include "shell/runtime.h"
#include "shell/services.h"
#include "shell/tray.h"

class QWebEnginePage;
class QWebEngineView;

namespace vz::shell {

// Pages are served from "vozelle://app/<path>" out of the ":/web/" resources, so every window
// shares one secure origin.
inline constexpr std::string_view kAppScheme = "vozelle";
inline constexpr std::string_view kAppHost = "app";

// A window as the program declares it. Sizes and positions are logical pixels.
struct WindowConfig {
  struct Point {
    int x = 0, y = 0;
  };
  std::string label;
  std::string page;  // path below the app origin, e.g. "index.html"
  std::string title;
  std::optional<Point> position;  // outer top-left corner; none lets the system choose
  int width = 800, height = 600;  // inner size
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;  // frame and title bar
  bool shadow = true;       // left to the window manager on X11
  bool transparent = false;
  bool always_on_top = false;
  bool visible = true;
  bool focus = true;  // take the focus when first shown (only when focusable)
  bool focusable = true;
  bool skip_taskbar = false;
  bool center = false;
};

// Called from a window's close event; true keeps the window open (the close is prevented).
using CloseHook = std::function<bool(std::string_view label)>;
// Called on the main thread when a window's page starts loading (also a reload) or its renderer
// process ends: whatever the old page had switched on for itself is gone with it.
using PageResetHook = std::function<void(std::string_view label)>;

class QtShell {
 public:
  // Registers our scheme, creates the QApplication and a task pool that grows on demand. Must be
  // the first Qt object of the process, made on the thread that becomes the main thread.
  QtShell(int& argc, char** argv);
  // Joins the task pool (still serving run_on_main meanwhile), then closes windows and Qt.
  ~QtShell();
  QtShell(const QtShell&) = delete;
  QtShell& operator=(const QtShell&) = delete;

  Runtime& runtime();
  Events& events();
  Windows& windows();
  Clipboard& clipboard();
  Tray& tray();
  EventLoop& loop();
  Dialogs& dialogs();

  // Called on the main thread for every invoke from one of our pages. The handler may keep the
  // request's reply and answer from any thread; returning false rejects the call with
  // "Command {name} not found".
  void set_command_handler(CommandHandler handler);
  void set_close_hook(CloseHook hook);
  void set_page_reset_hook(PageResetHook hook);

  // Creates the window and starts loading its page. A label already in use is refused.
  bool create_window(const WindowConfig& config);
  // The page channel, as a window has it, for a page the program builds itself (before its first
  // load). Its commands carry `label`; events go to windows only.
  void attach_channel(QWebEnginePage& page, const std::string& label);
  // The view of a window, for what the interfaces above do not cover; null when there is none.
  QWebEngineView* view(std::string_view label);

  // Runs the event loop until quit(). `on_ready` runs once on the main thread as the loop's
  // first piece of work; `on_exit` runs on the main thread after the loop has ended.
  int run(std::function<void()> on_ready, std::function<void()> on_exit);
  // Ends the event loop; callable from any thread.
  void quit(int code = 0);
  // Lets running and queued tasks finish (serving run_on_main meanwhile) and accepts no more.
  // Call on the main thread after run() returns, before what the tasks use goes away; the
  // destructor does it too.
  void stop_tasks();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One running instance per user: the first listens on an owner-only local socket in a private
// folder; a later launch connects, says "show" and must then exit. Use on the main thread, after
// QtShell exists.
class SingleInstance {
 public:
  enum class Role { Primary, Secondary };
  // `folder` must be a folder of this user that no one else can enter (mode 0700); `name` names
  // the socket file in it.
  SingleInstance(std::filesystem::path folder, std::string name);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Primary: this process now listens and `on_show` runs on the main thread at each later launch.
  // Secondary: another instance answered and was told to show itself. An error (an unsafe folder,
  // a socket that cannot be made) leaves the process without a guard.
  std::expected<Role, std::string> acquire(std::function<void()> on_show);
  // The socket file's name for `name`, for a caller choosing a folder with room for its path.
  static std::string socket_file(std::string_view name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vz::shell
