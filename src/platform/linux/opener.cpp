#include "platform/linux/opener.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <thread>
#include <vector>

#include "shell/child_env.h"

namespace vz::platform {
namespace {

std::string find_xdg_open() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::filesystem::path p = std::filesystem::path(dir) / "xdg-open";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

}  // namespace

void XdgOpener::open(const std::string& target) {
  const std::string tool = find_xdg_open();
  if (tool.empty() || target.empty()) return;
  std::vector<std::string> env = shell::child_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = "xdg-open";
  std::string arg1 = target;
  std::array<char*, 3> argv{arg0.data(), arg1.data(), nullptr};
  // xdg-open hands everything it holds on to the file manager or browser it starts, which may
  // outlive us: our log, listeners and IPC sockets opened without close-on-exec stay here.
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  pid_t pid = 0;
  const bool started =
      posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
      posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return;
  // Reap it in the background so no zombie is left; its outcome does not matter.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
}

}  // namespace vz::platform
