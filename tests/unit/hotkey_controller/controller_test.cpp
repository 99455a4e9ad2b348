#include "hotkey/controller.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hotkey/hotkey.h"
#include "paste/paste.h"
#include "shell/log.h"
#include "support/fakes.h"
#include "tray/tray.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using platform::KeyState;
using platform::Shortcut;

// One ordered story of what the controller did: events, tray states, shortcut (un)registrations,
// paste-last starts.
std::mutex g_story_mutex;
std::vector<std::string> g_story;
void tell(std::string line) {
  std::lock_guard l(g_story_mutex);
  g_story.push_back(std::move(line));
}

std::string describe(const Shortcut& s) {
  std::string out;
  if (s.mods & Shortcut::Control) out += "Ctrl+";
  if (s.mods & Shortcut::Alt) out += "Alt+";
  if (s.mods & Shortcut::Shift) out += "Shift+";
  if (s.mods & Shortcut::Super) out += "Super+";
  return out + s.code;
}

class StoryEvents : public shell::Events {
 public:
  void emit_all(std::string_view event, const Json& payload) override {
    std::string line(event);
    if (payload.contains("mode")) line += " " + payload["mode"].get<std::string>();
    if (!payload.empty() && !payload.contains("mode")) line += " " + payload.dump();
    tell(line);
  }
  void emit_to(std::string_view label, std::string_view event, const Json& p) override {
    ASSERT_EQ(label, "overlay");
    ASSERT_EQ(event, "overlay-state");
    std::string line = "overlay " + p["state"].get<std::string>();
    for (const char* field : {"mode", "target"})
      if (p.contains(field)) line += " " + p[field].get<std::string>();
    if (p.contains("locked")) line += p["locked"].get<bool>() ? " locked" : " unlocked";
    tell(line);
  }
};

// Global shortcuts that keep the handlers so the test can press the keys; a combination that is
// already registered, or one listed in `refuse`, is refused like a grab held by another client.
class FakeShortcuts : public platform::GlobalShortcuts {
 public:
  std::expected<void, std::string> register_shortcut(
      const Shortcut& s, std::function<void(KeyState)> handler) override {
    const auto name = describe(s);
    if (refuse.count(name) || handlers.count(name))
      return std::unexpected("grab of " + name + " refused");
    handlers[name] = std::move(handler);
    tell("register " + name);
    return {};
  }
  std::expected<void, std::string> unregister_shortcut(const Shortcut& s) override {
    const auto name = describe(s);
    if (!handlers.erase(name)) return std::unexpected(std::string("not registered"));
    tell("unregister " + name);
    return {};
  }
  bool is_registered(const Shortcut& s) override { return handlers.count(describe(s)) > 0; }

  bool has(const std::string& name) const { return handlers.count(name) > 0; }
  void fire(const std::string& name, KeyState state) {
    auto it = handlers.find(name);
    ASSERT_NE(it, handlers.end()) << name << " is not registered";
    auto handler = it->second;  // a handler may unregister itself
    handler(state);
  }

  std::map<std::string, std::function<void(KeyState)>> handlers;
  std::set<std::string> refuse;
};

constexpr const char* kDictation = "Ctrl+Shift+Space";
constexpr const char* kTranslation = "Ctrl+Shift+KeyT";

