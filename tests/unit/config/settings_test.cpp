// The settings record against settings.json and the credential store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>

#include "config/api_key.h"
#include "config/app_config.h"
#include "core/app.h"
#include "shell/log.h"
#include "shell/store.h"
#include "test_util.h"

namespace vz {

// gtest finds this PrintTo by lookup in AppConfig's namespace and uses it to print configs in
// failed EXPECT_EQ messages.
void PrintTo(const AppConfig& c, std::ostream* os);

namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// A credential store that answers from memory, or fails every call when `down` is set.
class FakeSecrets : public platform::Secrets {
 public:
  // A name that is not held gives an empty optional, not an error. This is how an unset key is
  // told apart from a store that fails.
  std::expected<std::optional<std::string>, std::string> get(const std::string& name) override {
    if (down) return std::unexpected(*down);
    auto it = values.find(name);
    if (it == values.end()) return std::optional<std::string>();
    return it->second;
  }
  std::expected<void, std::string> set(const std::string& name, const std::string& value) override {
    if (down) return std::unexpected(*down);
    // Overwrites any earlier value. An empty string is stored as given.
    values[name] = value;
    return {};
  }
  std::expected<void, std::string> erase(const std::string& name) override {
    if (down) return std::unexpected(*down);
    // Erasing a name that is not held still succeeds.
    values.erase(name);
    return {};
  }
  // The error text that every call returns while this is set; reset it to make the store answer
  // again.
  std::optional<std::string> down;
  std::map<std::string, std::string> values;
};

struct LogLine {
  std::string level, target, message;
};

class SettingsTest : public testing::Test {
 protected:
  // The API-key warning is given once until it is rearmed, so each test starts with it armed.
  void SetUp() override {
    rearm_api_key_warning();
    log::set_page_target(
        [this](std::string_view level, std::string_view target, std::string_view m) {
          std::lock_guard lock(log_mutex_);
          logs_.push_back({std::string(level), std::string(target), std::string(m)});
        });
    reopen();
  }
  // Unhooks the capture before logs_ and the mutex are destroyed, because the lambda refers to
  // this fixture.
  void TearDown() override { log::set_page_target(nullptr); }

  // A fresh store service, as at the next start of the program.
  void reopen() {
    // A new service over the same folder reads settings.json afresh, so loaded values come only
    // from disk and the fake credential store.
    stores_ = std::make_unique<shell::JsonFileStoreService>(folder_);
    app_.stores = stores_.get();
    // Sets the port back, since some tests set it to nullptr.
    app_.ports.secrets = &secrets_;
  }
  void write_settings(const std::string& text) {
    test::write_file(folder_ / "settings.json", text);
  }
  Json settings_file() { return Json::parse(test::read_file(folder_ / "settings.json")); }
  std::vector<LogLine> warnings() {
    std::lock_guard lock(log_mutex_);
    std::vector<LogLine> out;
    for (auto& l : logs_)
      if (l.level == "WARN") out.push_back(l);
    return out;
  }
  // Used to show that no key text appears in any log message, at any level.
  bool logged_anywhere(const std::string& text) {
    std::lock_guard lock(log_mutex_);
    for (auto& l : logs_)
      if (l.message.find(text) != std::string::npos) return true;
    return false;
  }

