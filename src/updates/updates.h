#pragma once
// Updates: the schedule, the check with its download, the pending update, installing it (on
// request with a restart, at exit without one), the update and about dialogs, and the two
// commands' bodies.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/json.h"
#include "updates/updater.h"

namespace vz {

struct App;

// The program file in its folder, which a package must hold and a restart starts.
inline constexpr std::string_view kExecutableName = "vozelle";

struct UpdateStatus {
  std::string current;
  std::optional<std::string> latest;
  std::optional<std::string> url;  // the product page; present exactly when latest is
  bool newer = false;
  bool ready = false;
  std::optional<std::string> error;
};

// The six keys in order, null for an absent value.
Json update_status_to_json(const UpdateStatus& status);
std::string serialize_update_status(const UpdateStatus& status);

// "sem conexão" for texts that hold "error sending request", "dns" or "connect" (exact case);
// any other text unchanged.
std::string network_error_text(std::string_view text);

// The updater configuration of this build for the running program's folder.
updates::UpdaterConfig app_updater_config(App& app);

// Checks the feed and downloads a newer release into the pending slot; with an update already
// pending it answers at once without a request. Never fails: failures land in `error`.
UpdateStatus check_and_download_update(App& app);
UpdateStatus check_and_download_update(App& app, const updates::UpdaterConfig& config);

// The version in the pending slot.
std::optional<std::string> pending_update_version();

// Takes the pending update out of its slot, stops the recognition server and installs it; with
// `restart` the program then ends its event loop with shell::kRestartExitCode, so it runs its
// exit steps and starts again from the new folder.
// "nenhuma atualização baixada" when nothing is pending.
std::expected<void, std::string> install_pending_update(App& app, bool restart);
std::expected<void, std::string> install_pending_update(App& app, bool restart,
                                                        const updates::UpdaterConfig& config);

// Removes the folder the last install left behind, then checks 60 s after it starts and every
// 21,600 s after that, skipping the check while an update is pending. Runs until the runtime
// stops taking work.
void update_loop_task(App& app);

enum class RunEvent { Ready, Exit };
// At exit: ends a running check, installs a pending update without restart, then stops the
// recognition server.
void on_run_event(App& app, RunEvent event);

// Tray items: a check whose outcome is shown in a dialog, and the about dialog.
void manual_update_check_task(App& app);
void show_update_result(App& app, const UpdateStatus& status);
void show_about_dialog(App& app);

// The dialogs' texts, for the tests and the dialogs alike.
struct DialogText {
  std::string title;
  std::string text;
  std::optional<std::string> confirm;  // with dismiss: two buttons; none: the single default one
  std::optional<std::string> dismiss;
};
enum class UpdateDialogRow { Ready, Newer, UpToDate, Failed };
UpdateDialogRow update_dialog_row(const UpdateStatus& status);
DialogText update_dialog_text(const UpdateStatus& status);
DialogText about_dialog_text();

// Dialog callbacks; `confirmed` is true when the confirming button ended the dialog.
void on_update_dialog_closed(App& app, bool confirmed);
void on_update_page_dialog_closed(App& app, bool confirmed);
void on_up_to_date_dialog_closed(bool confirmed);
void on_about_dialog_closed(App& app, bool confirmed);

}  // namespace vz