class Controller : public testing::Test {
 protected:
  void SetUp() override {
    RECORDING = false;
    LOCKED = false;
    TAP_PENDING = false;
    TAP_GENERATION = 0;
    ESC_REGISTERED = false;
    HOTKEY_CAPTURE_ACTIVE = false;
    PAUSED_UNTIL_MS = 0;
    PRESS_TIME.replace(std::nullopt);
    CURRENT_MODE.replace("transcribe");
    TRIGGER_MODE.replace("toggle");
    TRANSCRIBE_SHORTCUT_SLOT.replace(std::nullopt);
    TRANSLATE_SHORTCUT_SLOT.replace(std::nullopt);
    // Cases of a table run SetUp again on the same fixture.
    keys.handlers.clear();
    keys.refuse.clear();
    warnings.clear();
    fake.runtime.tasks.clear();
    fake.runtime.main.clear();
    fake.runtime.timers.clear();
    fake.windows.taken();
    story();
    fake.app.events = &events;
    fake.app.ports.shortcuts = &keys;
    fake.state.config.with([](AppConfig& c) {
      c.escCancels = true;
      c.targetLanguage = "en";
      c.overlayPosition = "top-right";
    });
    log::set_page_target(
        [this](std::string_view level, std::string_view target, std::string_view message) {
          warnings.push_back(std::string(level) + " [" + std::string(target) + "] " +
                             std::string(message));
        });
  }
  void TearDown() override { log::set_page_target(nullptr); }

  // Registers both mode shortcuts and clears the story.
  void use(const std::string& trigger) {
    testing::internal::CaptureStderr();
    apply_hotkeys(fake.app, "CommandOrControl+Shift+Space", "CommandOrControl+Shift+T", true,
                  trigger);
    testing::internal::GetCapturedStderr();
    story();
  }
  void press(const char* name = kDictation) { act(name, KeyState::Pressed); }
  void release(const char* name = kDictation) { act(name, KeyState::Released); }
  void act(const char* name, KeyState state) {
    keys.fire(name, state);
    fake.runtime.drain();
  }
  // A press and its release `held_ms` later.
  void tap(std::int64_t held_ms, const char* name = kDictation) {
    press(name);
    fake.clock.mono += std::chrono::milliseconds(held_ms);
    release(name);
  }
  void wait(std::int64_t ms) { fake.runtime.advance(ms); }
  std::vector<std::string> story() {
    std::lock_guard l(g_story_mutex);
    return std::exchange(g_story, {});
  }

  test::FakeApp fake;
  StoryEvents events;
  FakeShortcuts keys;
  std::vector<std::string> warnings;
};

using Story = std::vector<std::string>;

const Story kStart = {"start-recording transcribe", "tray 1", "overlay listening transcribe en",
                      "register Escape"};
const Story kStop = {"overlay transcribing transcribe", "tray 2", "stop-recording transcribe",
                     "unregister Escape"};

TEST_F(Controller, ToggleModePressStartsReleaseIgnoredPressStops) {
  use("toggle");
  press();
  EXPECT_EQ(story(), kStart);
  EXPECT_TRUE(RECORDING);
  const auto shown = fake.windows.taken();
  EXPECT_NE(std::find(shown.begin(), shown.end(), "show_without_focus overlay"), shown.end())
      << "the start places and shows the overlay";

  release();
  wait(5000);
  EXPECT_EQ(story(), Story{});

  press();
  EXPECT_EQ(story(), kStop);
  EXPECT_FALSE(RECORDING);
  EXPECT_FALSE(keys.has("Escape"));
}

TEST_F(Controller, EventsCarryTheModeOfTheStartingPressAndTheOtherShortcutIsInert) {
  for (const char* trigger : {"toggle", "hold"}) {
    SCOPED_TRACE(trigger);
    SetUp();
    use(trigger);
    press(kTranslation);
    EXPECT_EQ(story(), (Story{"start-recording translate", "tray 1",
                              "overlay listening translate en", "register Escape"}));
    // The dictation shortcut neither stops nor latches a translation, whatever its timing.
    tap(50);
    tap(50);
    press();
    fake.clock.mono += 1000ms;
    release();
    wait(1000);
    EXPECT_TRUE(RECORDING);
    if (std::string(trigger) == "toggle") {
      press(kTranslation);
    } else {
      fake.clock.mono += 1000ms;
      release(kTranslation);
    }
    EXPECT_EQ(story(), (Story{"overlay transcribing translate", "tray 2",
                              "stop-recording translate", "unregister Escape"}));
  }
}

