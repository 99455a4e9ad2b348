// Folders opened through the real xdg-open, which hands them to the file manager of a desktop
// set up by the test: a probe that reports the descriptors it was given.
#include "platform/linux/opener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "support/descriptors.h"
#include "support/scratch_dir.h"

namespace vz {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nullopt, removes) variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_)
      value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(XdgOpener, TheFileManagerGetsOnlyTheStandardDescriptors) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display)
    GTEST_SKIP()
        << "xdg-open looks for a file manager only with a display (scripts/test gives one)";
  test::ScratchDir dir("vz-opener");
  const fs::path config = dir.path() / "config", data = dir.path() / "data";
  const fs::path folder = dir.path() / "logs", report = dir.path() / "descriptors";
  fs::create_directories(folder);
  test::write_file(config / "mimeapps.list",
                   "[Default Applications]\ninode/directory=vz-probe.desktop\n");
  test::write_file(data / "applications" / "vz-probe.desktop",
                   "[Desktop Entry]\nType=Application\nName=Probe\nMimeType=inode/directory;\n"
                   "Exec=" +
                       test::kFdProbe.string() + " " + report.string() + " %f\n");
  ScopedEnv env({{"XDG_CONFIG_HOME", config.string()},
                 {"XDG_DATA_HOME", data.string()},
                 {"XDG_DATA_DIRS", data.string()},
                 {"XDG_CURRENT_DESKTOP", std::nullopt},
                 {"BROWSER", std::nullopt}});
  test::InheritableDescriptors ours(dir.path() / "vozelle.log");

  platform::XdgOpener().open(folder.string());
  for (int i = 0; i < 600 && !fs::exists(report); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(report)) << "xdg-open did not start the probe within 30 s";
  const std::string text = test::read_file(report);
  EXPECT_EQ(test::descriptor_numbers(test::read_fd_report(text)), (std::vector<int>{0, 1, 2}))
      << text;
}

}  // namespace
}  // namespace vz
