#include "shell/qt/shell.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QThread>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlScheme>
#include <atomic>
#include <optional>
#include <thread>

#include "shell/qt/dialogs.h"
#include "shell/qt/page.h"
#include "shell/qt/window.h"

namespace vz::shell {
namespace {

void register_scheme() {
  static bool done = false;
  if (done) return;
  done = true;
  QWebEngineUrlScheme scheme(QByteArray(kAppScheme.data(), qsizetype(kAppScheme.size())));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                  QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

bool on_qt_main_thread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

void post_to_qt_main(std::function<void()> fn) {
  if (auto* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

class QtEvents final : public Events {
 public:
  explicit QtEvents(detail::WindowTable& table) : table_(table) {}
  void emit_all(std::string_view event, const Json& payload) override {
    send(std::nullopt, event, payload);
  }
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    send(std::string(label), event, payload);
  }

 private:
  // Queued like replies, so that one page sees replies and events in the order they were sent.
  void send(std::optional<std::string> label, std::string_view event, const Json& payload) {
    std::string text;
    try {
      text = payload.dump();
    } catch (const Json::exception&) {
      return;  // an event that cannot be written is dropped, like any failed emit
    }
    post_to_qt_main([&table = table_, label = std::move(label),
                     name = QString::fromUtf8(event.data(), qsizetype(event.size())),
                     text = QString::fromStdString(text)] {
      for (const auto& [l, view] : table)
        if ((!label || l == *label) && view->host()) emit view->host()->emitted(name, text);
    });
  }

  detail::WindowTable& table_;
};

class QtClipboard final : public Clipboard {
 public:
  explicit QtClipboard(Runtime& runtime) : runtime_(runtime) {}
  std::expected<std::optional<std::string>, std::string> read_text() override {
    std::optional<std::string> out;
    runtime_.run_on_main([&] {
      const QMimeData* data = QGuiApplication::clipboard()->mimeData();
      if (data && data->hasText()) out = data->text().toStdString();
    });
    return out;
  }
  std::expected<void, std::string> write_text(const std::string& text) override {
    runtime_.run_on_main(
        [&] { QGuiApplication::clipboard()->setText(QString::fromStdString(text)); });
    return {};
  }

 private:
  Runtime& runtime_;
};

}  // namespace

struct QtShell::Impl {
  std::unique_ptr<QApplication> app;
  std::unique_ptr<TaskPool> pool;
  CommandHandler handler;
  CloseHook close_hook;
  PageResetHook page_reset_hook;
  detail::WindowTable table;
  QWebEngineProfile* profile = nullptr;
  detail::SchemeHandler* scheme = nullptr;
  std::unique_ptr<QtEvents> events;
  std::unique_ptr<detail::QtWindows> windows;
  std::unique_ptr<QtClipboard> clipboard;
  std::unique_ptr<Dialogs> dialogs;

  // Created with the first window, so a process that shows no page starts no web engine.
  QWebEngineProfile* web_profile() {
    if (profile) return profile;
    profile = new QWebEngineProfile();  // off the record: the pages keep nothing on disk
    scheme = new detail::SchemeHandler(profile);
    profile->installUrlSchemeHandler(QByteArray(kAppScheme.data(), qsizetype(kAppScheme.size())),
                                     scheme);
    return profile;
  }
};

QtShell::QtShell(int& argc, char** argv) : impl_(std::make_unique<Impl>()) {
  register_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  impl_->app = std::make_unique<QApplication>(argc, argv);
  // The program lives in the tray: closing or hiding its windows never ends it.
  QApplication::setQuitOnLastWindowClosed(false);
  impl_->pool = std::make_unique<TaskPool>(16, post_to_qt_main, on_qt_main_thread);
  impl_->events = std::make_unique<QtEvents>(impl_->table);
  impl_->windows = std::make_unique<detail::QtWindows>(*impl_->pool, impl_->table);
  impl_->clipboard = std::make_unique<QtClipboard>(*impl_->pool);
  impl_->dialogs = detail::make_qt_dialogs(*impl_->pool);
}

void QtShell::stop_tasks() {
  // Tasks may still wait on run_on_main, so the main thread keeps serving posts while they end.
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    impl_->pool->shutdown();
    joined = true;
    post_to_qt_main([] {});  // wakes the loop below
  });
  while (!joined) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  joiner.join();
}

QtShell::~QtShell() {
  stop_tasks();
  for (auto& [label, view] : impl_->table) delete view;
  impl_->table.clear();
  delete impl_->profile;
  impl_->windows.reset();
  impl_->clipboard.reset();
  impl_->events.reset();
  impl_->pool.reset();
  impl_->app.reset();
}

Runtime& QtShell::runtime() {
  return *impl_->pool;
}
Events& QtShell::events() {
  return *impl_->events;
}
Windows& QtShell::windows() {
  return *impl_->windows;
}
Clipboard& QtShell::clipboard() {
  return *impl_->clipboard;
}
Dialogs& QtShell::dialogs() {
  return *impl_->dialogs;
}

void QtShell::set_command_handler(CommandHandler handler) {
  impl_->pool->run_on_main([&] { impl_->handler = std::move(handler); });
}

void QtShell::set_close_hook(CloseHook hook) {
  impl_->pool->run_on_main([&] { impl_->close_hook = std::move(hook); });
}

void QtShell::set_page_reset_hook(PageResetHook hook) {
  impl_->pool->run_on_main([&] { impl_->page_reset_hook = std::move(hook); });
}

bool QtShell::create_window(const WindowConfig& config) {
  bool created = false;
  impl_->pool->run_on_main([&] {
    if (impl_->table.contains(config.label)) return;
    impl_->table.emplace(config.label,
                         detail::create_view(impl_->web_profile(), config, impl_->close_hook,
                                             impl_->page_reset_hook, impl_->handler));
    created = true;
  });
  return created;
}

void QtShell::attach_channel(QWebEnginePage& page, const std::string& label) {
  impl_->pool->run_on_main([&] { detail::install_channel(&page, label, impl_->handler); });
}

QWebEngineView* QtShell::view(std::string_view label) {
  QWebEngineView* out = nullptr;
  impl_->pool->run_on_main([&] {
    auto it = impl_->table.find(label);
    if (it != impl_->table.end()) out = it->second;
  });
  return out;
}

int QtShell::run(std::function<void()> on_ready, std::function<void()> on_exit) {
  // Queued before the loop starts, so it is the first thing the loop does.
  QMetaObject::invokeMethod(
      impl_->app.get(),
      [ready = std::move(on_ready)] {
        if (ready) ready();
      },
      Qt::QueuedConnection);
  const int code = QApplication::exec();
  if (on_exit) on_exit();
  return code;
}

void QtShell::quit(int code) {
  post_to_qt_main([code] { QCoreApplication::exit(code); });
}

}  // namespace vz::shell
