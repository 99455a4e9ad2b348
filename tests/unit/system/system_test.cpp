/*
 * Checks the permission report, the diagnostics text and the auto-launch setting. Each test builds
 * a fresh test::FakeApp and plugs hand-made fakes into its ports. FakeConsent answers the two
 * microphone-consent scopes from words the test sets, and it records the order in which they are
 * asked. FakeAutostart plays the login-start service and has switches to fail the query or the
 * change. The auto-launch tests read the saved settings store through the fixture, so a stored
 * value only appears after a setter has run.
 */
#include <gtest/gtest.h>

#include "support/fakes.h"
#include "system/auto_launch.h"
#include "system/diagnostics.h"
#include "system/permissions.h"

namespace vz {
namespace {

using Scope = platform::MicrophoneConsent::Scope;

// Gives a result's error text, or the fixed marker "(no error)" on success. An expected error can
// then be compared as a plain string, and an unexpected success shows up as a mismatch.
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? "(no error)" : r.error();
}

class FakeConsent : public platform::MicrophoneConsent {
 public:
  // Records every scope before answering, so a test can check which scopes were queried and in
  // what order. AllPrograms reads `all`; any other scope reads `desktop`.
  std::optional<std::string> value(Scope scope) override {
    asked.push_back(scope);
    return scope == Scope::AllPrograms ? all : desktop;
  }
  void open_settings() override { ++opened; }
  // An empty optional stands for a scope with no recorded consent word.
  std::optional<std::string> all, desktop;
  std::vector<Scope> asked;
  int opened = 0;
};

TEST(Permissions, MicrophoneFollowsBothConsentWords) {
  using O = std::optional<std::string>;
  // The table expects this rule. The result is denied when either word is exactly "Deny".
  // Otherwise it is granted whenever the all-programs word is present, whatever that word says,
  // and unknown when it is absent. Matching is exact, so "deny" and "Deny " with a trailing space
  // both read as granted.
  struct Case {
    O all, desktop;
    const char* microphone;
  } cases[] = {
      {"Allow", "Allow", "granted"}, {"Allow", "Deny", "denied"}, {O{}, "Deny", "denied"},
      {O{}, "Allow", "unknown"},     {O{}, O{}, "unknown"},       {"Deny", O{}, "denied"},
      {"deny", O{}, "granted"},      {"Allow", O{}, "granted"},   {"Deny ", "Allow", "granted"},
  };
  for (const auto& c : cases) {
    test::FakeApp fake;
    FakeConsent consent;
    consent.all = c.all;
    consent.desktop = c.desktop;
    fake.app.ports.microphone = &consent;
    const auto s = permissions_status(fake.app);
    // Names each case as all/desktop, with "none" for an absent word, so a failing expectation
    // shows which row broke.
    const std::string label = c.all.value_or("none") + "/" + c.desktop.value_or("none");
    EXPECT_EQ(s.microphone, c.microphone) << label;
    // allGranted is expected to stay true for unknown as well as granted; only denied clears it.
    EXPECT_EQ(s.allGranted, std::string(c.microphone) != "denied") << label;
    EXPECT_EQ(consent.asked, (std::vector<Scope>{Scope::AllPrograms, Scope::DesktopPrograms}))
        << "both scopes are always asked, in order: " << label;
  }
}

TEST(Permissions, JsonHoldsSevenKeysInOrder) {
  test::FakeApp fake;  // no consent port: nothing recorded
  const auto s = permissions_status(fake.app);
  EXPECT_EQ(
      serialize_permissions_status(s),
      R"({"platform":"linux","microphone":"unknown","accessibility":true,)"
      R"("accessibilityRequired":false,"session":null,"missingPasteTool":null,"allGranted":true})");
  // A default-built status with only the microphone and allGranted fields changed must give the
  // same key order through the value path. So the two serialisations agree on layout.
  PermissionsStatus denied;
  denied.microphone = "denied";
  denied.allGranted = false;
  EXPECT_EQ(
      permissions_status_to_value(denied).dump(),
      R"({"platform":"linux","microphone":"denied","accessibility":true,)"
      R"("accessibilityRequired":false,"session":null,"missingPasteTool":null,"allGranted":false})");
}

TEST(Permissions, OpenSettingsGoesToThePortWhenThereIsOne) {
  test::FakeApp fake;
  open_microphone_settings(fake.app);  // no port: nothing to open, no failure
  FakeConsent consent;
  fake.app.ports.microphone = &consent;
  open_microphone_settings(fake.app);
  // Exactly one open reaches the fake: the call made after the port was plugged in.
  EXPECT_EQ(consent.opened, 1);
}

TEST(Diagnostics, FilterKeepsMarkedLinesExactly) {
  std::vector<std::string> kept{"earlier"};
  // The expected list shows how the filter works. It appends to the vector it is given, so
  // "earlier" survives. It keeps lines that carry one of the bracketed markers seen in the result.
  // It drops [INFO], bare "warn" or "Error" words, and the empty line. Only a line-ending "\n" or
  // "\r\n" is cut, so a "\r" inside a line, or at the end of a last line with no feed, is kept.
  filter_server_log(
      "a [timing] audio=1.2s\r\n"
      "b [INFO] plain\n"
      "c [whisper-server] loaded\n"
      "d warn lower\n"
      "e Error mixed\n"
      "\r\n"
      "f [x] [WARN] w\n"
      "g [x] [ERROR] keeps \r inside\r\n"
      "h [whisper] last without feed\r",
      kept);
  EXPECT_EQ(kept,
            (std::vector<std::string>{
                "earlier", "a [timing] audio=1.2s", "c [whisper-server] loaded", "f [x] [WARN] w",
                "g [x] [ERROR] keeps \r inside", "h [whisper] last without feed\r"}));
}

// The expected text is: a version and platform line, a line with four config fields, a permissions
// line, and a blank line. After that come the given log lines joined by "\n", with no final feed.
// With no log lines, the text ends at the blank line. colagem reflects the default accessibility
// value of the status.
TEST(Diagnostics, TextTemplate) {
  AppConfig c = default_config();
  c.model = "modelo-que-nao-existe";
  c.refinementEnabled = true;
  c.voiceDetection = false;
  c.keepModelLoaded = true;
  PermissionsStatus p;
  p.microphone = "denied";
  const std::string head =
      "Vozelle 1.33.1 \u00b7 linux\n"
      "modelo=modelo-que-nao-existe refinar=true detector=false "
      "modelo_carregado=true\n"
      "permiss\u00f5es: microfone=denied colagem=true\n\n";
  EXPECT_EQ(diagnostics_text(c, p, {}), head);
  EXPECT_EQ(diagnostics_text(c, p, {"x [WARN] a", "y [ERROR] b"}),
            head + "x [WARN] a\ny [ERROR] b");
}

TEST(Diagnostics, AppInfoAndUnknownLogFolder) {
  EXPECT_EQ(get_app_info().dump(), std::string(R"({"pasteLastHotkey":"CommandOrControl+Alt+V",)") +
                                       R"("platform":"linux","version":"1.33.1"})");
  test::FakeApp fake;  // no state folder known
  // A config is loaded, so the failures below come from the missing state folder alone.
  fake.state.config.replace(default_config());
  EXPECT_EQ(error_of(get_diagnostics(fake.app)), "unknown path");
  EXPECT_EQ(error_of(app_log_dir(fake.app)), "unknown path");
  fake.app.ports.folders.state_home = "/nonexistent/state";
  // Once the state home is known, the log folder is app.vozelle/logs below it, even though the
  // folder does not exist.
  EXPECT_EQ(app_log_dir(fake.app).value_or(""), "/nonexistent/state/app.vozelle/logs");
  // A folder that does not exist yet gives the text without log lines.
  auto text = get_diagnostics(fake.app);
  ASSERT_TRUE(text) << text.error();
  // Ending at the template's blank line shows that the missing folder added no log lines and
  // caused no error.
  EXPECT_TRUE(text->ends_with("colagem=true\n\n")) << *text;
}

// Plays the login-start service. enable and disable record every call, even one that fails, before
// deciding the outcome. fail_change refuses both of them. disable also refuses with "nothing to
// remove" when nothing is on. fail_query overrides `on` for the query.
class FakeAutostart : public platform::Autostart {
 public:
  std::expected<bool, std::string> is_enabled() override {
    if (fail_query) return std::unexpected(*fail_query);
    return on;
  }
  std::expected<void, std::string> enable() override {
    calls.push_back("enable");
    if (fail_change) return std::unexpected(*fail_change);
    on = true;
    return {};
  }
  std::expected<void, std::string> disable() override {
    calls.push_back("disable");
    if (fail_change) return std::unexpected(*fail_change);
    if (!on) return std::unexpected(std::string("nothing to remove"));
    on = false;
    return {};
  }
  bool on = false;
  std::optional<std::string> fail_query, fail_change;
  std::vector<std::string> calls;
};

// Plugs the fake service into the app and loads the default config before each test. stored()
// returns the autoLaunch entry of the saved settings.json, or nothing when that file was never
// saved or lacks the key.
class AutoLaunchTest : public ::testing::Test {
 protected:
  AutoLaunchTest() {
    fake.app.ports.autostart = &service;
    fake.state.config.replace(default_config());
  }
  std::optional<Json> stored() {
    auto it = fake.stores.saved.find("settings.json");
    if (it == fake.stores.saved.end() || !it->second.contains("autoLaunch")) return std::nullopt;
    return it->second["autoLaunch"];
  }
  test::FakeApp fake;
  FakeAutostart service;
};

TEST_F(AutoLaunchTest, EnableTwiceThenDisable) {
  EXPECT_FALSE(get_auto_launch(fake.app));
  ASSERT_TRUE(set_auto_launch(fake.app, true));
  // The second enable must still reach the service, as the recorded calls below show; an
  // already-enabled state is not skipped.
  ASSERT_TRUE(set_auto_launch(fake.app, true));
  EXPECT_TRUE(get_auto_launch(fake.app));
  EXPECT_EQ(stored(), Json(true));
  ASSERT_TRUE(set_auto_launch(fake.app, false));
  EXPECT_FALSE(get_auto_launch(fake.app));
  EXPECT_EQ(stored(), Json(false));
  EXPECT_EQ(service.calls, (std::vector<std::string>{"enable", "enable", "disable"}));
  EXPECT_FALSE(fake.state.config.copy().autoLaunch)
      << "the record in memory keeps its loaded value";
  EXPECT_TRUE(fake.events.sent.empty()) << "no config-changed";
}

TEST_F(AutoLaunchTest, ServiceAnswersRuleTheReply) {
  service.on = true;
  service.fail_query = "registry denied";
  EXPECT_FALSE(get_auto_launch(fake.app)) << "a failed query reads as off";

  // Nothing to remove: the service's text, and the store is left alone.
  service.on = false;
  EXPECT_EQ(error_of(set_auto_launch(fake.app, false)), "nothing to remove");
  service.fail_change = "access denied";
  // Neither failing change reached the store: no save was made and no autoLaunch entry exists.
  EXPECT_EQ(error_of(set_auto_launch(fake.app, true)), "access denied");
  EXPECT_EQ(fake.stores.saves, 0);
  EXPECT_FALSE(stored());

  // The store fails after the service changed.
  service.fail_change.reset();
  fake.stores.fail_save = "disk full";
  // The reply carries the store's error, while the service stays enabled. A change already made at
  // the service is not undone when saving fails.
  EXPECT_EQ(error_of(set_auto_launch(fake.app, true)), "disk full");
  EXPECT_TRUE(service.on);

  // Without an autostart port, the getter reads as off and the setter fails.
  fake.app.ports.autostart = nullptr;
  EXPECT_FALSE(get_auto_launch(fake.app));
  EXPECT_FALSE(set_auto_launch(fake.app, true));
}

}  // namespace
}  // namespace vz
