// The OpenRouter key through the real Secret Service, and the fallback when no session bus runs.
#include "platform/linux/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "config/api_key.h"
#include "config/app_config.h"
#include "core/app.h"
#include "platform/linux/folders.h"
#include "shell/log.h"
#include "shell/store.h"

namespace vz {
namespace {

namespace fs = std::filesystem;

// What another client of the same keyring sees (the desktop's own tool).
std::string secret_tool_lookup(const std::string& name) {
  // Standard error is sent to /dev/null, so a missing entry or tool error shows up as empty
  // output, not as an error message.
  const std::string cmd = "secret-tool lookup name " + name + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "(popen failed)";
  std::string out;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  ::pclose(p);
  // The text is returned exactly as read, so the tests' exact comparisons rely on the tool
  // printing the stored value with nothing added.
  return out;
}

// A file that cannot be opened gives an empty string rather than an error, because the stream
// extraction then copies nothing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every test starts with no key in the keyring, an empty store directory, a fresh warning state
// and its own captured log lines.
class SecretsIntegration : public testing::Test {
 protected:
  void SetUp() override {
    // Without a session bus, SetUp stops the test here, so a missing bus can never pass as the
    // fallback path by accident.
    ASSERT_NE(::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "run through run_with_keyring.sh (ctest -R integration_secrets)";
    // Rearming the warning lets count("WARN") see only this test's warnings.
    rearm_api_key_warning();
    ::unsetenv("OPENROUTER_API_KEY");
    // Each line is kept as "LEVEL message". The lock matches the one in count and logged, which
    // read the same vector.
    log::set_page_target([this](std::string_view level, std::string_view, std::string_view m) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(level) + " " + std::string(m));
    });
    folders_ = platform::linux_folders();
    // Deleting the store directory keeps a settings.json left by an earlier test from leaking into
    // this one.
    fs::remove_all(platform::store_dir(folders_));
    // Erasing a key that is absent still succeeds, so this holds on a clean keyring too.
    ASSERT_TRUE(secrets_.erase(kApiKeyName));
    reopen();
  }
  void TearDown() override { log::set_page_target(nullptr); }