TEST_F(Controller, HoldModeReleaseStopsFromTwoHundredFiftyMilliseconds) {
  // The press may fall anywhere inside a millisecond; only the held time counts.
  struct Case {
    std::chrono::nanoseconds pressed_at, held;
    bool stops_at_release;
  } cases[] = {{0ns, 0ns, false},           {0ns, 249ms, false},
               {0ns, 249'999'999ns, false}, {0ns, 250ms, true},
               {0ns, 251ms, true},          {0ns, 3000ms, true},
               {900us, 249'300us, false},   {999'999ns, 249'000'001ns, false},
               {700us, 250ms, true},        {999'999ns, 250ms, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "pressed at +" << c.pressed_at.count() << " ns, held "
                                    << c.held.count() << " ns");
    SetUp();
    use("hold");
    fake.clock.mono = 1000s + c.pressed_at;
    press();
    story();
    fake.clock.mono += c.held;
    release();
    if (c.stops_at_release) {
      EXPECT_EQ(story(), kStop);
      continue;
    }
    // A tap: the dictation goes on, and stops 350 ms after the release without a second press.
    EXPECT_TRUE(RECORDING);
    EXPECT_TRUE(TAP_PENDING);
    wait(349);
    EXPECT_EQ(story(), Story{});
    wait(1);
    EXPECT_EQ(story(), kStop);
    EXPECT_FALSE(TAP_PENDING);
  }
}

TEST_F(Controller, TapThenSecondPressLatchesUntilTheThirdPress) {
  use("hold");
  tap(100);
  wait(349);
  story();
  press();
  EXPECT_EQ(story(), Story{"overlay listening transcribe locked"});
  EXPECT_TRUE(LOCKED);
  // The tap timer of the first release fires and finds its generation void.
  wait(1);
  fake.clock.mono += 2000ms;
  release();
  wait(5000);
  EXPECT_EQ(story(), Story{});
  EXPECT_TRUE(RECORDING);

  press();
  EXPECT_EQ(story(), kStop);
  EXPECT_FALSE(LOCKED);
}

TEST_F(Controller, StaleTapTimerDoesNotStopALaterDictation) {
  use("hold");
  tap(100);  // timer of this tap due 350 ms from now
  wait(100);
  keys.fire("Escape", KeyState::Pressed);
  fake.runtime.drain();
  wait(50);
  tap(50);  // a new dictation with its own pending tap, due 350 ms after its release
  story();
  wait(200);  // the first tap's timer: TAP_PENDING is set, but by another tap
  EXPECT_TRUE(RECORDING);
  EXPECT_EQ(story(), Story{});
  wait(150);
  EXPECT_EQ(story(), kStop);
}

TEST_F(Controller, OtherTriggerModesFollowTheHoldRulesForPressesAndIgnoreReleases) {
  use("HOLD");
  press();
  story();
  fake.clock.mono += 2000ms;
  release();
  wait(1000);
  EXPECT_EQ(story(), Story{}) << "only \"hold\" stops at a release";
  press();
  EXPECT_EQ(story(), Story{}) << "a press outside toggle mode does not stop unless latched";
  EXPECT_TRUE(RECORDING);
}

TEST_F(Controller, TriggerModeChangeDuringADictationAppliesToTheNextEvents) {
  use("toggle");
  press();
  story();
  testing::internal::CaptureStderr();
  apply_hotkeys(fake.app, "CommandOrControl+Shift+Space", "", true, "hold");
  testing::internal::GetCapturedStderr();
  story();
  EXPECT_TRUE(RECORDING);
  fake.clock.mono += 300ms;
  release();
  EXPECT_EQ(story(), kStop);
}

TEST_F(Controller, StopAndCancelWhileIdleDoNothing) {
  use("toggle");
  stop_recording(fake.app);
  cancel_recording(fake.app);
  fake.runtime.advance(2000);
  EXPECT_EQ(story(), Story{});
  EXPECT_EQ(fake.windows.taken(), std::vector<std::string>{});

  // Of a stop and a cancel of one dictation only the first acts.
  press();
  story();
  stop_recording(fake.app);
  cancel_recording(fake.app);
  stop_recording(fake.app);
  fake.runtime.drain();
  EXPECT_EQ(story(), kStop);
}

