#pragma once
// Start-up hooks and the small routines other components call.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/server_hooks.h"
#include "transcription/server.h"

namespace vz {

struct App;

// Runs once on the main thread when the event loop is ready.
void setup_app(App& app);
// Returns true when the event was handled (the close of "main" is turned into a hide).
bool on_main_window_event(App& app, std::string_view label, std::string_view event);
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);
// Opens a folder or an https link with the desktop's handler; failures are ignored.
void open_with_explorer(App& app, const std::string& target);
// spawn_server_preload lives with the recognition server, reregister_hotkeys with the other hooks
// of the settings change path (app/server_hooks.h).

}  // namespace vz