  // Unset for the whole test, so the runner's own environment cannot supply a key or model; the
  // old values come back when the fixture is destroyed.
  ScopedEnv key_env_{"OPENROUTER_API_KEY", std::nullopt};
  ScopedEnv model_env_{"OPENROUTER_MODEL", std::nullopt};
  test::ScratchDir dir_;
  // Initialised from dir_, which must therefore be declared above it.
  fs::path folder_ = dir_.path() / "app.vozelle";
  FakeSecrets secrets_;
  std::unique_ptr<shell::JsonFileStoreService> stores_;
  App app_;
  std::mutex log_mutex_;
  std::vector<LogLine> logs_;
};

TEST_F(SettingsTest, EachKeyFollowsItsLoadRule) {
  struct Case {
    std::optional<std::string> file;  // settings.json, none when absent
    std::function<void(AppConfig&)> expect;
  };
  // Each row expects default_config with only the lambda's changes. Wrong types, different case, a
  // trailing blank or unknown keys leave the default, and historyDays takes only integers from 0
  // to 4294967295; 7.0 and "7" are refused. A hotkey entry, even null, without a boolean onboarded
  // gives onboarded true, while onboarded "yes" alone changes nothing.
  const Case cases[] = {
      {std::nullopt, [](AppConfig&) {}},
      {"[1, 2]", [](AppConfig&) {}},
      {"this is not JSON", [](AppConfig&) {}},
      {R"({"unknown": 1, "Hotkey": "x"})", [](AppConfig&) {}},
      {R"({"hotkey": null})", [](AppConfig& c) { c.onboarded = true; }},
      {R"({"hotkey": "", "onboarded": "yes"})",
       [](AppConfig& c) { c.hotkey = "", c.onboarded = true; }},
      {R"({"onboarded": "yes"})", [](AppConfig&) {}},
      {R"({"hotkey": "Alt+K", "onboarded": false})", [](AppConfig& c) { c.hotkey = "Alt+K"; }},
      {R"({"onboarded": true})", [](AppConfig& c) { c.onboarded = true; }},
      {R"({"triggerMode": "hold"})", [](AppConfig& c) { c.triggerMode = "hold"; }},
      {R"({"triggerMode": "Hold"})", [](AppConfig&) {}},
      {R"({"triggerMode": 1})", [](AppConfig&) {}},
      {R"({"refinementLevel": "rewrite"})", [](AppConfig& c) { c.refinementLevel = "rewrite"; }},
      {R"({"refinementLevel": "Rewrite"})", [](AppConfig&) {}},
      {R"({"refinementLevel": "rewrite "})", [](AppConfig&) {}},
      {R"({"overlayPosition": ""})", [](AppConfig&) {}},
      {R"({"overlayPosition": "middle"})", [](AppConfig& c) { c.overlayPosition = "middle"; }},
      {R"({"openrouterModel": "", "openrouterApiKey": ""})", [](AppConfig&) {}},
      {R"({"openrouterModel": "a/b"})", [](AppConfig& c) { c.openrouterModel = "a/b"; }},
      {R"({"language": "", "prompt": "", "model": "base", "refinementGlossary": "g"})",
       [](AppConfig& c) {
         // These four keys keep an empty string, while an empty overlayPosition, openrouterModel
         // or openrouterApiKey leaves the default.
         c.language = "", c.prompt = "", c.model = "base", c.refinementGlossary = "g";
       }},
      {R"({"audioDevice": null, "selectedMicrophone": null})", [](AppConfig&) {}},
      {R"({"audioDevice": "", "selectedMicrophone": ""})",
       [](AppConfig& c) { c.audioDevice = "", c.selectedMicrophone = ""; }},
      {R"({"selectedMicrophone": 5})", [](AppConfig&) {}},
      {R"({"autoPaste": false, "sounds": true, "voiceDetection": "false"})",
       [](AppConfig& c) { c.autoPaste = false, c.sounds = true; }},
      {R"({"historyDays": 0})", [](AppConfig& c) { c.historyDays = 0; }},
      {R"({"historyDays": 4294967295})", [](AppConfig& c) { c.historyDays = 4294967295u; }},
      {R"({"historyDays": 7.0})", [](AppConfig&) {}},
      {R"({"historyDays": 30.5})", [](AppConfig&) {}},
      {R"({"historyDays": -3})", [](AppConfig&) {}},
      {R"({"historyDays": "7"})", [](AppConfig&) {}},
      // Above the u32 range the value is refused, not wrapped.
      {R"({"historyDays": 4294967296})", [](AppConfig&) {}},
      {R"({"historyDays": 4294967303})", [](AppConfig&) {}},
      {R"({"historyDays": 18446744073709551616})", [](AppConfig&) {}},
  };
  // Without a port the key can come only from the file and the defaults, so no row touches the
  // fake credential store.
  app_.ports.secrets = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    // A clean folder for each row, so an earlier row's file does not linger when this row writes
    // none.
    fs::remove_all(folder_);
    if (c.file) write_settings(*c.file);
    reopen();
    // reopen sets the port again, so it is cleared once more after it.
    app_.ports.secrets = nullptr;
    AppConfig want = default_config();
    c.expect(want);
    EXPECT_EQ(load_config(app_), want);
  }
  // None of these files, however malformed, may log a warning.
  EXPECT_TRUE(warnings().empty());
}

