#include "shell/qt/shell.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QThread>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlScheme>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shell/qt/dialogs.h"
#include "shell/qt/page.h"
#include "shell/qt/tray.h"
#include "shell/qt/window.h"
#include "shell/qt/x11_clipboard.h"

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

// The pages are two small documents, cheap to draw in software, while the OpenGL stack that would
// draw them (on a machine without a GPU driver: Mesa's software rasteriser and LLVM) costs tens of
// megabytes for the whole life of the program. Both pages are of one site and share one renderer
// process, and audio capture runs in the browser process rather than in a process of its own.
// What the user has set in the environment wins.
void set_engine_defaults() {
  const QByteArray quick = qgetenv("QT_QUICK_BACKEND");
  if (quick.isEmpty() || quick == "software") {
    if (quick.isEmpty()) qputenv("QT_QUICK_BACKEND", "software");
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
      qputenv("QT_XCB_GL_INTEGRATION", "none");
  }
  QByteArray flags = "--process-per-site --disable-features=AudioServiceOutOfProcess";
  const QByteArray own = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  if (!own.isEmpty()) flags += ' ' + own;
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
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

// Another application's text is read on a connection of our own: Qt's own read waits on the
// main thread, up to twice five seconds for an application that does not answer.
constexpr std::chrono::milliseconds kClipboardReadLimit{500};

class QtClipboard final : public Clipboard, private QAbstractNativeEventFilter {
 public:
  explicit QtClipboard(Runtime& runtime) : runtime_(runtime) {
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
      conn_ = x11->connection();
      clipboard_ = detail::intern_atom(conn_, "CLIPBOARD");
      targets_ = detail::intern_atom(conn_, "TARGETS");
      timestamp_ = detail::intern_atom(conn_, "TIMESTAMP");
    }
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
  ~QtClipboard() override {
    if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
  }

  std::expected<std::optional<std::string>, std::string> read_text() override {
    std::optional<std::optional<std::string>> own;  // set when the clipboard is ours
    runtime_.run_on_main([&] {
      if (!conn_ || owned()) own = own_text();
    });
    if (own) return *own;
    return reader_.read_text(kClipboardReadLimit);
  }
  std::expected<void, std::string> write_text(const std::string& text) override {
    bool taken = false;
    runtime_.run_on_main([&] { taken = set_text(text); });
    if (!taken) return std::unexpected(std::string(kNotOwner));
    return {};
  }
  bool holds(const std::string& text) override {
    bool same = false;
    runtime_.run_on_main([&] { same = holds_now(text); });
    return same;
  }
  std::expected<bool, std::string> replace_text(const std::string& expected,
                                                const std::string& text) override {
    std::optional<bool> taken;  // none: the clipboard changed meanwhile, nothing written
    runtime_.run_on_main([&] {
      if (holds_now(expected)) taken = set_text(text);
    });
    if (!taken) return false;
    if (!*taken) return std::unexpected(std::string(kNotOwner));
    return true;
  }
  std::optional<std::uint64_t> focused_reader() override {
    if (!conn_) return std::nullopt;
    return reader_.focused_client();
  }
  std::shared_ptr<void> watch_reads(std::function<void(std::uint64_t)> on_read) override {
    auto watch = std::make_shared<Watch>(std::move(on_read));
    std::lock_guard lock(watches_mutex_);
    std::erase_if(watches_, [](const std::weak_ptr<Watch>& w) { return w.expired(); });
    watches_.push_back(watch);
    return watch;
  }

 private:
  using Watch = std::function<void(std::uint64_t)>;
  static constexpr const char* kNotOwner = "the X server left the clipboard with another owner";

  // Qt goes by its own record, which lags behind a change of owner it has not yet been told of;
  // the server's word decides. On the main thread, as everything below.
  bool owned() const {
    return QGuiApplication::clipboard()->ownsClipboard() &&
           (!conn_ || detail::owns_clipboard(conn_, clipboard_));
  }
  std::optional<std::string> own_text() const {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (data && data->hasText()) return data->text().toStdString();
    return std::nullopt;
  }
  bool holds_now(const std::string& text) const { return owned() && own_text() == text; }
  bool set_text(const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    return owned();
  }

  // Sees each request for the clipboard before Qt answers it.
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (!conn_ || type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
    const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
    if (request->selection != clipboard_ || request->target == targets_ ||
        request->target == timestamp_)
      return false;
    const std::uint64_t reader = detail::client_of(conn_, request->requestor);
    std::vector<std::shared_ptr<Watch>> live;
    {
      std::lock_guard lock(watches_mutex_);
      for (const auto& w : watches_)
        if (auto watch = w.lock()) live.push_back(std::move(watch));
    }
    for (const auto& watch : live) (*watch)(reader);
    return false;
  }

  Runtime& runtime_;
  xcb_connection_t* conn_ = nullptr;  // Qt's own, used on the main thread only
  xcb_atom_t clipboard_ = XCB_NONE, targets_ = XCB_NONE, timestamp_ = XCB_NONE;
  detail::X11ClipboardReader reader_;
  std::mutex watches_mutex_;
  std::vector<std::weak_ptr<Watch>> watches_;
};

class QtEventLoop final : public EventLoop {
 public:
  void quit(int code) override {
    post_to_qt_main([code] { QCoreApplication::exit(code); });
  }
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
  std::unique_ptr<detail::QtTray> tray;
  QtEventLoop loop;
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
  set_engine_defaults();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  impl_->app = std::make_unique<QApplication>(argc, argv);
  // The program lives in the tray: closing or hiding its windows never ends it.
  QApplication::setQuitOnLastWindowClosed(false);
  impl_->pool = std::make_unique<TaskPool>(kTaskThreadCap, post_to_qt_main, on_qt_main_thread);
  impl_->events = std::make_unique<QtEvents>(impl_->table);
  impl_->windows = std::make_unique<detail::QtWindows>(*impl_->pool, impl_->table);
  impl_->clipboard = std::make_unique<QtClipboard>(*impl_->pool);
  impl_->tray = std::make_unique<detail::QtTray>(*impl_->pool);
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
  impl_->tray.reset();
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
Tray& QtShell::tray() {
  return *impl_->tray;
}
EventLoop& QtShell::loop() {
  return impl_->loop;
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
  impl_->loop.quit(code);
}

}  // namespace vz::shell
