#include "core/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "shell/log.h"

namespace vz {

[[noreturn]] void fatal(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  log::error("vozelle_lib", message);
  log::flush();
  std::exit(1);
}

}  // namespace vz
