/*
 * Gathers what the system pane shows and what a bug report needs: app info as JSON, the log
 * folder, and a diagnostics text. get_diagnostics runs the chain. It takes the settings, resolves
 * the log folder through app_log_dir, and collects marked lines with collect_log_lines, which
 * reads each file whole through read_whole and splits it with filter_server_log. It then puts a
 * header of build version, settings and permissions above those lines. Failing to locate the
 * folder is the only error; unreadable or non-UTF-8 files are skipped.
 */
#include "system/diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/app.h"
#include "core/build_info.h"
#include "hotkey/controller.h"
#include "platform/linux/folders.h"
#include "shell/utf8.h"

namespace vz {
namespace {

namespace fs = std::filesystem;

// The whole file, or nothing when it cannot be read (a folder, no permission, ...).
std::optional<std::string> read_whole(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor out of any child started while it is open. Opening a folder can
  // succeed here; the read that follows then fails and gives nullopt.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    // Zero bytes means end of file; any other read error discards what was read, so a partial file
    // is never returned.
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The marker may appear anywhere in the line, not only at its start, so "model ERRORS" matches
// "ERROR".
bool has_marker(std::string_view line) {
  for (auto m : LOG_LINE_MARKERS)
    if (line.find(m) != std::string_view::npos) return true;
  return false;
}

const char* word(bool b) {
  return b ? "true" : "false";
}

}  // namespace

Json get_app_info() {
  Json j = Json::object();
  j["pasteLastHotkey"] = std::string(kPasteLastShortcut);
  j["platform"] = kPlatformName;
  j["version"] = std::string(build_info().version);
  return j;
}

std::expected<fs::path, std::string> app_log_dir(App& app) {
  auto dir = platform::log_dir(app.ports.folders);
  // An empty path from the platform folders means the folder could not be determined.
  if (dir.empty()) return std::unexpected(std::string("unknown path"));
  return dir;
}

void filter_server_log(std::string_view text, std::vector<std::string>& kept) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a line that ended at a line feed loses a trailing carriage return; an unterminated last
    // line keeps it.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (has_marker(line)) kept.emplace_back(line);
    // "a\nb" yields "a" then "b"; "a\n" stops after "a" because the remainder is empty, so no
    // empty trailing line is tested.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string> collect_log_lines(const fs::path& dir) {
  std::vector<std::string> kept;
  std::error_code ec;
  // An error opening or advancing the listing ends the loop, keeping the lines collected so far;
  // subfolders fail in read_whole and are skipped.
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto text = read_whole(it->path());
    if (!text || !is_utf8(*text)) continue;
    filter_server_log(*text, kept);
  }
  // With 200 kept lines, the first 50 are erased, leaving the last 150 in listing order.
  if (kept.size() > DIAGNOSTICS_LINE_LIMIT)
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(DIAGNOSTICS_LINE_LIMIT));
  return kept;
}

std::string diagnostics_text(const AppConfig& c, const PermissionsStatus& p,
                             const std::vector<std::string>& lines) {
  // Layout: a title line with version and platform, a settings line, a permissions line, then a
  // blank line before the log lines.
  std::string out = std::string("Vozelle ") + std::string(build_info().version) + " \u00b7 " +
                    kPlatformName + "\n";
  out += "modelo=" + c.model + " refinar=" + word(c.refinementEnabled) +
         " detector=" + word(c.voiceDetection) + " modelo_carregado=" + word(c.keepModelLoaded) +
         "\n";
  out += "permiss\u00f5es: microfone=" + p.microphone + " colagem=" + word(p.accessibility) + "\n";
  out += "\n";
  // Lines are joined by line feeds with none after the last, so with no lines the text ends with
  // the blank separator line.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::expected<std::string, std::string> get_diagnostics(App& app) {
  const AppConfig config = app.state->config.copy();
  auto dir = app_log_dir(app);
  // An undeterminable folder is the only failure; a missing or unlistable one still gives a
  // report, just without log lines.
  if (!dir) return std::unexpected(dir.error());
  const auto lines = collect_log_lines(*dir);
  return diagnostics_text(config, permissions_status(app), lines);
}

}  // namespace vz