TEST_F(Controller, EscapeCancelsAndIsRegisteredOnlyWhileADictationRuns) {
  use("toggle");
  EXPECT_FALSE(keys.has("Escape"));
  press();
  story();
  fake.windows.taken();
  keys.fire("Escape", KeyState::Released);
  fake.runtime.drain();
  EXPECT_EQ(story(), Story{});

  keys.fire("Escape", KeyState::Pressed);
  fake.runtime.drain();
  EXPECT_EQ(story(),
            (Story{"cancel-recording", "overlay cancelled", "tray 0", "unregister Escape"}));
  EXPECT_FALSE(RECORDING);
  EXPECT_FALSE(ESC_REGISTERED);
  wait(699);
  auto ops = fake.windows.taken();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "hide overlay"), 0);
  wait(1);
  EXPECT_EQ(story(), Story{"overlay hidden"});
  ops = fake.windows.taken();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "hide overlay"), 1);

  // The start's sync runs after the dictation already ended: Escape stays unregistered.
  keys.fire(kDictation, KeyState::Pressed);
  keys.fire(kDictation, KeyState::Pressed);
  fake.runtime.drain();
  EXPECT_FALSE(keys.has("Escape"));
  EXPECT_FALSE(ESC_REGISTERED);
}

TEST_F(Controller, EscapeFollowsEscCancels) {
  use("toggle");
  fake.state.config.with([](AppConfig& c) { c.escCancels = false; });
  press();
  EXPECT_EQ(story(),
            (Story{"start-recording transcribe", "tray 1", "overlay listening transcribe en"}));
  press();
  story();

  // Turned off during a dictation: the stop's sync takes Escape away.
  fake.state.config.with([](AppConfig& c) { c.escCancels = true; });
  press();
  EXPECT_TRUE(keys.has("Escape"));
  fake.state.config.with([](AppConfig& c) { c.escCancels = false; });
  press();
  EXPECT_FALSE(keys.has("Escape"));
  EXPECT_FALSE(ESC_REGISTERED);
}

TEST_F(Controller, EscapeThatCannotBeGrabbedIsAWarning) {
  use("toggle");
  keys.refuse.insert("Escape");
  press();
  EXPECT_FALSE(ESC_REGISTERED);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "WARN [vozelle_lib::hotkey] [hotkey:esc] failed to register: grab of "
                          "Escape refused"});
  press();
  EXPECT_EQ(story().back(), "stop-recording transcribe");
}

TEST_F(Controller, PauseDropsModeShortcutsAndPasteLastButNotEscape) {
  use("hold");
  register_paste_last_shortcut(fake.app);
  story();
  press();
  story();
  PAUSED_UNTIL_MS = static_cast<std::uint64_t>(fake.clock.wall) + 1000;
  EXPECT_TRUE(is_paused(fake.app).paused);
  EXPECT_EQ(is_paused(fake.app).until_ms, PAUSED_UNTIL_MS.load());

  // The running dictation cannot be stopped by its shortcut during the pause.
  fake.clock.mono += 1000ms;
  release();
  press(kTranslation);
  act("Ctrl+Alt+KeyV", KeyState::Pressed);
  EXPECT_EQ(story(), Story{});
  EXPECT_TRUE(RECORDING);

  keys.fire("Escape", KeyState::Pressed);
  fake.runtime.drain();
  EXPECT_EQ(story().front(), "cancel-recording");

  press();
  EXPECT_EQ(story(), Story{});
  EXPECT_FALSE(RECORDING);

  // The pause ends at its deadline exactly.
  fake.clock.wall += 1000;
  EXPECT_FALSE(is_paused(fake.app).paused);
  act("Ctrl+Alt+KeyV", KeyState::Pressed);
  press();
  EXPECT_EQ(story(), (Story{"paste-last", "start-recording transcribe", "tray 1",
                            "overlay listening transcribe en", "register Escape"}));
}

