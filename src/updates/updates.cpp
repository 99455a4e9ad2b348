/*
 * Runs the update cycle on top of updates::Updater. check_and_download_update asks the feed,
 * downloads a newer release and parks it with its bytes in PENDING_UPDATE. install_pending_update
 * later swaps it out and hands it to Updater::install. The timer loop, the tray commands and the
 * exit hook all share that slot, so every access goes through pending_lock, and a pending update
 * cuts short both the check and each loop round. Each entry point builds a fresh Updater from
 * app_updater_config, whose stop flag is the app's exiting flag, so on_run_event can end a check
 * still waiting on the feed before it installs.
 */
#include "updates/updates.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "core/app.h"
#include "core/build_info.h"
#include "shell/log.h"
#include "transcription/server.h"
#include "tray/tray.h"
#include "updates/package.h"

namespace vz {
namespace {

constexpr const char* kTarget = "vozelle_lib::updates";
// The first round runs 60 s after update_loop_task; later rounds are 21,600 s (6 h) apart, counted
// from the end of the previous round.
constexpr std::chrono::seconds kFirstCheck{60};
constexpr std::chrono::seconds kCheckInterval{21'600};

struct PendingUpdate {
  updates::Release release;
  std::vector<std::uint8_t> bytes;
};

// PENDING_UPDATE: held only to copy, store or take the content.
std::mutex pending_lock;
// Empty until a download succeeds; filled only by check_and_download_update and emptied only by
// the swap in install_pending_update.
std::optional<PendingUpdate> PENDING_UPDATE;

// Absent values become JSON null rather than missing keys, so the object always carries every key.
Json optional_text(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::string product_url() {
  return std::string(build_info().product_url);
}

}  // namespace

Json update_status_to_json(const UpdateStatus& s) {
  Json j = Json::object();
  j["current"] = s.current;
  j["latest"] = optional_text(s.latest);
  j["url"] = optional_text(s.url);
  j["newer"] = s.newer;
  j["ready"] = s.ready;
  j["error"] = optional_text(s.error);
  return j;
}

std::string serialize_update_status(const UpdateStatus& status) {
  return update_status_to_json(status).dump();
}

// The match is a case-sensitive substring search: "could not connect" holds "connect" and becomes
// "sem conexão", while "Connection refused" (capital C) is returned unchanged.
std::string network_error_text(std::string_view text) {
  for (std::string_view mark : {"error sending request", "dns", "connect"}) {
    if (text.find(mark) != std::string_view::npos) return "sem conexão";
  }
  return std::string(text);
}

updates::UpdaterConfig app_updater_config(App& app) {
  auto config =
      updates::build_updater_config(app.ports.folders.exe_dir, std::string(kExecutableName));
  // Without app state there is no exiting flag to point at, so stop stays null.
  if (app.state) config.stop = &app.state->exiting;
  return config;
}

UpdateStatus check_and_download_update(App& app) {
  return check_and_download_update(app, app_updater_config(app));
}

UpdateStatus check_and_download_update(App& app, const updates::UpdaterConfig& config) {
  UpdateStatus status;
  status.current = config.current_version;
  // A pending update answers as ready at once, without building an Updater or touching the
  // network.
  if (auto v = pending_update_version()) {
    status.latest = *v;
    status.url = product_url();
    status.newer = status.ready = true;
    return status;
  }
  auto updater = updates::Updater::build(config);
  // Build failures (missing or non-https endpoint, malformed key) go to error as they are, not
  // through network_error_text.
  if (!updater) {
    status.error = updater.error();
    return status;
  }
  auto found = updater->check();
  if (!found) {
    log::warn(kTarget, "[updates] check failed: " + found.error());
    status.error = network_error_text(found.error());
    return status;
  }
  // No newer release: only current is set, and newer, ready and error keep their defaults.
  if (!*found) return status;
  const updates::Release release = **found;
  log::info(kTarget,
            "[updates] " + release.version + " available (running " + status.current + ")");
  status.latest = release.version;
  status.url = product_url();
  status.newer = true;
  // latest, url and newer are already set, so a failed download still reports the release along
  // with its error.
  auto bytes = updater->download(release);
  if (!bytes) {
    log::warn(kTarget, "[updates] download failed: " + bytes.error());
    status.error = network_error_text(bytes.error());
    return status;
  }
  {
    // The lock covers only the store; the network work above runs unlocked.
    std::lock_guard lock(pending_lock);
    PENDING_UPDATE = PendingUpdate{release, std::move(*bytes)};
  }
  // The slot is filled before the menu is rebuilt, so the rebuild sees the pending version.
  rebuild_tray_menu(app);
  status.ready = true;
  return status;
}

std::optional<std::string> pending_update_version() {
  std::lock_guard lock(pending_lock);
  if (!PENDING_UPDATE) return std::nullopt;
  return PENDING_UPDATE->release.version;
}

std::expected<void, std::string> install_pending_update(App& app, bool restart) {
  return install_pending_update(app, restart, app_updater_config(app));
}

std::expected<void, std::string> install_pending_update(App& app, bool restart,
                                                        const updates::UpdaterConfig& config) {
  std::optional<PendingUpdate> taken;
  {
    std::lock_guard lock(pending_lock);
    // The swap empties the slot under the lock, so only one caller can take a given package;
    // nothing below puts it back.
    taken.swap(PENDING_UPDATE);
  }
  if (!taken) return std::unexpected(std::string("nenhuma atualização baixada"));
  log::info(kTarget, "[updates] installing " + taken->release.version);
  // The recognition server is stopped before the program's folder is replaced.
  if (app.state && app.state->server) stop_whisper_server(*app.state->server, app);
  auto updater = updates::Updater::build(config);
  if (!updater) return std::unexpected(updater.error());
  if (auto done = updater->install(taken->release, taken->bytes); !done) return done;
  // Without restart, or without an event loop, the caller simply carries on; the exit hook relies
  // on this.
  if (restart && app.loop) app.loop->quit(shell::kRestartExitCode);
  return {};
}

void update_loop_task(App& app) {
  if (!app.ports.folders.exe_dir.empty()) {
    // The folder an install moved aside has served its purpose once the new one has started.
    std::error_code ec;
    // Errors land in ec and are ignored; a folder that is not there is the usual case.
    std::filesystem::remove_all(updates::previous_folder(app.ports.folders.exe_dir), ec);
  }
  // Each round is a timer of the runtime, so the loop holds no thread while it waits. The check
  // blocks for as long as the feed takes, so it runs as a task: the timer thread serves every
  // other timer of the program. The next round is counted from the end of this one.
  struct Loop {
    static void tick(App* a) {
      a->runtime->spawn([a] {
        // A pending update skips the check, but the next round is still scheduled.
        if (!pending_update_version()) check_and_download_update(*a);
        a->runtime->after(kCheckInterval, [a] { tick(a); });
      });
    }
  };
  App* a = &app;
  app.runtime->after(kFirstCheck, [a] { Loop::tick(a); });
}

void on_run_event(App& app, RunEvent event) {
  if (event != RunEvent::Exit) return;
  // A check still waiting on the feed would hold the exit back until its time limits.
  if (app.state) app.state->exiting = true;
  // Already exiting, so the update is installed without a restart.
  if (pending_update_version()) {
    if (auto done = install_pending_update(app, false); !done)
      log::error("vozelle_lib", "[updates] install on quit failed: " + done.error());
  }
  // install_pending_update may already have stopped the server; this covers the case where nothing
  // was pending.
  if (app.state && app.state->server) stop_whisper_server(*app.state->server, app);
}

}  // namespace vz
