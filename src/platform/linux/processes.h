#pragma once
// The process table from /proc.
#include "platform/ports.h"

namespace vz::platform {

// A process's name is the file name of its executable (the kernel's short command name when the
// executable cannot be read); its owner is the real user id.
class ProcProcessTable final : public ProcessTable {
 public:
  std::optional<ProcessInfo> find(std::int64_t pid) override;
  std::vector<ProcessInfo> by_name(const std::string& name) override;
  // SIGKILL; never a process group, never pid 0 or below.
  bool kill(std::int64_t pid) override;
  std::uint32_t current_uid() override;
};

}  // namespace vz::platform