  // Builds a new store over the same directory, which acts as the next program start, and points
  // app_ at it and at the keyring port.
  void reopen() {
    stores_ = std::make_unique<shell::JsonFileStoreService>(platform::store_dir(folders_));
    app_.stores = stores_.get();
    app_.ports.secrets = &secrets_;
  }
  // The key as the port reads it back; "(error: ...)" when the port failed.
  std::optional<std::string> lookup(const std::string& name) {
    auto got = secrets_.get(name);
    // Failures come back as a readable value, so an EXPECT_EQ mismatch shows the port's reason.
    if (!got) return "(error: " + got.error() + ")";
    return *got;
  }
  fs::path settings_path() { return platform::store_dir(folders_) / "settings.json"; }
  int count(const std::string& level) {
    std::lock_guard lock(mutex_);
    int n = 0;
    // Matching the level plus a space means, for example, "WARN" does not match a line starting
    // "WARNING".
    for (auto& l : lines_) n += l.starts_with(level + " ");
    return n;
  }
  bool logged(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  platform::SecretServiceSecrets secrets_;
  platform::Folders folders_;
  std::unique_ptr<shell::JsonFileStoreService> stores_;
  App app_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(SecretsIntegration, StoresReadsAndErasesInTheKeyring) {
  EXPECT_EQ(lookup(kApiKeyName), std::optional<std::string>());
  ASSERT_TRUE(secrets_.set(kApiKeyName, "sk-int-1"));
  // A second set must overwrite the entry, and non-ASCII bytes must survive the round trip.
  ASSERT_TRUE(secrets_.set(kApiKeyName, "sk-int-2 ção"));  // replaces, keeps UTF-8
  EXPECT_EQ(lookup(kApiKeyName), std::optional<std::string>("sk-int-2 ção"));
  // Another keyring client sees the same value, so the port uses the shared store, not a private
  // copy.
  EXPECT_EQ(secret_tool_lookup(kApiKeyName), "sk-int-2 ção");
  EXPECT_EQ(lookup("someOtherName"), std::optional<std::string>());
  ASSERT_TRUE(secrets_.erase(kApiKeyName));
  ASSERT_TRUE(secrets_.erase(kApiKeyName));  // erasing nothing is no failure
  EXPECT_EQ(lookup(kApiKeyName), std::optional<std::string>());
}

TEST_F(SecretsIntegration, SettingsKeepTheKeyInTheKeyringOnly) {
  ASSERT_TRUE(save_setting(app_, "sounds", true));
  ASSERT_TRUE(save_setting(app_, kApiKeyName, "sk-settings"));
  // With a working keyring, the key must not appear anywhere in the settings file.
  EXPECT_THAT(read_file(settings_path()), testing::Not(testing::HasSubstr("sk-settings")));
  EXPECT_EQ(secret_tool_lookup(kApiKeyName), "sk-settings");

  reopen();  // the next start
  const AppConfig c = load_config(app_);
  EXPECT_EQ(c.openrouterApiKey, "sk-settings");
  EXPECT_TRUE(c.sounds);
  // A keyring that answers gives no reason to warn.
  EXPECT_EQ(count("WARN"), 0);
  EXPECT_FALSE(logged("sk-settings"));
}

TEST_F(SecretsIntegration, WithoutABusTheKeyFallsBackToTheFileAndMovesLater) {
  // SetUp has already asserted that the variable is set, so building a string from it is valid.
  const std::string bus = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto answer = secrets_.get(kApiKeyName);
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error(), testing::HasSubstr("no session bus"));

  ASSERT_TRUE(save_setting(app_, kApiKeyName, "sk-no-bus"));
  ASSERT_TRUE(save_setting(app_, "language", "en"));
  // Without a bus, the key falls back to a plain value in the settings file.
  EXPECT_EQ(Json::parse(read_file(settings_path()))[kApiKeyName], "sk-no-bus");
  // That file holds a secret, so only its owner may read or write it.
  EXPECT_EQ(fs::status(settings_path()).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  reopen();
  EXPECT_EQ(load_config(app_).openrouterApiKey, "sk-no-bus");
  // Exactly one warning covers both the fallback save and the load.
  EXPECT_EQ(count("WARN"), 1);

  // With the credential store back, the next start moves the key out of the file.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  reopen();
  EXPECT_EQ(load_config(app_).openrouterApiKey, "sk-no-bus");
  EXPECT_EQ(secret_tool_lookup(kApiKeyName), "sk-no-bus");
  const Json file = Json::parse(read_file(settings_path()));
  // After the move, the file keeps null under the key name, which records only that a key was set.
  EXPECT_EQ(file[kApiKeyName], Json(nullptr)) << "only that a key was set";
  EXPECT_EQ(file["language"], "en");
  // Moving the key into the keyring adds no second warning.
  EXPECT_EQ(count("WARN"), 1);
  EXPECT_FALSE(logged("sk-no-bus"));
}

// A key cleared by the user is not filled in again from the environment (or a ".env") at the next
// start, with the keyring answering or not.
TEST_F(SecretsIntegration, ClearedKeyStaysClearedAcrossStarts) {
  ::setenv("OPENROUTER_API_KEY", "sk-or-canary", 1);
  reopen();
  // While the user has never set a key, the environment variable supplies the default.
  EXPECT_EQ(load_config(app_).openrouterApiKey, "sk-or-canary") << "never set: the default";

  ASSERT_TRUE(save_setting(app_, kApiKeyName, "sk-user"));
  ASSERT_TRUE(save_setting(app_, kApiKeyName, ""));
  // Clearing stores an empty value in the keyring rather than deleting the entry.
  EXPECT_EQ(secret_tool_lookup(kApiKeyName), "");
  reopen();
  EXPECT_EQ(load_config(app_).openrouterApiKey, "");

  const std::string bus = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  reopen();
  // Even with the keyring unreachable, the cleared state wins over the environment variable.
  EXPECT_EQ(load_config(app_).openrouterApiKey, "") << "without the keyring";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  ::unsetenv("OPENROUTER_API_KEY");
  EXPECT_FALSE(logged("sk-or-canary"));
}

}  // namespace
}  // namespace vz
