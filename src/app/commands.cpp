/*
 * Maps each command name the pages send to a handler through one static table, where each entry
 * gives the argument keys with their expected JSON types, the handler and the lane it runs in.
 * dispatch_command finds the entry by name, moves the request into a shared pointer and queues
 * run_command on the runtime's brief or blocking lane. run_command checks the arguments with
 * read_args, calls the handler with the checked object and answers through the request's reply,
 * either ok with JSON or error with text. install_update is the one command run at once on the
 * caller's thread, and command_names lists the table in its order.
 */
#include "app/commands.h"

#include <cstdio>
#include <span>

#include "app/setup.h"
#include "app/update_setting.h"
#include "config/app_config.h"
#include "core/app.h"
#include "history/history.h"
#include "hotkey/hotkey.h"
#include "models/models.h"
#include "paste/paste.h"
#include "refinement/refinement.h"
#include "shell/json_errors.h"
#include "shell/log.h"
#include "system/auto_launch.h"
#include "system/diagnostics.h"
#include "system/permissions.h"
#include "transcription/transcription_command.h"
#include "tray/tray.h"
#include "updates/updates.h"

namespace vz {
namespace {

// Microphones means an array of microphone maps, which read_arg rebuilds, not just checks.
enum class ArgType { Text, Bool, Number, Any, Microphones };

struct ArgSpec {
  const char* key;
  ArgType type;
};

using Result = std::expected<Json, std::string>;
// The arguments as read, an object keyed like the payload, plus the request for raw bodies.
using Body = Result (*)(App& app, const Json& args, shell::Request& request);

// Brief commands answer from memory without waiting on anything, so they run in the runtime's
// brief lane: however many blocking calls are pending (a connection test pressed again and again
// while the peer is silent), the pages still get their settings and history at once.
enum class Lane { Blocking, Brief };

// With no keys, read_args checks nothing, so such a command also accepts a bytes payload;
// transcribe_audio_command depends on that. Lane defaults to Blocking.
struct Command {
  std::string_view name;
  std::vector<ArgSpec> keys;
  Body body;
  Lane lane = Lane::Blocking;
};

// The wording goes into invalid_type's message; Any never needs it, because read_arg accepts any
// value for it.
std::string_view expected_word(ArgType t) {
  switch (t) {
    case ArgType::Text:
      return "a string";
    case ArgType::Bool:
      return "a boolean";
    case ArgType::Number:
      return "f64";
    case ArgType::Microphones:
      return "a sequence";
    case ArgType::Any:
      break;
  }
  return "any valid JSON value";
}

// Scalar types are returned unchanged when the JSON type matches; is_number accepts integers and
// floats alike. For Microphones each item is rebuilt with only deviceId and label, and the first
// bad item's own error is returned as it is.
std::expected<Json, std::string> read_arg(const ArgSpec& spec, const Json& v) {
  switch (spec.type) {
    case ArgType::Text:
      if (v.is_string()) return v;
      break;
    case ArgType::Bool:
      if (v.is_boolean()) return v;
      break;
    case ArgType::Number:
      if (v.is_number()) return v;
      break;
    case ArgType::Any:
      return v;
    case ArgType::Microphones: {
      if (!v.is_array()) break;
      Json list = Json::array();
      for (const auto& item : v) {
        auto mic = read_microphone_map(item);
        if (!mic) return std::unexpected(mic.error());
        list.push_back(Json{{"deviceId", mic->deviceId}, {"label", mic->label}});
      }
      return list;
    }
  }
  return std::unexpected(invalid_type(v, expected_word(spec.type)));
}

// For example, key url and command open_url give "invalid args `url` for command `open_url`: "
// followed by the reason.
std::string args_error(std::string_view command, std::string_view key, std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

// Reads every key the command takes; the body does not run when one is missing or mistyped.
std::expected<Json, std::string> read_args(const Command& cmd, const shell::Request& req) {
  Json args = Json::object();
  for (const auto& spec : cmd.keys) {
    // Checked inside the loop, so the bytes error is only raised for a command that has at least
    // one key, and it names the first key.
    if (std::holds_alternative<shell::Bytes>(req.payload)) {
      return std::unexpected(args_error(
          cmd.name, spec.key,
          "command " + std::string(cmd.name) + " expected a value for key " + spec.key +
              " but the IPC call used a bytes payload"));
    }
    const Json& payload = std::get<Json>(req.payload);
    // A payload that is not an object is reported as missing the first key.
    if (!payload.is_object() || !payload.contains(spec.key)) {
      return std::unexpected(args_error(cmd.name, spec.key,
                                        "command " + std::string(cmd.name) +
                                            " missing required key " + spec.key));
    }
    auto value = read_arg(spec, payload.at(spec.key));
    if (!value) return std::unexpected(args_error(cmd.name, spec.key, value.error()));
    // Only the listed keys are copied, so extra keys in the payload never reach the handler.
    args[spec.key] = std::move(*value);
  }
  return args;
}

// Serialises a copy of the config; a serialisation failure becomes an error reply.
Result get_config(App& app, const Json&, shell::Request&) {
  const AppConfig copy = app.state->config.copy();
  auto value = app_config_to_value(copy);
  if (!value) return std::unexpected(value.error());
  return *value;
}

// Only the key's type is checked here; update_setting decides whether the key and value are valid,
// and the reply is the whole updated config.
Result set_setting(App& app, const Json& args, shell::Request&) {
  auto updated = update_setting(app, args.at("key").get<std::string>(), args.at("value"));
  if (!updated) return std::unexpected(updated.error());
  auto value = app_config_to_value(*updated);
  if (!value) return std::unexpected(value.error());
  return *value;
}

Result check_permissions(App& app, const Json&, shell::Request&) {
  return permissions_status_to_value(permissions_status(app));
}

// The status is read before the settings open, so the reply shows the state the user had when
// asking; the settings only open when the microphone is "denied".
Result request_permissions(App& app, const Json&, shell::Request&) {
  const auto status = permissions_status(app);
  if (status.microphone == "denied") open_microphone_settings(app);
  rebuild_tray_menu(app);
  return permissions_status_to_value(status);
}

// Any pane other than "microphone" is accepted and does nothing.
Result open_settings(App& app, const Json& args, shell::Request&) {
  if (args.at("pane").get<std::string>() == "microphone") open_microphone_settings(app);
  return nullptr;
}

Result refresh_tray(App& app, const Json&, shell::Request&) {
  rebuild_tray_menu(app);
  return nullptr;
}

Result set_microphones(App& app, const Json& args, shell::Request&) {
  std::vector<Microphone> list;
  // at() cannot miss here, because read_arg has already rebuilt every item with both keys as text.
  for (const auto& m : args.at("microphones"))
    list.push_back({m.at("deviceId").get<std::string>(), m.at("label").get<std::string>()});
  set_tray_microphones(app, std::move(list));
  return nullptr;
}

Result copy_to_clipboard(App& app, const Json& args, shell::Request&) {
  auto done = app.clipboard->write_text(args.at("text").get<std::string>());
  if (!done) return std::unexpected(done.error());
  return true;
}

Result check_for_updates(App& app, const Json&, shell::Request&) {
  return update_status_to_json(check_and_download_update(app));
}

Result install_update(App& app, const Json&, shell::Request&) {
  auto done = install_pending_update(app, true);
  if (!done) return std::unexpected(done.error());
  return nullptr;
}

Result open_url(App& app, const Json& args, shell::Request&) {
  const auto url = args.at("url").get<std::string>();
  if (!url.starts_with("https://")) return std::unexpected(std::string("only https links"));
  open_with_explorer(app, url);
  return nullptr;
}

Result set_recording_hotkey(App&, const Json& args, shell::Request&) {
  // A process-wide atomic flag, so this handler needs nothing from app.
  HOTKEY_CAPTURE_ACTIVE.store(args.at("isRecording").get<bool>());
  return nullptr;
}

Result emit_audio_level(App& app, const Json& args, shell::Request&) {
  app.events->emit_all("audio-level", args.at("level"));
  return nullptr;
}

Result log_message(App& app, const Json& args, shell::Request&) {
  const auto msg = args.at("msg").get<std::string>();
  // A page's text must not start a line of its own among the log records.
  std::string line = "[Renderer Log] " + log::one_line(msg) + "\n";
  // The log line gets the flattened text, while the "log" event carries the message unchanged.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  app.events->emit_all("log", msg);
  return nullptr;
}

Result get_history(App& app, const Json&, shell::Request&) {
  Json list = Json::array();
  for (const auto& e : history_snapshot(app.state->history)) list.push_back(entry_to_json(e));
  return list;
}

Result clear_history(App& app, const Json&, shell::Request&) {
  // The tray is rebuilt after the history is cleared.
  clear_history_entries(app.state->history, app);
  rebuild_tray_menu(app);
  return nullptr;
}

Result paste_last_transcription(App& app, const Json&, shell::Request&) {
  spawn_paste_last(app);
  return nullptr;
}

Result test_openrouter(App& app, const Json&, shell::Request&) {
  const AppConfig c = app.state->config.copy();
  const auto start = app.clock->monotonic();
  // Sends a fixed test sentence with the configured model and key; it waits on the network, which
  // is why it stays in the blocking lane.
  auto refined = refinement::refine_text("teste de conexão", c.language, "", "light",
                                         c.openrouterModel, c.openrouterApiKey);
  if (!refined) return std::unexpected(refined.error());
  // The reply is the elapsed milliseconds, clamped so it is never negative.
  return std::max<std::int64_t>(0, shell::elapsed_ms(*app.clock, start));
}

Result get_app_info_command(App&, const Json&, shell::Request&) { return get_app_info(); }

Result open_log_folder(App& app, const Json&, shell::Request&) {
  auto dir = app_log_dir(app);
  if (!dir) return std::unexpected(dir.error());
  open_with_explorer(app, dir->string());
  return nullptr;
}

Result get_diagnostics_command(App& app, const Json&, shell::Request&) {
  auto text = get_diagnostics(app);
  if (!text) return std::unexpected(text.error());
  return *text;
}

Result get_auto_launch_command(App& app, const Json&, shell::Request&) {
  return get_auto_launch(app);
}

Result set_auto_launch_command(App& app, const Json& args, shell::Request&) {
  auto done = set_auto_launch(app, args.at("enabled").get<bool>());
  if (!done) return std::unexpected(done.error());
  return true;
}

Result transcribe_audio_command(App& app, const Json&, shell::Request& req) {
  // The payload is moved out, so the request holds no payload afterwards; this command has no
  // keys, so a bytes payload reaches it.
  return run_transcription(app, std::move(req.payload), req.headers);
}

Result get_models_command(App& app, const Json&, shell::Request&) { return get_models(app); }

Result download_model_command(App& app, const Json& args, shell::Request&) {
  auto path = download_model(app, args.at("modelName").get<std::string>());
  if (!path) return std::unexpected(path.error());
  return *path;
}

Result cancel_download_model_command(App& app, const Json& args, shell::Request&) {
  return cancel_download_model(app, args.at("modelName").get<std::string>());
}

// Built once on first use; lookup is a linear scan by name, so if a name appeared twice only its
// first entry would ever run.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"get_config", {}, get_config, Lane::Brief},
      {"set_setting", {{"key", ArgType::Text}, {"value", ArgType::Any}}, set_setting},
      {"check_permissions", {}, check_permissions, Lane::Brief},
      {"request_permissions", {}, request_permissions},
      {"open_settings", {{"pane", ArgType::Text}}, open_settings},
      {"refresh_tray", {}, refresh_tray},
      {"set_microphones", {{"microphones", ArgType::Microphones}}, set_microphones},
      {"copy_to_clipboard", {{"text", ArgType::Text}}, copy_to_clipboard},
      {"get_history", {}, get_history, Lane::Brief},
      {"clear_history", {}, clear_history},
      {"paste_last_transcription", {}, paste_last_transcription},
      {"check_for_updates", {}, check_for_updates},
      {"install_update", {}, install_update},
      {"open_url", {{"url", ArgType::Text}}, open_url},
      {"test_openrouter", {}, test_openrouter},
      {"get_app_info", {}, get_app_info_command, Lane::Brief},
      {"open_log_folder", {}, open_log_folder},
      {"get_diagnostics", {}, get_diagnostics_command},
      {"transcribe_audio_command", {}, transcribe_audio_command},
      {"get_models", {}, get_models_command},
      {"download_model", {{"modelName", ArgType::Text}}, download_model_command},
      {"cancel_download_model",
       {{"modelName", ArgType::Text}},
       cancel_download_model_command,
       Lane::Brief},
      {"get_auto_launch", {}, get_auto_launch_command},
      {"set_auto_launch", {{"enabled", ArgType::Bool}}, set_auto_launch_command},
      {"set_recording_hotkey", {{"isRecording", ArgType::Bool}}, set_recording_hotkey, Lane::Brief},
      {"emit_audio_level", {{"level", ArgType::Number}}, emit_audio_level, Lane::Brief},
      {"log_message", {{"msg", ArgType::Text}}, log_message},
  };
  return table;
}

// Every path answers the request exactly once: an argument error, the handler's value or the
// handler's error.
void run_command(App& app, const Command& cmd, shell::Request& req) {
  auto args = read_args(cmd, req);
  if (!args) {
    req.reply->error(args.error());
    return;
  }
  Result result = cmd.body(app, *args, req);
  if (result) {
    req.reply->ok(*result);
  } else {
    req.reply->error(result.error());
  }
}

}  // namespace

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const auto& c : commands()) names.emplace_back(c.name);
  return names;
}

// Returns false for an unknown name and leaves the request unmoved; otherwise true, whether the
// command then succeeds or not.
bool dispatch_command(App& app, shell::Request&& request) {
  for (const auto& cmd : commands()) {
    if (cmd.name != request.name) continue;
    // Runs synchronously, before dispatch_command returns, instead of being queued on a lane.
    if (cmd.name == "install_update") {
      run_command(app, cmd, request);
      return true;
    }
    // The queued task owns the request after this call returns; app and the table entry are
    // captured by pointer, so app must outlive the task, while the static table always does.
    auto req = std::make_shared<shell::Request>(std::move(request));
    App* a = &app;
    const Command* c = &cmd;
    auto task = [a, c, req] { run_command(*a, *c, *req); };
    if (cmd.lane == Lane::Brief)
      app.runtime->spawn_brief(std::move(task));
    else
      app.runtime->spawn(std::move(task));
    return true;
  }
  return false;
}

}  // namespace vz
