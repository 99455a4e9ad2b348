#include "app/run.h"

#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/dotenv.h"
#include "app/fatal.h"
#include "app/setup.h"
#include "config/app_config.h"
#include "core/app.h"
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
void on_run_exit(App& app) {
  // Running downloads end now rather than keep the exit waiting for them.
  app.state->downloads->with([](auto& flags) {
    for (auto& [name, flag] : flags) flag->store(true);
  });
  // A pending update is installed now, then the recognition server is stopped.
  on_run_event(app, RunEvent::Exit);
  log::flush();
}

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

// SIGTERM, SIGINT and SIGHUP end the event loop like the tray's quit item, so the exit steps (the
// recognition server's stop among them) still run. The signals are blocked in every thread and
// taken by one waiting thread.
void block_exit_signals(sigset_t& set) {
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

int run(int argc, char** argv, std::optional<std::filesystem::path>& restart) {
  const auto started = std::chrono::steady_clock::now();
  sigset_t exit_signals;
  block_exit_signals(exit_signals);
  std::error_code ec;
  load_dotenv_files(std::filesystem::current_path(ec));

  shell::QtShell shell(argc, argv);
  platform::Folders folders = platform::linux_folders();

  shell::SingleInstance guard(folders.temp, "app.vozelle.instance");
  App app;
  auto shown = guard.acquire([&app] { on_second_instance(app, {}, {}); });
  if (shown && *shown == shell::SingleInstance::Role::Secondary) return 0;

  log::init(platform::log_dir(folders), nullptr);
  if (!shown) log::warn("vozelle_lib", "[instance] no single-instance guard: " + shown.error());

  shell::SystemClock clock;
  shell::JsonFileStoreService stores(platform::store_dir(folders));
  shell::ProcessLauncher launcher(folders.exe_dir);
  platform::XdgOpener opener;
  platform::ProcProcessTable processes;
  platform::SecretServiceSecrets secrets;
  auto& runtime = shell.runtime();
  platform::X11GlobalShortcuts shortcuts([&runtime](std::function<void()> fn) {
    runtime.post_to_main(std::move(fn));
  });
  platform::X11KeyInjector keys;
  platform::XdgAutostart autostart(platform::xdg_autostart_file(), platform::running_executable());
  platform::DesktopMicrophoneConsent microphone;

  AppState state;
  state.config.replace(default_config());
  auto server = new_server_state();
  if (!server) fatal("Failed to build local HTTP client");
  state.server = *server;

  app.runtime = &runtime;
  app.clock = &clock;
  app.events = &shell.events();
  app.windows = &shell.windows();
  app.clipboard = &shell.clipboard();
  app.stores = &stores;
  app.launcher = &launcher;
  app.dialogs = &shell.dialogs();
  app.quit = [&shell, &restart, exe = folders.exe_dir / kExecutableName](bool again) {
    if (again) restart = exe;
    shell.quit(0);
  };
  app.ports.folders = folders;
  app.ports.opener = &opener;
  app.ports.processes = &processes;
  app.ports.secrets = &secrets;
  app.ports.shortcuts = &shortcuts;
  app.ports.keys = &keys;
  app.ports.autostart = &autostart;
  app.ports.microphone = &microphone;
  app.state = &state;

  // Log records also reach the pages as events; no page listens to them today.
  shell::Events* events = app.events;
  log::set_page_target([events](std::string_view level, std::string_view target, std::string_view msg) {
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
  shell.set_command_handler([&app](shell::Request&& request) {
    return dispatch_command(app, std::move(request));
  });
  for (const auto& config : {main_window_config(), overlay_window_config()}) {
    if (!shell.create_window(config)) fatal("building the application failed: window " + config.label);
  }
  std::thread([&shell, exit_signals] {
    int sig = 0;
    if (sigwait(&exit_signals, &sig) == 0) {
      log::info("vozelle_lib", "[exit] signal " + std::to_string(sig) + ", quitting");
      shell.quit(0);
    }
  }).detach();
  const int code = shell.run(
      [&app, started] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        log::info("vozelle_lib", "[startup] event loop ready after " + std::to_string(ms) + "ms");
        setup_app(app);
      },
      [&app] { on_run_exit(app); });
  // Tasks still running use the services and AppState below: let them end while those live.
  shell.stop_tasks();
  log::set_page_target(nullptr);
  return code;
}

}  // namespace

int app_main(int argc, char** argv) {
  std::optional<std::filesystem::path> restart;
  const int code = run(argc, argv, restart);
  if (restart) restart_program(*restart, argc, argv);
  return code;
}

}  // namespace vz
