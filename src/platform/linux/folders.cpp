#include "platform/linux/folders.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "shell/log.h"

namespace vz::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "vozelle_lib::folders";

// An absolute path from the environment, or empty.
fs::path absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return {};
  fs::path p(v);
  return p.is_absolute() ? p : fs::path();
}

fs::path xdg_or(const char* name, const fs::path& home, const fs::path& fallback) {
  if (auto p = absolute_env(name); !p.empty()) return p;
  if (home.empty()) return {};
  return home / fallback;
}

// Creates `dir` (and missing parents below `base`) 0700 and checks that it is a real folder of
// this user, since other programs' files and links must never become our temporary folder.
fs::path private_folder(const fs::path& base, const fs::path& below) {
  if (base.empty()) return {};
  fs::path dir = base;
  for (const auto& part : below) {
    dir /= part;
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) continue;
    int err = errno;
    if (err == ENOENT) {
      // The base itself is missing (a fresh ~/.cache): it gets the usual mode, our part 0700.
      std::error_code ec;
      fs::create_directories(dir.parent_path(), ec);
      if (ec)
        err = ec.value();
      else if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST)
        continue;
      else
        err = errno;
    }
    log::warn(kLogTarget, "cannot create the temporary folder " + dir.string() + ": " +
                              std::generic_category().message(err));
    return {};
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid()) {
    log::warn(kLogTarget, "refusing the temporary folder " + dir.string() +
                              ": it is not a folder owned by this user");
    return {};
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    log::warn(kLogTarget, "cannot make the temporary folder " + dir.string() + " private");
    return {};
  }
  return dir;
}

// The program's sockets live in its temporary folder, and a socket's whole path must fit the
// address of a Unix-domain socket. A folder they would not fit in serves no one: the next
// candidate is taken instead, before anything is made.
bool leaves_room_for_sockets(const fs::path& dir, std::size_t longest_socket_name) {
  if (longest_socket_name == 0) return true;
  if (dir.native().size() + 1 + longest_socket_name < sizeof(sockaddr_un::sun_path)) return true;
  log::warn(kLogTarget, "passing over the temporary folder " + dir.string() +
                            ": it is too long for a socket path in it (" +
                            std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes at most)");
  return false;
}

fs::path temporary_folder(const fs::path& base, const fs::path& below,
                          std::size_t longest_socket_name) {
  if (base.empty() || !leaves_room_for_sockets(base / below, longest_socket_name)) return {};
  return private_folder(base, below);
}

fs::path executable_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

}  // namespace

Folders linux_folders(std::size_t longest_socket_name) {
  Folders f;
  f.home = absolute_env("HOME");
  f.data_home = xdg_or("XDG_DATA_HOME", f.home, ".local/share");
  f.state_home = xdg_or("XDG_STATE_HOME", f.home, ".local/state");
  // A runtime folder that another user has planted our name in is passed over for the cache.
  if (auto runtime = absolute_env("XDG_RUNTIME_DIR"); !runtime.empty())
    f.temp = temporary_folder(runtime, "vozelle", longest_socket_name);
  if (f.temp.empty())
    f.temp = temporary_folder(xdg_or("XDG_CACHE_HOME", f.home, ".cache"), "vozelle/tmp",
                              longest_socket_name);
  f.exe_dir = executable_dir();
  return f;
}

fs::path store_dir(const Folders& folders) {
  return folders.data_home.empty() ? fs::path() : folders.data_home / "app.vozelle";
}

fs::path log_dir(const Folders& folders) {
  return folders.state_home.empty() ? fs::path() : folders.state_home / "app.vozelle" / "logs";
}

}  // namespace vz::platform
