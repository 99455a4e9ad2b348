#include "app/update_setting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "app/server_hooks.h"
#include "app/setup.h"
#include "shell/log.h"
#include "support/fakes.h"
#include "transcription/server.h"
#include "tray/tray.h"

namespace vz {
namespace {

std::mutex g_story_mutex;
std::vector<std::string> g_story;
void tell(std::string line) {
  std::lock_guard l(g_story_mutex);
  g_story.push_back(std::move(line));
}
std::vector<std::string> story() {
  std::lock_guard l(g_story_mutex);
  return std::exchange(g_story, {});
}

// Runs inside reregister_hotkeys, for tests that act while a side effect is under way.
std::function<void()> g_on_reregister;
// The settings that reregister_hotkeys saw.
std::optional<AppConfig> g_seen_by_reregister;

// settings.json in memory: `file` is what the last successful save wrote.
class FakeStore : public shell::Store {
 public:
  std::optional<Json> get(const std::string& key) const override {
    std::lock_guard l(m);
    auto it = members.find(key);
    if (it == members.end()) return std::nullopt;
    return it.value();
  }
  bool has(const std::string& key) const override {
    std::lock_guard l(m);
    return members.contains(key);
  }
  void set(const std::string& key, Json value) override {
    std::lock_guard l(m);
    members[key] = std::move(value);
  }
  bool erase(const std::string& key) override {
    std::lock_guard l(m);
    return members.erase(key) > 0;
  }
  std::expected<void, std::string> save() override {
    std::lock_guard l(m);
    tell("save");
    if (fail_next_saves > 0) {
      --fail_next_saves;
      return std::unexpected(std::string("disk full"));
    }
    file = members;
    return {};
  }
  Json file_copy() const {
    std::lock_guard l(m);
    return file;
  }

