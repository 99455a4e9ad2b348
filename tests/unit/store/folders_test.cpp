/*
 * Checks how linux_folders derives the home, data, state and temporary folders from HOME and the
 * XDG variables, and which temporary folder it accepts. FoldersTest saves and clears every
 * variable it touches and points HOME at a scratch folder. It restores everything afterwards, so
 * linux_folders sees only what each test sets. The temporary folder is tried under XDG_RUNTIME_DIR
 * first and under the cache folder second. Each refused candidate logs one warning, seen through
 * WarningLog, and when both are refused the path is empty. A length argument makes linux_folders
 * also refuse folders that leave no room for a socket name of that length.
 */
#include "platform/linux/folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "scratch.h"

namespace vz::platform {
namespace {

namespace fs = std::filesystem;

class FoldersTest : public testing::Test {
 protected:
  // Every variable the folders depend on, set for the test and put back afterwards.
  void SetUp() override {
    // HOME is in kNames too, so its real value is saved before SetUp replaces it with the scratch
    // home.
    for (const char* name : kNames) {
      const char* v = ::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("HOME", home_.c_str(), 1);
  }
  // A variable that was unset before the test is unset again, not set to an empty string.
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  static constexpr const char* kNames[] = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                                           "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"};
  // The names point into the static kNames array, so they stay valid until TearDown; nullopt marks
  // a variable that was unset.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  test::ScratchDir dir_;
  // Declared after dir_, so dir_.path() is ready when this is initialised; SetUp then exports it
  // as HOME.
  fs::path home_ = dir_.path() / "home";
};

TEST_F(FoldersTest, HomeDefaultsAndXdgOverrides) {
  Folders f = linux_folders();
  EXPECT_EQ(f.home, home_);
  EXPECT_EQ(f.data_home, home_ / ".local/share");
  EXPECT_EQ(f.state_home, home_ / ".local/state");
  // With no XDG_RUNTIME_DIR, the temporary folder falls back under the cache folder in home, and
  // both it and its parent are made 0700.
  EXPECT_EQ(f.temp, home_ / ".cache/vozelle/tmp");
  EXPECT_EQ(test::mode_of(f.temp), 0700u);
  EXPECT_EQ(test::mode_of(home_ / ".cache/vozelle"), 0700u);
  EXPECT_EQ(store_dir(f), home_ / ".local/share/app.vozelle");
  EXPECT_EQ(log_dir(f), home_ / ".local/state/app.vozelle/logs");
  // The running test binary is expected in exe_dir under this name.
  EXPECT_TRUE(fs::exists(f.exe_dir / "unit_store"));

  ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", "relative/state", 1);  // relative values are ignored
  ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
  // Absolute XDG values override the home defaults. The relative XDG_STATE_HOME is ignored, so
  // state_home keeps its default.
  f = linux_folders();
  EXPECT_EQ(f.data_home, dir_.path() / "data");
  EXPECT_EQ(f.state_home, home_ / ".local/state");
  EXPECT_EQ(f.temp, dir_.path() / "cache/vozelle/tmp");

  ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "run").c_str(), 1);
  fs::create_directories(dir_.path() / "run");
  // Once XDG_RUNTIME_DIR names an existing folder, the temporary folder goes directly under it
  // instead of under the cache.
  EXPECT_EQ(linux_folders().temp, dir_.path() / "run/vozelle");
  EXPECT_EQ(test::mode_of(dir_.path() / "run/vozelle"), 0700u);

  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  // Without HOME and XDG_DATA_HOME nothing can be derived, and store_dir and log_dir stay empty
  // instead of building relative paths.
  f = linux_folders();
  EXPECT_TRUE(f.home.empty());
  EXPECT_TRUE(f.data_home.empty());
  EXPECT_TRUE(store_dir(f).empty());
  EXPECT_TRUE(log_dir(f).empty());
}

