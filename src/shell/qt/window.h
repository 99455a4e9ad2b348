#pragma once
// Inside the Qt shell: a window is one web view with its page, built from a WindowConfig.
#include <QWebEngineView>
#include <functional>
#include <map>
#include <string>

#include "shell/qt/shell.h"

class QWebEngineProfile;

namespace vz::shell::detail {

class PageHost;

class PageView final : public QWebEngineView {
  Q_OBJECT
 public:
  PageView(WindowConfig config, const CloseHook& close_hook);
  WindowConfig& config() { return config_; }
  PageHost* host() const { return host_; }
  void set_host(PageHost* host) { host_ = host; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void childEvent(QChildEvent* event) override;

 private:
  WindowConfig config_;
  const CloseHook& close_hook_;
  PageHost* host_ = nullptr;
};

// Labels to windows; used on the main thread only.
using WindowTable = std::map<std::string, PageView*, std::less<>>;

// Builds the window, its page and channel, and starts loading the page.
PageView* create_view(QWebEngineProfile* profile, const WindowConfig& config,
                      const CloseHook& close_hook, const PageResetHook& reset_hook,
                      const CommandHandler& handler);

class QtWindows final : public Windows {
 public:
  QtWindows(Runtime& runtime, WindowTable& table) : runtime_(runtime), table_(table) {}
  bool exists(std::string_view label) override;
  void show(std::string_view label) override;
  void show_without_focus(std::string_view label) override;
  void hide(std::string_view label) override;
  void focus(std::string_view label) override;
  void center(std::string_view label) override;
  void set_decorations(std::string_view label, bool on) override;
  void set_inner_size(std::string_view label, int logical_width, int logical_height) override;
  void set_outer_position(std::string_view label, std::int32_t x, std::int32_t y) override;
  std::optional<PhysicalSize> outer_size(std::string_view label) override;
  void set_ignore_mouse(std::string_view label, bool ignore) override;
  bool is_visible(std::string_view label) override;
  std::optional<std::vector<Monitor>> monitors() override;
  std::optional<Monitor> current_monitor(std::string_view label) override;
  std::optional<Monitor> primary_monitor() override;
  std::optional<PhysicalPoint> pointer_position() override;
  std::string theme(std::string_view label) override;

 private:
  // Runs fn(view) on the main thread when the window exists.
  template <class F>
  void with_view(std::string_view label, F&& fn);

  Runtime& runtime_;
  WindowTable& table_;
};

}  // namespace vz::shell::detail