TEST_F(Controller, ShortcutCaptureDropsModeShortcutsOnly) {
  use("toggle");
  register_paste_last_shortcut(fake.app);
  press();
  story();
  HOTKEY_CAPTURE_ACTIVE = true;
  press();
  press(kTranslation);
  EXPECT_EQ(story(), Story{});
  EXPECT_TRUE(RECORDING);

  act("Ctrl+Alt+KeyV", KeyState::Pressed);
  act("Ctrl+Alt+KeyV", KeyState::Released);
  EXPECT_EQ(story(), Story{"paste-last"});

  keys.fire("Escape", KeyState::Pressed);
  fake.runtime.drain();
  EXPECT_EQ(story().front(), "cancel-recording");

  HOTKEY_CAPTURE_ACTIVE = false;
  press();
  EXPECT_EQ(story().front(), "start-recording transcribe");
}

TEST_F(Controller, PasteLastShortcutThatCannotBeGrabbedIsAWarning) {
  keys.refuse.insert("Ctrl+Alt+KeyV");
  register_paste_last_shortcut(fake.app);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "WARN [vozelle_lib::hotkey] [hotkey:paste-last] failed to register: "
                          "grab of Ctrl+Alt+KeyV refused"});
}

TEST_F(Controller, ApplyHotkeysReportsEachModeOnStandardError) {
  struct Case {
    const char* name;
    std::string hotkey, translate;
    bool enabled;
    std::string stderr_text;
    std::vector<std::string> registered;
  } cases[] = {
      {"both",
       "CommandOrControl+Shift+Space",
       "Alt+F5",
       true,
       "[hotkey:transcribe] registered 'CommandOrControl+Shift+Space'\n"
       "[hotkey:translate] registered 'Alt+F5'\n",
       {"Alt+F5", "Ctrl+Shift+Space"}},
      {"texts are quoted as given",
       " ctrl + shift+k ",
       "",
       true,
       "[hotkey:transcribe] registered ' ctrl + shift+k '\n",
       {"Ctrl+Shift+KeyK"}},
      {"empty dictation shortcut",
       "",
       "Alt+F5",
       true,
       "[hotkey:transcribe] empty shortcut, not registering\n"
       "[hotkey:translate] registered 'Alt+F5'\n",
       {"Alt+F5"}},
      {"no key",
       "Ctrl+Shift",
       "Alt+F5",
       false,
       "[hotkey:transcribe] failed to parse 'Ctrl+Shift'\n",
       {}},
      {"translation equal to dictation",
       "Ctrl+Shift+Space",
       "Control+Shift+Space",
       true,
       "[hotkey:transcribe] registered 'Ctrl+Shift+Space'\n"
       "[hotkey:translate] failed to register 'Control+Shift+Space': grab of Ctrl+Shift+Space "
       "refused\n",
       {"Ctrl+Shift+Space"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    use("toggle");  // both previous shortcuts are registered and must go first
    testing::internal::CaptureStderr();
    apply_hotkeys(fake.app, c.hotkey, c.translate, c.enabled, "toggle");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
    std::vector<std::string> now;
    for (const auto& [name, _] : keys.handlers) now.push_back(name);
    EXPECT_EQ(now, c.registered);
    // The slots hold exactly what is registered, so the next apply removes only that.
    std::vector<std::string> in_slots;
    for (auto* slot : {&TRANSCRIBE_SHORTCUT_SLOT, &TRANSLATE_SHORTCUT_SLOT})
      if (auto s = slot->copy()) in_slots.push_back(describe(*s));
    std::sort(in_slots.begin(), in_slots.end());
    EXPECT_EQ(in_slots, c.registered);
  }
}

}  // namespace

// The tray and the paste-last task, recorded into the story.
void set_tray_state(App&, int state) {
  tell("tray " + std::to_string(state));
}
void rebuild_tray_menu(App&) {
  tell("tray rebuilt");
}
void spawn_paste_last(App&) {
  tell("paste-last");
}

}  // namespace vz
