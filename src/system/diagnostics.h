#pragma once
// Facts about the installed program for the system pane: version and platform, the log folder,
// and a short diagnostics text the user can copy into a bug report.
#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "shell/json.h"
#include "system/permissions.h"

namespace vz {

struct App;

// Log lines worth a report: dictation timings, recogniser lines, warnings and errors.
inline constexpr std::array<std::string_view, 4> LOG_LINE_MARKERS = {"[timing]", "[whisper", "WARN",
                                                                     "ERROR"};
inline constexpr std::size_t DIAGNOSTICS_LINE_LIMIT = 150;

// {"pasteLastHotkey", "platform", "version"}, in that order.
Json get_app_info();

// The log folder, or "unknown path" when it cannot be determined. It is neither created nor
// checked, so the file manager may be asked to open a folder the logger has not made yet.
std::expected<std::filesystem::path, std::string> app_log_dir(App& app);

// Appends every line of `text` that holds a marker. Lines end at a line feed (a carriage return
// before it is dropped); a last line without one counts too.
void filter_server_log(std::string_view text, std::vector<std::string>& kept);

// The marked lines of every readable UTF-8 file in `dir`, in listing order, last 150 only.
// A missing or unlistable folder gives none.
std::vector<std::string> collect_log_lines(const std::filesystem::path& dir);

std::string diagnostics_text(const AppConfig& config, const PermissionsStatus& permissions,
                             const std::vector<std::string>& lines);

std::expected<std::string, std::string> get_diagnostics(App& app);

}  // namespace vz
