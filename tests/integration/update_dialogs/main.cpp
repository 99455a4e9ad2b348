// The tests run inside the shell's event loop, from its ready hook, as dialogs need a running
// loop. Listing the tests (done at build time, without a display) makes no shell.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/qt/shell.h"

vz::shell::QtShell* g_shell = nullptr;

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "these tests need an X display (DISPLAY)\n");
    return 1;
  }
  setenv("QT_QPA_PLATFORM", "xcb", 1);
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
