/*
 * Manages the XDG autostart entry that starts the program at login. xdg_autostart_file and
 * running_executable supply the entry's path and the executable; XdgAutostart keeps both and
 * reads, writes or deletes the entry. is_enabled counts an existing entry as on unless its
 * [Desktop Entry] group turns it off. enable builds the Exec value with desktop_exec_value and
 * replaces the file through write_atomically, while disable unlinks it. An empty entry path makes
 * each operation fail with "unknown path".
 */
#include "platform/linux/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include "shell/utf8.h"

namespace vz::platform {
namespace {

namespace fs = std::filesystem;

// Gives messages such as "cannot read /x/app.vozelle.desktop: Permission denied".
std::string os_error(const std::string& what, const fs::path& path, int err) {
  return what + " " + path.string() + ": " + std::generic_category().message(err);
}

// getline has already removed the '\n', so only a CR remains to strip at the end.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Whether the entry's main group turns it off.
bool turned_off(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  bool main_group = false;
  // Only keys inside [Desktop Entry] count; comments and other groups are skipped. Matches are
  // exact: "Hidden=True" does not turn the entry off.
  while (std::getline(in, line)) {
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.front() == '[') {
      // Each group header switches the state, so a later group ends the main one.
      main_group = l == "[Desktop Entry]";
      continue;
    }
    if (!main_group) continue;
    const auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = trim(l.substr(0, eq));
    const auto value = trim(l.substr(eq + 1));
    if (key == "Hidden" && value == "true") return true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return true;
  }
  return false;
}

// Writes `text` to a temporary file beside `path` and renames it over `path`, so a reader never
// sees half an entry.
std::expected<void, std::string> write_atomically(const fs::path& path, const std::string& text) {
  // The hidden temporary file sits in the same folder, so the rename stays on one filesystem.
  // mkstemp replaces the XXXXXX in place, hence the writable buffer.
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(os_error("cannot create", path.parent_path(), errno));
  // errno is saved before close and unlink can change it, and the temporary file is removed.
  auto fail = [&](const std::string& what) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(os_error(what, path, err));
  };
  if (::fchmod(fd, 0600) != 0) return fail("cannot set the mode of");
  std::size_t done = 0;
  // The loop resumes after short writes and retries on EINTR; a write of 0 bytes counts as a
  // failure, so the loop cannot spin.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write");
    done += static_cast<std::size_t>(n);
  }
  // The contents reach the disk before the rename makes them visible under the entry's name.
  if (::fsync(fd) != 0) return fail("cannot write");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(os_error("cannot write", path, err));
  }
  // rename replaces an existing entry in one step; on failure the temporary file is removed.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(os_error("cannot write", path, err));
  }
  return {};
}

}  // namespace

// XDG_CONFIG_HOME is used only when set and absolute; otherwise HOME=/home/u gives
// /home/u/.config/autostart/app.vozelle.desktop. Without either, the empty path makes every
// operation fail.
fs::path xdg_autostart_file() {
  fs::path base;
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v && fs::path(v).is_absolute()) {
    base = v;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".config";
  } else {
    return {};
  }
  return base / "autostart" / "app.vozelle.desktop";
}

fs::path running_executable() {
  std::error_code ec;
  // An empty path on failure, which enable refuses.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

// Two passes. For /x$y, the first pass gives "/x\$y" in double quotes; the second doubles the
// backslash, giving "/x\\$y". A "%" becomes "%%" in the first pass and is left alone by the
// second.
std::expected<std::string, std::string> desktop_exec_value(const fs::path& exe) {
  const std::string path = exe.string();
  if (!is_utf8(path))
    return std::unexpected("the executable path is not UTF-8: " + lossy_utf8(path));
  // First the argument is quoted, as the Exec key wants it, and "%" doubled so that no part of
  // the path reads as a field code; then the whole value gets the escapes of every string value.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

XdgAutostart::XdgAutostart(fs::path entry_file, fs::path executable)
    : entry_(std::move(entry_file)), exe_(std::move(executable)) {}

// A missing file, or a missing folder on its path, means off rather than an error; other open or
// read errors are reported.
std::expected<bool, std::string> XdgAutostart::is_enabled() {
  if (entry_.empty()) return std::unexpected(std::string("unknown path"));
  const int fd = ::open(entry_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return false;
    return std::unexpected(os_error("cannot read", entry_, err));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error("cannot read", entry_, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return !turned_off(text);
}

std::expected<void, std::string> XdgAutostart::enable() {
  if (entry_.empty()) return std::unexpected(std::string("unknown path"));
  // A relative path would depend on the session's working folder, so only an absolute executable
  // path is accepted.
  if (exe_.empty() || !exe_.is_absolute())
    return std::unexpected(std::string("the running executable is unknown"));
  auto exec = desktop_exec_value(exe_);
  if (!exec) return std::unexpected(exec.error());
  std::error_code ec;
  fs::create_directories(entry_.parent_path(), ec);
  if (ec) return std::unexpected(os_error("cannot create", entry_.parent_path(), ec.value()));
  const std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Vozelle\n"
      "Exec=" +
      *exec +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return write_atomically(entry_, text);
}

std::expected<void, std::string> XdgAutostart::disable() {
  if (entry_.empty()) return std::unexpected(std::string("unknown path"));
  // A missing entry is reported as an error (ENOENT), not as already disabled.
  if (::unlink(entry_.c_str()) != 0)
    return std::unexpected(os_error("cannot remove", entry_, errno));
  return {};
}

}  // namespace vz::platform
