#pragma once
#include "platform/ports.h"

namespace vz::platform {

// Opens folders and links with xdg-open, started by absolute path with the target as its only
// argument, never through a shell.
class XdgOpener final : public Opener {
 public:
  void open(const std::string& target) override;
};

}  // namespace vz::platform
