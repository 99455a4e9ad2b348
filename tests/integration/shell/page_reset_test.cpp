// The page reset hook: a window's page that reloads or whose renderer process dies is reported by
// label, so the program can drop what that page had switched on.
#include <gtest/gtest.h>
#include <signal.h>

#include <QWebEnginePage>
#include <algorithm>
#include <string>
#include <vector>

#include "support.h"

namespace vz::test {
namespace {

TEST(PageReset, ReportsReloadsAndRendererEndsByLabel) {
  ensure_windows();
  auto& shell = qt_shell();
  std::vector<std::string> seen;
  shell.set_page_reset_hook([&](std::string_view label) { seen.emplace_back(label); });

  QWebEnginePage* overlay = page_of("overlay");
  overlay->triggerAction(QWebEnginePage::Reload);
  ASSERT_TRUE(wait_until([&] { return !seen.empty(); }));
  EXPECT_EQ(seen, std::vector<std::string>{"overlay"});
  ASSERT_TRUE(wait_page(overlay, "vozelle://app/shelltest/blank.html"));

  // Both pages may share one renderer; every page it served is reported once it is gone.
  seen.clear();
  QWebEnginePage* main = page_of("main");
  const qint64 pid = main->renderProcessPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
  ASSERT_TRUE(
      wait_until([&] { return std::find(seen.begin(), seen.end(), "main") != seen.end(); }));

  shell.set_page_reset_hook(nullptr);
  // The pages come back for the tests that follow.
  main->triggerAction(QWebEnginePage::Reload);
  overlay->triggerAction(QWebEnginePage::Reload);
  EXPECT_TRUE(wait_page(main, "vozelle://app/shelltest/probe.html"));
  EXPECT_TRUE(wait_page(overlay, "vozelle://app/shelltest/blank.html"));
}

}  // namespace
}  // namespace vz::test
