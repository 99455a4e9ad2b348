#include "app/run.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QString>
#include <QtGlobal>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/setup.h"
#include "config/app_config.h"
#include "config/dotenv.h"
#include "core/app.h"
#include "core/fatal.h"
#include "hotkey/hotkey.h"
#include "platform/linux/autostart.h"
#include "platform/linux/folders.h"
#include "platform/linux/microphone.h"
#include "platform/linux/opener.h"
#include "platform/linux/processes.h"
#include "platform/linux/secrets.h"
#include "platform/linux/x11_keys.h"
#include "platform/linux/x11_shortcuts.h"
#include "shell/launcher.h"
#include "shell/log.h"
#include "shell/qt/shell.h"
#include "shell/store.h"
#include "transcription/server.h"
#include "updates/updates.h"
#include "window/window_config.h"

namespace vz {
namespace {

constexpr std::string_view kTarget = "vozelle_lib";
constexpr std::string_view kInstanceName = "app.vozelle.instance";

// Ends start-up with `message` on standard error and in the log file, which may not be set up yet.
[[noreturn]] void fail_start(const platform::Folders& folders, std::string_view message) {
  log::init(platform::log_dir(folders), nullptr);
  fatal(message);
}

// Qt reports a display it cannot reach with warnings and then a fatal message, after which it
// would abort. While the application is built, its messages are collected so that the program
// ends the way every start-up failure does, with the framework's own text.
struct QtBuildMessages {
  const platform::Folders* folders = nullptr;
  QtMessageHandler previous = nullptr;
  std::string text;
};
QtBuildMessages g_build_messages;

void on_qt_message_while_building(QtMsgType type, const QMessageLogContext& context,
                                  const QString& message) {
  auto& m = g_build_messages;
  if (!m.text.empty()) m.text += '\n';
  m.text += message.trimmed().toStdString();
  if (type != QtFatalMsg) {
    if (m.previous) m.previous(type, context, message);
    return;
  }
  fail_start(*m.folders, "building the application failed: " + m.text);
}

std::unique_ptr<shell::QtShell> build_shell(int& argc, char** argv,
                                            const platform::Folders& folders) {
  g_build_messages.folders = &folders;
  g_build_messages.previous = qInstallMessageHandler(on_qt_message_while_building);
  auto shell = std::make_unique<shell::QtShell>(argc, argv);
  qInstallMessageHandler(g_build_messages.previous);
  g_build_messages = {};
  return shell;
}

// SIGTERM, SIGINT and SIGHUP end the event loop like the tray's quit item, so the exit steps (the
// recognition server's stop among them) still run. The handler only writes the signal's number
// into a pipe that one thread of ours reads; no signal is ever blocked, so no other thread and no
// child process inherits a blocked exit signal.
struct ExitSignals {
  int pipe[2] = {-1, -1};
  std::mutex m;
  shell::QtShell* shell = nullptr;  // null once the event loop has ended
};
ExitSignals g_exit_signals;

void on_exit_signal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(g_exit_signals.pipe[1], &byte, 1);
  errno = saved;
}

void watch_exit_signals(shell::QtShell& shell) {
  auto& s = g_exit_signals;
  if (::pipe2(s.pipe, O_CLOEXEC) != 0) {
    log::warn(kTarget,
              "[exit] exit signals are not handled: " + std::generic_category().message(errno));
    return;
  }
  {
    std::lock_guard lock(s.m);
    s.shell = &shell;
  }
  std::thread([] {
    auto& s = g_exit_signals;
    for (;;) {
      unsigned char sig = 0;
      const ssize_t n = ::read(s.pipe[0], &sig, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return;
      std::lock_guard lock(s.m);
      if (!s.shell) continue;
      log::info(kTarget, "[exit] signal " + std::to_string(sig) + ", quitting");
      s.shell->quit(0);
    }
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

void stop_watching_exit_signals() {
  std::lock_guard lock(g_exit_signals.m);
  g_exit_signals.shell = nullptr;
}

void on_run_exit(App& app) {
  // Running downloads end now rather than keep the exit waiting for them.
  app.state->downloads->with([](auto& flags) {
    for (auto& [name, flag] : flags) flag->store(true);
  });
  // A pending update is installed now, then the recognition server is stopped.
  on_run_event(app, RunEvent::Exit);
  log::flush();
}

// Set when the event loop ended with shell::kRestartExitCode (after an update was installed): the
// program then starts again from this path once the event loop and every service are gone.
std::optional<std::filesystem::path> g_restart;

// Starts the installed program in this process's place, with the same arguments. By now every
// service has been torn down and the single-instance guard released, so the new program becomes
// the one instance. Returns only when the start failed.
void restart_program(const std::filesystem::path& exe, int argc, char** argv) {
  std::vector<std::string> args{exe.string()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  // Nothing this process still has open belongs to the new one.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(exe.c_str(), raw.data());
  std::string line =
      "vozelle: restart failed: " + exe.string() + ": " + std::strerror(errno) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The services the program registers, in the order they are set up.
struct Services {
  Services(shell::QtShell& shell, const platform::Folders& folders)
      : stores(platform::store_dir(folders)),
        launcher(folders.exe_dir),
        shortcuts([&runtime = shell.runtime()](std::function<void()> fn) {
          runtime.post_to_main(std::move(fn));
        }),
        autostart(platform::xdg_autostart_file(), platform::running_executable()) {}

  shell::SystemClock clock;
  shell::JsonFileStoreService stores;
  shell::ProcessLauncher launcher;
  platform::XdgOpener opener;
  platform::ProcProcessTable processes;
  platform::SecretServiceSecrets secrets;
  platform::X11GlobalShortcuts shortcuts;
  platform::X11KeyInjector keys;
  platform::XdgAutostart autostart;
  platform::DesktopMicrophoneConsent microphone;
};

void wire_app(App& app, shell::QtShell& shell, Services& services, const platform::Folders& folders,
              AppState& state) {
  app.runtime = &shell.runtime();
  app.clock = &services.clock;
  app.events = &shell.events();
  app.windows = &shell.windows();
  app.clipboard = &shell.clipboard();
  app.tray = &shell.tray();
  app.loop = &shell.loop();
  app.dialogs = &shell.dialogs();
  app.stores = &services.stores;
  app.launcher = &services.launcher;
  app.ports.folders = folders;
  app.ports.opener = &services.opener;
  app.ports.processes = &services.processes;
  app.ports.secrets = &services.secrets;
  app.ports.shortcuts = &services.shortcuts;
  app.ports.keys = &services.keys;
  app.ports.autostart = &services.autostart;
  app.ports.microphone = &services.microphone;
  app.state = &state;
}

void build_state(AppState& state) {
  state.config.replace(default_config());
  auto server = new_server_state();
  if (!server) fatal("Failed to build local HTTP client");
  state.server = *server;
}

void register_hooks(App& app, shell::QtShell& shell) {
  // Log records also reach the pages as events; no page listens to them today.
  shell::Events* events = app.events;
  log::set_page_target(
      [events](std::string_view level, std::string_view target, std::string_view msg) {
        events->emit_all("log://log", Json{{"level", level}, {"target", target}, {"message", msg}});
      });
  shell.set_close_hook([&app](std::string_view label) {
    return on_main_window_event(app, label, "close-requested");
  });
  // A shortcut capture left on by a settings page that reloaded or died would keep the dictation
  // shortcuts switched off with no page left to end it.
  shell.set_page_reset_hook([](std::string_view label) {
    if (label == "main") HOTKEY_CAPTURE_ACTIVE.store(false);
  });
  shell.set_command_handler(
      [&app](shell::Request&& request) { return dispatch_command(app, std::move(request)); });
}

}  // namespace

int app_main(int argc, char** argv) {
  const int code = run(argc, argv);
  if (g_restart) restart_program(*g_restart, argc, argv);
  return code;
}

int run(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  const auto skipped_dotenv = load_dotenv_files(std::filesystem::current_path(ec));
  take_chat_variables_from_environment();

  // Every file of the run (the guard's socket, the takes, the server's pid file and socket) lives
  // in the temporary folder, so both sockets must fit there: a guard that cannot listen would let
  // a second instance run beside this one.
  const platform::Folders folders = platform::linux_folders(
      std::max(shell::SingleInstance::socket_file(kInstanceName).size(), kServerSocketFile.size()));
  if (folders.temp.empty())
    fail_start(folders, "no private temporary folder could be made for this user");
  auto shell = build_shell(argc, argv, folders);

  shell::SingleInstance guard(folders.temp, std::string(kInstanceName));
  App app;
  auto shown = guard.acquire([&app] { on_second_instance(app, {}, {}); });
  if (shown && *shown == shell::SingleInstance::Role::Secondary) return 0;

  log::init(platform::log_dir(folders), nullptr);
  if (!shown) log::warn(kTarget, "[instance] no single-instance guard: " + shown.error());
  for (const auto& skipped : skipped_dotenv)
    log::warn(kTarget, "[dotenv] skipping " + skipped.path.string() + ": " + skipped.reason);

  Services services(*shell, folders);
  AppState state;
  build_state(state);
  wire_app(app, *shell, services, folders, state);
  register_hooks(app, *shell);
  for (const auto& config : {main_window_config(), overlay_window_config()}) {
    if (!shell->create_window(config))
      fatal("building the application failed: window " + config.label);
  }
  watch_exit_signals(*shell);
  const int code = shell->run(
      [&app, started] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        log::info(kTarget, "[startup] event loop ready after " + std::to_string(ms) + "ms");
        setup_app(app);
      },
      [&app] { on_run_exit(app); });
  stop_watching_exit_signals();
  // Tasks still running use the services and AppState below: let them end while those live.
  shell->stop_tasks();
  log::set_page_target(nullptr);
  if (code == shell::kRestartExitCode) {
    g_restart = folders.exe_dir / kExecutableName;
    return 0;
  }
  return code;
}

}  // namespace vz
