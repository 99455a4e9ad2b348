#pragma once
// Companion executables as child processes: started by absolute path from one folder, with an
// argument list and no shell, their output delivered line by line.
#include <filesystem>

#include "shell/services.h"

namespace vz::shell {

// Children get /dev/null as standard input, a process group of their own, no descriptor of ours
// other than their two output pipes, and the environment without the chat service's credentials.
// A child never outlives the program: it is killed when the program ends, however it ends.
// Each line of either stream becomes an event (a last line without a line feed too); once both
// streams have closed and the child has ended, one Terminated event follows, then the end.
class ProcessLauncher final : public Launcher {
 public:
  explicit ProcessLauncher(std::filesystem::path folder);

  std::expected<std::string, std::string> resolve(const std::string& program) override;
  std::expected<std::shared_ptr<Child>, std::string> spawn(
      const std::string& program, const std::vector<std::string>& args) override;

 private:
  std::filesystem::path folder_;
};

}  // namespace vz::shell
