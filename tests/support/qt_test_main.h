#pragma once
// A main() for tests that need the Qt shell's running event loop (windows, pages, dialogs): the
// tests run from the shell's ready hook. Listing the tests (done at build time, without a
// display) makes no shell.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "shell/qt/shell.h"

namespace vz::test {

// `prepare` runs before the shell is made (environment for Qt and Chromium); `current` points at
// the shell while the tests run.
inline int run_tests_in_shell(int argc, char** argv, shell::QtShell*& current,
                              const std::function<void()>& prepare = {}) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "these tests need an X display (DISPLAY)\n");
    return 1;
  }
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  if (prepare) prepare();
  shell::QtShell shell(argc, argv);
  current = &shell;
  int rc = 1;
  shell.run(
      [&] {
        rc = RUN_ALL_TESTS();
        shell.quit(rc);
      },
      {});
  current = nullptr;
  return rc;
}

}  // namespace vz::test