TEST_F(FoldersTest, TemporaryFolderMustBeOursAndPrivate) {
  const fs::path run = dir_.path() / "run";
  fs::create_directories(run);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  const fs::path temp = run / "vozelle";

  fs::create_directories(temp);
  fs::permissions(temp, fs::perms(0755));
  // An existing folder of ours with mode 0755 is accepted and tightened to 0700.
  EXPECT_EQ(linux_folders().temp, temp);
  EXPECT_EQ(test::mode_of(temp), 0700u);

  struct Case {
    const char* name;
    void (*make)(const fs::path& temp, const fs::path& elsewhere);
  };
  const Case cases[] = {
      {"a link to a folder",
       [](const fs::path& t, const fs::path& e) { fs::create_directory_symlink(e, t); }},
      {"a file", [](const fs::path& t, const fs::path&) { test::write_file(t, "x"); }},
      {"another user's folder",
       [](const fs::path& t, const fs::path&) {
         fs::create_directory(t);
         // Any uid other than the effective one makes the folder not ours. Changing the owner
         // needs permission to chown, and the assertion reports a failed change.
         ASSERT_EQ(::chown(t.c_str(), ::geteuid() + 1, ::getegid()), 0);
       }},
  };
  // A refused runtime folder falls back to the cache folder; when that is refused too, there is
  // no temporary folder at all (and start-up ends).
  const fs::path cached = home_ / ".cache/vozelle/tmp";
  // Each case is built first at the runtime path, which should give the cache fallback and one
  // warning. It is then built at the cache path, which should give an empty temporary path and a
  // second warning.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both candidates are removed each round, so the link, file or foreign folder from the
    // previous case cannot leak into this one.
    fs::remove_all(temp);
    fs::remove_all(home_ / ".cache");
    const fs::path elsewhere = dir_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    c.make(temp, elsewhere);
    {
      // This inner log is destroyed before the outer one is made, because its destructor clears
      // the page target.
      test::WarningLog log;
      EXPECT_EQ(linux_folders().temp, cached);
      EXPECT_EQ(test::mode_of(cached), 0700u);
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_THAT(log.lines()[0], testing::HasSubstr(temp.string()));
    }
    fs::remove_all(cached);
    c.make(cached, elsewhere);
    test::WarningLog log;
    EXPECT_TRUE(linux_folders().temp.empty());
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_THAT(log.lines()[1], testing::HasSubstr(cached.string()));
  }
}

// A folder below `parent` whose path is exactly `length` characters long.
fs::path folder_of_length(const fs::path& parent, std::size_t length) {
  std::string path = (parent / "r").string();
  // Pads parent plus "/r" with x up to length; for example "/tmp/a" and 10 give "/tmp/a/rxx".
  // length must be at least the size of that prefix.
  path.append(length - path.size(), 'x');
  fs::create_directories(path);
  return path;
}

// A socket's path holds 107 bytes at most; the folder chosen must leave room for the longest
// socket file name the program puts in it.
TEST_F(FoldersTest, TemporaryFolderLeavesRoomForTheLongestSocketName) {
  constexpr std::size_t kName = 27;
  constexpr std::size_t kMost = 107;  // the longest path a socket address holds
  // below is 9, so a runtime path of 107 − 9 − 27 = 71 characters gives a socket path of exactly
  // 107 and fits, while 72 gives 108 and is refused.
  const std::size_t below = std::string_view("/vozelle/").size();
  const fs::path cached = home_ / ".cache/vozelle/tmp";

  struct Case {
    std::size_t runtime;  // length of $XDG_RUNTIME_DIR
    bool runtime_fits;
  };
  for (const Case c : {Case{kMost - below - kName, true}, Case{kMost - below - kName + 1, false},
                       Case{200, false}}) {
    SCOPED_TRACE(c.runtime);
    // Each case gets its own parent, so the runtime folders of different lengths never overlap.
    const fs::path run = folder_of_length(dir_.path() / std::to_string(c.runtime), c.runtime);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    test::WarningLog log;
    const Folders f = linux_folders(kName);
    if (c.runtime_fits) {
      EXPECT_EQ(f.temp, run / "vozelle");
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(f.temp, cached);
      EXPECT_FALSE(fs::exists(run / "vozelle")) << "a folder that cannot serve is not made";
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_THAT(log.lines()[0], testing::HasSubstr((run / "vozelle").string()));
      EXPECT_THAT(log.lines()[0], testing::HasSubstr("too long for a socket"));
    }
    // Called without a socket name length, the same runtime folder is accepted whatever its
    // length.
    EXPECT_EQ(linux_folders().temp, run / "vozelle") << "without sockets any length serves";
  }

  // Neither folder fits: no temporary folder at all, and start-up ends.
  const fs::path cache = folder_of_length(dir_.path() / "cache", 90);
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  test::WarningLog log;
  EXPECT_TRUE(linux_folders(kName).temp.empty());
  // Two warnings: first the 200-character runtime folder left by the last loop case, then the
  // cache folder.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_THAT(log.lines()[1], testing::HasSubstr((cache / "vozelle/tmp").string()));
  EXPECT_FALSE(fs::exists(cache / "vozelle"));
}

}  // namespace
}  // namespace vz::platform
