#include "core/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "shell/log.h"

namespace vz {

[[noreturn]] void fatal(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  log::error("vozelle_lib", message);
  log::flush();
  std::fflush(nullptr);
  // Other threads (and Qt, possibly half built) are still running: the static objects they use
  // must not be destroyed under them, so the process ends without running destructors.
  std::_Exit(1);
}

}  // namespace vz
