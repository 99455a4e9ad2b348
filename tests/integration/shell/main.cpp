// The tests run inside the shell's event loop (support/qt_test_main.h).
#include <cstdlib>
#include <sstream>
#include <string>

#include "support.h"
#include "support/qt_test_main.h"

namespace {
vz::shell::QtShell* g_shell = nullptr;

// The fake capture devices, but not the fake consent prompt, so our permission policy decides.
void set_chromium_flags() {
  std::string flags;
  if (const char* old = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) {
    std::istringstream in(old);
    for (std::string f; in >> f;)
      if (f != "--use-fake-ui-for-media-stream") flags += f + " ";
  }
  flags += "--use-fake-device-for-media-stream";
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
}
}  // namespace

vz::shell::QtShell& vz::test::qt_shell() {
  return *g_shell;
}

int main(int argc, char** argv) {
  return vz::test::run_tests_in_shell(argc, argv, g_shell, [] {
    // Physical and logical pixels must differ, or conversions between them go untested.
    setenv("QT_SCALE_FACTOR", "1.5", 1);
    set_chromium_flags();
  });
}
