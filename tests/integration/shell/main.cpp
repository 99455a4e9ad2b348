// The tests run inside the shell's event loop, from its ready hook, because pages and windows need
// a running loop. Listing the tests (done at build time, without a display) makes no shell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "support.h"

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
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "these tests need an X display (DISPLAY)\n");
    return 1;
  }
  // Physical and logical pixels must differ, or conversions between them go untested.
  setenv("QT_SCALE_FACTOR", "1.5", 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  set_chromium_flags();
  vz::shell::QtShell shell(argc, argv);
  g_shell = &shell;
  int rc = 1;
  shell.run(
      [&] {
        rc = RUN_ALL_TESTS();
        shell.quit(rc);
      },
      {});
  g_shell = nullptr;
  return rc;
}