  mutable std::mutex m;
  Json members = Json::object();
  Json file = Json::object();
  int fail_next_saves = 0;
};

class FakeStores : public shell::StoreService {
 public:
  std::expected<std::shared_ptr<shell::Store>, std::string> open(const std::string& name) override {
    if (name != "settings.json") return std::unexpected("unexpected store " + name);
    if (jitter) {
      // Widens the window between a change's merge and its write, where unserialised changes
      // would overtake each other.
      thread_local std::minstd_rand rng(std::hash<std::thread::id>{}(std::this_thread::get_id()));
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
    }
    return store;
  }
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::atomic<bool> jitter{false};
};

class StoryEvents : public shell::Events {
 public:
  void emit_all(std::string_view event, const Json& payload) override {
    tell(std::string(event));
    std::lock_guard l(m);
    last_payload = payload;
  }
  void emit_to(std::string_view, std::string_view event, const Json&) override {
    tell("to one window: " + std::string(event));
  }
  std::mutex m;
  Json last_payload;
};

Json field(const AppConfig& c, const std::string& key) {
  return (*app_config_to_value(c))[key];
}

class UpdateSetting : public testing::Test {
 protected:
  void SetUp() override {
    data_home = std::filesystem::temp_directory_path() /
                ("vz-settings-" + std::to_string(::getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(data_home);
    fake.app.ports.folders.data_home = data_home;
    fake.app.stores = &stores;
    fake.app.events = &events;
    initial = default_config();
    fake.state.config.replace(initial);
    story();
    g_on_reregister = nullptr;
    g_seen_by_reregister.reset();
    log::set_page_target([this](std::string_view level, std::string_view, std::string_view msg) {
      std::lock_guard l(log_m);
      logged.push_back(std::string(level) + " " + std::string(msg));
    });
  }
  void TearDown() override {
    log::set_page_target(nullptr);
    std::filesystem::remove_all(data_home);
  }
  AppConfig memory() { return fake.state.config.copy(); }

  std::filesystem::path data_home;
  test::FakeApp fake;
  FakeStores stores;
  StoryEvents events;
  AppConfig initial;
  std::mutex log_m;
  std::vector<std::string> logged;
};

TEST_F(UpdateSetting, RefusedChangesGiveTheirTextAndChangeNothing) {
  struct Case {
    std::string key;
    Json value;
    std::string error;
  } cases[] = {
      {"hotkey", "Ctrl+Shift", "atalho inválido: Ctrl+Shift"},
      {"translateHotkey", " ctrl +Shift+ nada ", "atalho inválido:  ctrl +Shift+ nada "},
      {"hotkey", 5, "invalid value for hotkey: invalid type: integer `5`, expected a string"},
      {"Hotkey", "Ctrl+K", "unknown setting: Hotkey"},
      {"volume", 3, "unknown setting: volume"},
      {"historyDays", -1,
       "invalid value for historyDays: invalid value: integer `-1`, expected u32"},
      {"historyDays", 1.5,
       "invalid value for historyDays: invalid type: floating point `1.5`, expected u32"},
      {"historyDays", 4294967296LL,
       "invalid value for historyDays: invalid value: integer `4294967296`, expected u32"},
      {"sounds", "true",
       "invalid value for sounds: invalid type: string \"true\", expected a boolean"},
      {"selectedMicrophone", false,
       "invalid value for selectedMicrophone: invalid type: boolean `false`, expected a string"},
      {"language", nullptr, "invalid value for language: invalid type: null, expected a string"},
      // What the next start would not load as sent is refused now, so that memory, the file and
      // the next start agree.
      {"triggerMode", std::string("bogus\0", 6),
       "invalid value for triggerMode: invalid value: string \"bogus\\u0000\", expected "
       "\"toggle\" or \"hold\""},
      {"triggerMode", "HOLD",
       "invalid value for triggerMode: invalid value: string \"HOLD\", expected \"toggle\" or "
       "\"hold\""},
      {"refinementLevel", std::string(1000, 'x'),
       "invalid value for refinementLevel: invalid value: string \"" + std::string(1000, 'x') +
           "\", expected \"light\" or \"rewrite\""},
      {"refinementLevel", "Rewrite",
       "invalid value for refinementLevel: invalid value: string \"Rewrite\", expected \"light\" "
       "or \"rewrite\""},
      {"overlayPosition", "",
       "invalid value for overlayPosition: invalid value: string \"\", expected a non-empty "
       "string"},
      {"openrouterModel", "",
       "invalid value for openrouterModel: invalid value: string \"\", expected a non-empty "
       "string"},
      {"audioDevice", nullptr,
       "invalid value for audioDevice: invalid value: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value.dump());
    const auto got = update_setting(fake.app, c.key, c.value);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(memory(), initial);
    EXPECT_EQ(stores.store->members, Json::object());
    EXPECT_EQ(story(), std::vector<std::string>{}) << "no save, side effect, tray rebuild or event";
  }
}

TEST_F(UpdateSetting, AcceptedValuesAreKeptExactlyAsSent) {
  struct Case {
    std::string key;
    Json value;
  } cases[] = {
      {"hotkey", ""},
      {"hotkey", " ctrl + shift+K "},
      {"translateHotkey", "Alt+F5"},
      {"triggerMode", "hold"},
      {"triggerMode", "toggle"},
      {"overlayPosition", "middle"},
      {"refinementLevel", "rewrite"},
      {"audioDevice", ""},
      {"selectedMicrophone", "usb-mic"},
      {"selectedMicrophone", nullptr},
      {"openrouterModel", "vendor/model"},
      {"openrouterApiKey", "sk-user"},
      {"openrouterApiKey", ""},
      {"language", std::string("p\0t", 3)},
      {"historyDays", 0},
      {"historyDays", 4294967295LL},
      {"onboarded", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value.dump());
    const auto got = update_setting(fake.app, c.key, c.value);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(field(*got, c.key), c.value);
    EXPECT_EQ(memory(), *got);
    EXPECT_EQ(stores.store->file_copy()[c.key], c.value);
    // Only the one key changed.
    Json want = *app_config_to_value(initial);
    want[c.key] = c.value;
    EXPECT_EQ(*app_config_to_value(*got), want);
    // The next start reads the value back as it was sent.
    EXPECT_EQ(field(load_config(fake.app), c.key), c.value) << "after a restart";
    fake.state.config.replace(initial);
  }
}

TEST_F(UpdateSetting, SideEffectsOfEachKeyComeBetweenTheSaveAndTheTrayRebuild) {
  struct Case {
    std::string key;
    Json value;
    bool keep_model_loaded;
    std::vector<std::string> story;
  } cases[] = {
      {"model", "base", true, {"save", "preload ggml-base.bin", "tray rebuilt", "config-changed"}},
      {"model", "base", false, {"save", "tray rebuilt", "config-changed"}},
      {"keepModelLoaded",
       true,
       false,
       {"save", "preload ggml-tiny.bin", "tray rebuilt", "config-changed"}},
      {"keepModelLoaded", false, true, {"save", "stop server", "tray rebuilt", "config-changed"}},
      {"hotkey", "", true, {"save", "reregister hotkeys", "tray rebuilt", "config-changed"}},
      {"triggerMode",
       "hold",
       true,
       {"save", "reregister hotkeys", "tray rebuilt", "config-changed"}},
      {"translateHotkey",
       "Alt+T",
       true,
       {"save", "reregister hotkeys", "tray rebuilt", "config-changed"}},
      {"translateEnabled",
       false,
       true,
       {"save", "reregister hotkeys", "tray rebuilt", "config-changed"}},
      {"historyDays", 0, true, {"save", "history days 0", "tray rebuilt", "config-changed"}},
      {"escCancels", false, true, {"save", "tray rebuilt", "config-changed"}},
      {"onboarded", true, true, {"save", "tray rebuilt", "config-changed"}},
      {"sounds", true, true, {"save", "tray rebuilt", "config-changed"}},
      {"language", "en", true, {"save", "tray rebuilt", "config-changed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value.dump());
    AppConfig start = initial;
    start.keepModelLoaded = c.keep_model_loaded;
    fake.state.config.replace(start);
    g_seen_by_reregister.reset();
    const auto got = update_setting(fake.app, c.key, c.value);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(story(), c.story);
    // The event carries the whole new record; the shortcuts see the new settings.
    EXPECT_EQ(events.last_payload, *app_config_to_value(*got));
    if (g_seen_by_reregister) {
      EXPECT_EQ(field(*g_seen_by_reregister, c.key), c.value);
    }
  }
}

TEST_F(UpdateSetting, ModelNameThatIsNoPlainFileNameIsNotPreloaded) {
  const auto got = update_setting(fake.app, "model", "../../outside");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->model, "../../outside");
  EXPECT_EQ(story(), (std::vector<std::string>{"save", "tray rebuilt", "config-changed"}));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "WARN not preloading model with unusable name: ../../outside");
}

TEST_F(UpdateSetting, FailedSaveLeavesMemoryStoreAndFileAsTheyWere) {
  ASSERT_TRUE(update_setting(fake.app, "language", "en"));
  story();
  const AppConfig before = memory();

  stores.store->fail_next_saves = 1;
  const auto refused = update_setting(fake.app, "language", "es");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "disk full");
  EXPECT_EQ(memory(), before) << "get_config must show what the file holds";
  EXPECT_EQ(story(), std::vector<std::string>{"save"}) << "no side effect, tray or event";

  // A key the store did not hold before is taken out again.
  stores.store->fail_next_saves = 1;
  ASSERT_FALSE(update_setting(fake.app, "hotkey", "Alt+K"));
  EXPECT_EQ(memory(), before);
  story();

  // The refused values do not reach the file with the next save of another key.
  ASSERT_TRUE(update_setting(fake.app, "sounds", true));
  EXPECT_EQ(stores.store->file_copy(), (Json{{"language", "en"}, {"sounds", true}}));
  EXPECT_EQ(memory().language, "en");
  EXPECT_EQ(memory().hotkey, initial.hotkey);
}

TEST_F(UpdateSetting, ConcurrentChangesEndWithMemoryAndFileEqual) {
  stores.jitter = true;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // Every third round one of the two saves fails, and its undo must not touch the other change.
    stores.store->fail_next_saves = round % 3 == 0 ? 1 : 0;
    std::barrier start(2);
    auto change = [&](std::string value) {
      start.arrive_and_wait();
      (void)update_setting(fake.app, "language", value);
    };
    std::thread a(change, "a" + std::to_string(round)), b(change, "b" + std::to_string(round));
    a.join();
    b.join();
    const AppConfig now = memory();
    ASSERT_EQ(stores.store->file_copy()["language"], now.language);
    ASSERT_EQ(stores.store->get("language"), Json(now.language));
  }
}

TEST_F(UpdateSetting, SideEffectsRunWithoutTheChangePathHeld) {
  // A side effect that waits for the main thread, while the main thread makes a change of its
  // own (a tray choice): the main thread's change must get through.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, main_done = false, waited_out = false;
  g_on_reregister = [&] {
    std::unique_lock l(m);
    entered = true;
    cv.notify_all();
    waited_out = !cv.wait_for(l, std::chrono::seconds(10), [&] { return main_done; });
  };
  std::thread worker([&] { ASSERT_TRUE(update_setting(fake.app, "hotkey", "Alt+K")); });
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return entered; });
  }
  const auto tray_choice = update_setting(fake.app, "sounds", true);
  {
    std::lock_guard l(m);
    main_done = true;
  }
  cv.notify_all();
  worker.join();
  ASSERT_TRUE(tray_choice);
  EXPECT_FALSE(waited_out);
  EXPECT_EQ(memory().hotkey, "Alt+K");
  EXPECT_TRUE(memory().sounds);
}

}  // namespace

void spawn_server_preload(App&, std::filesystem::path model_path) {
  tell("preload " + model_path.filename().string());
}
void stop_server(App&) {
  tell("stop server");
}
void reregister_hotkeys(App& app) {
  g_seen_by_reregister = app.state->config.copy();
  tell("reregister hotkeys");
  if (g_on_reregister) g_on_reregister();
}
void on_history_days_changed(App&, std::uint32_t days) {
  tell("history days " + std::to_string(days));
}
void rebuild_tray_menu(App&) {
  tell("tray rebuilt");
}

}  // namespace vz