TEST_F(SettingsTest, EnvironmentDefaultsMeetStoredValues) {
  {
    ScopedEnv model("OPENROUTER_MODEL", "");
    write_settings(R"({"openrouterModel": ""})");
    reopen();
    // The stored empty model leaves the default, which is the empty environment value here.
    EXPECT_EQ(load_config(app_).openrouterModel, "");
  }
  // A key the user cleared is not filled in again from the environment or a ".env".
  ScopedEnv key("OPENROUTER_API_KEY", "from-env");
  write_settings(R"({"openrouterApiKey": ""})");
  reopen();
  // An empty key in the file means the user cleared it, so the environment value is not used.
  EXPECT_EQ(load_config(app_).openrouterApiKey, "");
  write_settings(R"({"sounds": true})");
  reopen();
  // Once the file has no openrouterApiKey entry, the environment fills the key.
  EXPECT_EQ(load_config(app_).openrouterApiKey, "from-env");
}

TEST_F(SettingsTest, SaveSettingStoresTheValueAsGiven) {
  // save_setting checks neither the name nor the value, so "HOLD" and the unknown "anyKey" are
  // written as given.
  ASSERT_TRUE(save_setting(app_, "triggerMode", "HOLD"));
  ASSERT_TRUE(save_setting(app_, "anyKey", Json{{"nested", {1, 2}}}));
  EXPECT_EQ(settings_file(), Json::parse(R"({"triggerMode":"HOLD","anyKey":{"nested":[1,2]}})"));
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "settings.json").c_str(), &st), 0);
  // Written with mode 0600, so only the owner can read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  reopen();
  // Loading refuses "HOLD" because of its case and falls back to the default "toggle".
  EXPECT_EQ(load_config(app_).triggerMode, "toggle");
}

TEST_F(SettingsTest, SaveSettingPassesTheStoreErrorOn) {
  // The data folder's parent is a file, so the folder cannot be created.
  test::write_file(dir_.path() / "blocker", "x");
  shell::JsonFileStoreService stores(dir_.path() / "blocker" / "app.vozelle");
  app_.stores = &stores;
  auto store = stores.open("settings.json");
  ASSERT_TRUE(store);
  // Saving through the store directly gives the error that save_setting must pass on unchanged.
  const auto direct = (*store)->save();
  ASSERT_FALSE(direct);

  auto saved = save_setting(app_, "sounds", true);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), direct.error());
  // Reading through the handle opened before the save shows the value still reached the store's
  // memory.
  EXPECT_EQ((*store)->get("sounds"), Json(true));  // stays set for the next save

  // With an empty path even open fails, and save_setting returns that open error.
  shell::JsonFileStoreService nowhere{fs::path()};
  app_.stores = &nowhere;
  EXPECT_EQ(save_setting(app_, "sounds", true).error(), nowhere.open("settings.json").error());
}

TEST_F(SettingsTest, StoreThatCannotBeOpenedEndsTheProgram) {
  shell::JsonFileStoreService nowhere{fs::path()};
  app_.stores = &nowhere;
  // EXPECT_EXIT runs load_config in a child process and expects exit code 1, with "Failed to open
  // store" matched against its standard error.
  EXPECT_EXIT(load_config(app_), testing::ExitedWithCode(1), "Failed to open store");
}

// --- The OpenRouter key and the credential store ---

TEST_F(SettingsTest, KeyGoesToTheCredentialStoreNotTheFile) {
  ASSERT_TRUE(save_setting(app_, "openrouterApiKey", "sk-live-1"));
  EXPECT_EQ(secrets_.values["openrouterApiKey"], "sk-live-1");
  // The value lives only in the credential store; the file holds null under the key.
  EXPECT_EQ(settings_file()["openrouterApiKey"], Json(nullptr)) << "only that it was set";

  reopen();
  EXPECT_EQ(load_config(app_).openrouterApiKey, "sk-live-1");

  // Clearing erases the credential and writes "" to the file, which marks the key as cleared, so
  // the environment value set below is not used.
  ASSERT_TRUE(save_setting(app_, "openrouterApiKey", ""));
  EXPECT_FALSE(secrets_.values.contains("openrouterApiKey"));
  EXPECT_EQ(settings_file()["openrouterApiKey"], "");
  ScopedEnv key("OPENROUTER_API_KEY", "from-env");
  reopen();
  EXPECT_EQ(load_config(app_).openrouterApiKey, "");
  EXPECT_TRUE(warnings().empty());
  // The key must not appear in any log message.
  EXPECT_FALSE(logged_anywhere("sk-live-1"));
}

TEST_F(SettingsTest, WithoutACredentialStoreTheKeyStaysInTheFileWithOneWarning) {
  // Covers both ways of having no credential store: a port whose every call fails, and no port at
  // all.
  for (bool port_missing : {false, true}) {
    SCOPED_TRACE(port_missing ? "no port" : "port fails");
    // Rearmed and counted per iteration, so the second pass expects its own single warning.
    rearm_api_key_warning();
    const std::size_t before = warnings().size();
    fs::remove_all(folder_);
    reopen();
    secrets_.down = "no session bus";
    if (port_missing) app_.ports.secrets = nullptr;

    ASSERT_TRUE(save_setting(app_, "openrouterApiKey", "sk-fallback"));
    // Two saves and one load together must give exactly one new warning.
    ASSERT_TRUE(save_setting(app_, "openrouterApiKey", "sk-fallback-2"));
    EXPECT_EQ(settings_file()["openrouterApiKey"], "sk-fallback-2");
    struct stat st {};
    ASSERT_EQ(::stat((folder_ / "settings.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    reopen();
    if (port_missing) app_.ports.secrets = nullptr;
    EXPECT_EQ(load_config(app_).openrouterApiKey, "sk-fallback-2");
    EXPECT_EQ(settings_file()["openrouterApiKey"], "sk-fallback-2");  // the move failed: kept
    auto w = warnings();
    ASSERT_EQ(w.size() - before, 1u);
    // Checks where the warning is logged, not only that it exists.
    EXPECT_EQ(w.back().target, "vozelle_lib::config");
  }
  secrets_.down.reset();
  EXPECT_FALSE(logged_anywhere("sk-fallback"));
}

TEST_F(SettingsTest, KeyFoundInTheFileMovesIntoTheCredentialStore) {
  write_settings(R"({"sounds": true, "openrouterApiKey": "sk-old-file"})");
  reopen();
  const AppConfig c = load_config(app_);
  EXPECT_EQ(c.openrouterApiKey, "sk-old-file");
  EXPECT_TRUE(c.sounds);
  EXPECT_EQ(secrets_.values["openrouterApiKey"], "sk-old-file");
  // Once moved into the credential store, the file keeps null in place of the key, as after a
  // direct save, and the other settings are untouched.
  EXPECT_EQ(settings_file(), Json::parse(R"({"sounds": true, "openrouterApiKey": null})"));
  EXPECT_TRUE(warnings().empty());
  EXPECT_FALSE(logged_anywhere("sk-old-file"));
}

TEST_F(SettingsTest, CredentialStoreValueWinsOverTheEnvironment) {
  ScopedEnv key("OPENROUTER_API_KEY", "from-env");
  secrets_.values["openrouterApiKey"] = "sk-vault";
  reopen();
  EXPECT_EQ(load_config(app_).openrouterApiKey, "sk-vault");

  // An empty value in the credential store counts as no key, so the environment fills it.
  secrets_.values["openrouterApiKey"] = "";
  reopen();
  EXPECT_EQ(load_config(app_).openrouterApiKey, "from-env");
}

// The last change wins whichever store took it: a key cleared while the credential store was
// down stays cleared when it answers again, and so does one set while it was down.
TEST_F(SettingsTest, TheLastChangeWinsWhicheverStoreTookIt) {
  struct Step {
    bool store_up;
    const char* set;
  };
  // `while_down`: the key at a start while the credential store is still down. A key the
  // credential store took cannot be read then, so it is the default ("").
  struct Case {
    std::vector<Step> steps;
    std::string want, while_down;
  } cases[] = {
      {{{true, "sk-A"}, {false, ""}}, "", ""},
      {{{true, "sk-A"}, {false, "sk-B"}}, "sk-B", "sk-B"},
      {{{false, "sk-B"}, {true, ""}}, "", ""},
      {{{false, ""}, {true, "sk-C"}}, "sk-C", ""},
      {{{true, "sk-A"}, {false, ""}, {false, "sk-D"}}, "sk-D", "sk-D"},
  };
  // For example {false, ""} then {true, "sk-C"}: the clear while the store is down writes "" to
  // the file, and the later set goes into the store. A start with the store down then reads "",
  // and a start with it up reads "sk-C".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want + " after " + std::to_string(c.steps.size()) + " changes");
    fs::remove_all(folder_);
    secrets_.values.clear();
    reopen();
    for (const auto& step : c.steps) {
      if (step.store_up)
        secrets_.down.reset();
      else
        secrets_.down = "no session bus";
      ASSERT_TRUE(save_setting(app_, "openrouterApiKey", step.set));
    }
    // Starts with the store down first and up second, so the later start must also sort out what
    // the earlier start left.
    for (bool up_at_start : {false, true}) {
      if (up_at_start)
        secrets_.down.reset();
      else
        secrets_.down = "no session bus";
      reopen();
      EXPECT_EQ(load_config(app_).openrouterApiKey, up_at_start ? c.want : c.while_down)
          << (up_at_start ? "up" : "down");
    }
    // Once the credential store answered a start, it holds the newest word and the file no key.
    EXPECT_EQ(
        secrets_.values.contains("openrouterApiKey") ? secrets_.values["openrouterApiKey"] : "",
        c.want);
    const Json filed = settings_file()["openrouterApiKey"];
    // After a start with the store up, the file holds null or "" under the key, never the key
    // itself.
    EXPECT_TRUE(filed.is_null() || filed == "") << filed;
    reopen();
    EXPECT_EQ(load_config(app_).openrouterApiKey, c.want) << "and after yet another start";
  }
  secrets_.down.reset();
}

TEST_F(SettingsTest, KeySavedWhileTheCredentialStoreAnswersRemovesAnOlderFileCopy) {
  secrets_.down = "no session bus";
  ASSERT_TRUE(save_setting(app_, "openrouterApiKey", "sk-while-down"));
  secrets_.down.reset();
  ASSERT_TRUE(save_setting(app_, "openrouterApiKey", "sk-new"));
  // A save into the answering store turns the copy written while it was down into null.
  EXPECT_EQ(settings_file()["openrouterApiKey"], Json(nullptr));
  reopen();
  EXPECT_EQ(load_config(app_).openrouterApiKey, "sk-new");
}

// The environment and a ".env" give the key only to a user who never set one: a cleared key stays
// cleared, and a key the credential store holds is not replaced by them while it cannot be read.
TEST_F(SettingsTest, DefaultsFillInOnlyAKeyTheUserNeverSet) {
  // A value that must never be logged, as checked at the end.
  ScopedEnv key("OPENROUTER_API_KEY", "sk-or-canary");
  struct Change {
    bool store_up;
    const char* set;
  };
  struct Case {
    const char* name;
    std::vector<Change> changes;
    std::string up, down;  // the key at the next start, with the credential store up or down
  } cases[] = {
      {"never set", {}, "sk-or-canary", "sk-or-canary"},
      {"cleared while the credential store answers", {{true, ""}}, "", ""},
      {"cleared while it is down", {{false, ""}}, "", ""},
      {"set, then cleared", {{true, "sk-A"}, {true, ""}}, "", ""},
      {"set while it is down, then cleared", {{false, "sk-A"}, {true, ""}}, "", ""},
      {"set into it, unreadable at the start", {{true, "sk-A"}}, "sk-A", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    secrets_.values.clear();
    reopen();
    for (const auto& change : c.changes) {
      if (change.store_up)
        secrets_.down.reset();
      else
        secrets_.down = "no session bus";
      ASSERT_TRUE(save_setting(app_, "openrouterApiKey", change.set));
    }
    // Two rounds of starts, each with the store down and then up, show that a start does not
    // change what the next start reads.
    for (int start = 0; start < 2; ++start) {
      for (bool up : {false, true}) {
        if (up)
          secrets_.down.reset();
        else
          secrets_.down = "no session bus";
        reopen();
        EXPECT_EQ(load_config(app_).openrouterApiKey, up ? c.up : c.down)
            << (up ? "up" : "down") << ", start " << start;
      }
    }
  }
  secrets_.down.reset();
  // Checks the log for the environment value only after every case has run.
  EXPECT_FALSE(logged_anywhere("sk-or-canary"));
}

}  // namespace
}  // namespace vz
