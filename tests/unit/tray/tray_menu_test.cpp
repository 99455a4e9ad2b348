// The menu model against its table, and what every item does.
#include <gtest/gtest.h>

#include "app/update_setting.h"
#include "support/log_capture.h"
#include "tray_fixture.h"

namespace vz {
namespace {

using Kind = shell::MenuItem::Kind;
using test::TrayTest;

class FakeLoop : public shell::EventLoop {
 public:
  void quit(int code) override { codes.push_back(code); }
  std::vector<int> codes;
};

class FakeKeys : public platform::KeyInjector {
 public:
  std::expected<void, std::string> send_ctrl_v() override {
    ++sent;
    return {};
  }
  int sent = 0;
};

class TrayMenuTest : public TrayTest {
 protected:
  TrayMenuTest() {
    app().loop = &loop;
    app().ports.keys = &keys;
    // The program's own settings change path, as start-up hands it to the tray.
    set_tray_setting_applier([](App& app, const std::string& key, Json value) {
      return update_setting(app, key, std::move(value));
    });
  }
  ~TrayMenuTest() override { set_tray_setting_applier(nullptr); }
  shell::Menu menu() {
    auto built = build_tray_menu(app());
    EXPECT_TRUE(built);
    return built ? built->items : shell::Menu{};
  }
  const shell::MenuItem& item(const std::string& id) {
    const auto* found = tray.find(id);
    if (!found) throw std::runtime_error("no item " + id);
    return *found;
  }
  bool has(const std::string& id) { return tray.find(id) != nullptr; }
  // Clicks an item of the menu the tray shows, then lets everything it started run.
  void click(const std::string& id) {
    tray.click(id);
    fake.runtime.drain();
  }
  std::vector<std::string> ids(const shell::MenuItem& sub) {
    std::vector<std::string> out;
    for (const auto& i : sub.items) out.push_back(i.id);
    return out;
  }
  std::vector<std::string> marked(const shell::MenuItem& sub) {
    std::vector<std::string> out;
    for (const auto& i : sub.items)
      if (i.checked) out.push_back(i.id);
    return out;
  }
  AppConfig config() { return fake.state.config.copy(); }

  FakeLoop loop;
  FakeKeys keys;
};

TEST_F(TrayMenuTest, TopLevelFollowsTheTable) {
  start();
  struct Row {
    Kind kind;
    std::string id, label;
    bool enabled;
    std::string accelerator;
  };
  const std::vector<Row> expected = {
      {Kind::Item, "status", "Pronto · toque Shift+Ctrl+Espaço para ditar", false, ""},
      {Kind::Separator, "", "", true, ""},
      {Kind::Item, "paste_last", "Colar a última transcrição", false, "CommandOrControl+Alt+V"},
      {Kind::Submenu, "recent", "Últimas transcrições", true, ""},
      {Kind::Separator, "", "", true, ""},
      {Kind::Check, "refine", "Refinar com IA", true, ""},
      {Kind::Submenu, "lang", "Traduzir para: Inglês", true, ""},
      {Kind::Submenu, "mic", "Microfone: Padrão do sistema", true, ""},
      {Kind::Submenu, "model", "Modelo: tiny", true, ""},
      {Kind::Separator, "", "", true, ""},
      {Kind::Item, "pause", "Pausar atalhos por 1 hora", true, ""},
      {Kind::Separator, "", "", true, ""},
      {Kind::Item, "settings", "Configurações…", true, "CmdOrCtrl+,"},
      {Kind::Item, "check_updates", "Verificar atualizações", true, ""},
      {Kind::Item, "about", "Sobre o Vozelle", true, ""},
      {Kind::Separator, "", "", true, ""},
      {Kind::Item, "quit", "Sair", true, "CmdOrCtrl+Q"},
  };
  ASSERT_EQ(tray.menu.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& got = tray.menu[i];
    const auto& want = expected[i];
    EXPECT_EQ(got.kind, want.kind) << i;
    EXPECT_EQ(got.id, want.id) << i;
    EXPECT_EQ(got.label, want.label) << i;
    EXPECT_EQ(got.enabled, want.enabled) << i;
    EXPECT_EQ(got.accelerator, want.accelerator) << i;
    EXPECT_FALSE(got.checked) << i;
  }
  // Empty history: the only recent item is the disabled placeholder.
  const auto& recent = item("recent");
  ASSERT_EQ(recent.items.size(), 1u);
  EXPECT_EQ(recent.items[0].id, "recent_none");
  EXPECT_EQ(recent.items[0].label, "Nenhuma ainda");
  EXPECT_FALSE(recent.items[0].enabled);
}

TEST_F(TrayMenuTest, RecentTextsAreCutForTheLabelAndCopiedWhole) {
  const std::string sixty(60, 's');
  const std::string seventy = std::string(57, 'l') + "   " + std::string(10, 'x');
  add_history("older");
  add_history("", "local");           // no text: not usable
  add_history("skipped", "nothing");  // nothing recognised: not usable
  add_history(sixty);
  add_history("R&D_notes\tline one\nline two");
  add_history(seventy);
  start();
  EXPECT_TRUE(item("paste_last").enabled);
  const auto& recent = item("recent");
  ASSERT_EQ(ids(recent),
            (std::vector<std::string>{"recent:0", "recent:1", "recent:2", "recent:3"}));
  EXPECT_EQ(recent.items[0].label, std::string(57, 'l') + "…");
  EXPECT_EQ(recent.items[1].label, "R&D_notes line one line two");
  EXPECT_EQ(recent.items[2].label, sixty);
  EXPECT_EQ(recent.items[3].label, "older");

  click("recent:1");
  EXPECT_EQ(fake.clipboard.text, "R&D_notes\tline one\nline two");
  click("recent:0");
  EXPECT_EQ(fake.clipboard.text, seventy);
  EXPECT_EQ(keys.sent, 0);  // copied, never pasted

  const auto writes = fake.clipboard.writes.size();
  for (const char* id : {"recent:4", "recent:7", "recent:", "recent:x", "recent:-1", "recent:+1",
                         "recent:1 ", "recent:99999999999999999999999"})
    click(id);
  EXPECT_EQ(fake.clipboard.writes.size(), writes);
}

TEST_F(TrayMenuTest, ARecentItemCopiesWhatItShowedEvenAfterANewDictation) {
  add_history("first");
  start();
  // A dictation lands while the menu is open: the open menu's items keep their texts.
  const auto open_menu = tray.on_menu;
  add_history("second");
  rebuild_tray_menu(app());
  fake.runtime.drain();
  open_menu("recent:0");
  EXPECT_EQ(fake.clipboard.text, "first");
  click("recent:0");
  EXPECT_EQ(fake.clipboard.text, "second");
}

TEST_F(TrayMenuTest, AtMostFiveRecentTexts) {
  for (int i = 0; i < 8; ++i) add_history("t" + std::to_string(i));
  start();
  EXPECT_EQ(ids(item("recent")),
            (std::vector<std::string>{"recent:0", "recent:1", "recent:2", "recent:3", "recent:4"}));
  EXPECT_EQ(item("recent").items[0].label, "t7");
}

TEST_F(TrayMenuTest, MicrophoneTitleAndMarks) {
  const std::string forty(40, 'M');
  TRAY_MICROPHONES.replace({{"a1", "Headset & Mic"}, {"b2", forty}});
  struct Case {
    std::optional<std::string> selected;
    std::string title;
    std::vector<std::string> marked;
  };
  const Case cases[] = {
      {std::nullopt, "Microfone: Padrão do sistema", {"mic:"}},
      {"", "Microfone: Padrão do sistema", {"mic:"}},
      {"a1", "Microfone: Headset & Mic", {"mic:a1"}},
      {"b2", "Microfone: " + std::string(31, 'M') + "…", {"mic:b2"}},
      {"gone", "Microfone: Padrão do sistema", {}},
  };
  for (const auto& c : cases) {
    fake.state.config.with([&](AppConfig& cfg) { cfg.selectedMicrophone = c.selected; });
    const auto m = menu();
    const auto& mic = m[7];
    ASSERT_EQ(mic.id, "mic");
    EXPECT_EQ(mic.label, c.title);
    EXPECT_EQ(ids(mic), (std::vector<std::string>{"mic:", "mic:a1", "mic:b2"}));
    EXPECT_EQ(mic.items[0].label, "Padrão do sistema");
    EXPECT_EQ(mic.items[2].label, forty);  // 40 characters fit an item's 48
    EXPECT_EQ(marked(mic), c.marked) << c.selected.value_or("(none)");
  }
  EXPECT_EQ(truncate_label(std::string(50, 'M'), 48).size(), 47u + std::string("…").size());
}

TEST_F(TrayMenuTest, LanguageTitleMarksAndEnabledState) {
  struct Case {
    std::string target;
    bool translate;
    std::string title;
    std::vector<std::string> marked;
  };
  const Case cases[] = {
      {"en", true, "Traduzir para: Inglês", {"lang:en"}},
      {"ja", true, "Traduzir para: Japonês", {"lang:ja"}},
      {"xx", true, "Traduzir para: Inglês", {}},
      {"de", false, "Traduzir para: Alemão", {"lang:de"}},
  };
  for (const auto& c : cases) {
    fake.state.config.with([&](AppConfig& cfg) {
      cfg.targetLanguage = c.target;
      cfg.translateEnabled = c.translate;
    });
    const auto m = menu();
    const auto& lang = m[6];
    EXPECT_EQ(lang.label, c.title);
    EXPECT_EQ(lang.enabled, c.translate);
    EXPECT_EQ(ids(lang),
              (std::vector<std::string>{"lang:en", "lang:pt", "lang:es", "lang:fr", "lang:de",
                                        "lang:it", "lang:ja", "lang:ko", "lang:zh", "lang:ru"}));
    EXPECT_EQ(lang.items[4].label, "Alemão");
    EXPECT_EQ(marked(lang), c.marked) << c.target;
  }
  EXPECT_EQ(find_language_by_code("zh")->name, "Chinês");
  EXPECT_FALSE(find_language_by_code("EN"));
}

TEST_F(TrayMenuTest, ModelSubmenuListsOnlyModelsOnDisk) {
  configure([](AppConfig& c) { c.model = "small"; });
  EXPECT_TRUE(menu()[8].items.empty());
  EXPECT_EQ(menu()[8].label, "Modelo: small");
  add_model_file("large-v3-turbo");
  add_model_file("small");
  add_model_file("tiny");
  // A dangling link has no file information to read.
  std::filesystem::create_symlink(dir.path() / "nowhere", model_file_path(app(), "base"));
  const auto model = menu()[8];
  EXPECT_EQ(ids(model),
            (std::vector<std::string>{"model:tiny", "model:small", "model:large-v3-turbo"}));
  EXPECT_EQ(marked(model), (std::vector<std::string>{"model:small"}));
  configure([](AppConfig& c) { c.model = "my\tmodel"; });
  EXPECT_EQ(menu()[8].label, "Modelo: my model");
}

TEST_F(TrayMenuTest, PermissionsItemAndAttentionFlagGoTogether) {
  consent.desktop = "Deny";
  start();
  EXPECT_TRUE(has("permissions"));
  EXPECT_EQ(item("permissions").label, "Microfone bloqueado · Liberar…");
  EXPECT_TRUE(TRAY_ATTENTION.load());
  click("permissions");
  EXPECT_EQ(consent.opened, 1);
  EXPECT_EQ(fake.events.named("navigate").back().payload, (Json{{"pane", "permissoes"}}));

  consent.desktop = "Allow";
  rebuild_tray_menu(app());
  fake.runtime.drain();
  EXPECT_FALSE(has("permissions"));
  EXPECT_FALSE(TRAY_ATTENTION.load());
  // Granted meanwhile: the item still shows the pane, without the system settings.
  tray.click("permissions");
  EXPECT_EQ(consent.opened, 1);
  EXPECT_EQ(fake.events.named("navigate").size(), 2u);
}

TEST_F(TrayMenuTest, PauseResumeAndTheTimers) {
  const std::int64_t ten = fake.clock.wall;  // "10:00"
  start();
  click("pause");
  EXPECT_EQ(PAUSED_UNTIL_MS.load(), static_cast<std::uint64_t>(ten + 3'600'000));
  EXPECT_FALSE(has("pause"));
  EXPECT_EQ(item("resume").label,
            "Retomar atalhos (pausado até " + format_clock(ten + 3'600'000) + ")");
  EXPECT_EQ(tray.menu[0].label, "Pausado até " + format_clock(ten + 3'600'000));
  EXPECT_EQ(shown(), "paused-black");

  // Resume at 10:20 and pause again at 10:30.
  fake.clock.wall = ten + 20 * 60'000;
  fake.runtime.advance(20 * 60'000);
  click("resume");
  EXPECT_EQ(PAUSED_UNTIL_MS.load(), 0u);
  EXPECT_TRUE(has("pause"));
  EXPECT_EQ(shown(), "idle-black");
  fake.clock.wall = ten + 30 * 60'000;
  fake.runtime.advance(10 * 60'000);
  click("pause");
  const auto second_deadline = PAUSED_UNTIL_MS.load();

  // 11:00: the first timer leaves the running pause alone.
  const int menus = tray.menus_set;
  fake.clock.wall = ten + 60 * 60'000;
  fake.runtime.advance(30 * 60'000);
  EXPECT_EQ(tray.menus_set, menus);
  EXPECT_TRUE(has("resume"));
  // 11:30: the second timer brings back the pause item.
  fake.clock.wall = static_cast<std::int64_t>(second_deadline);
  fake.runtime.advance(30 * 60'000);
  EXPECT_TRUE(has("pause"));
  EXPECT_EQ(shown(), "idle-black");
  EXPECT_EQ(fake.runtime.pending_timers(), 0u);
}

TEST_F(TrayMenuTest, APauseTimerThatWakesEarlyWaitsForTheDeadline) {
  start();
  click("pause");
  const auto deadline = PAUSED_UNTIL_MS.load();
  // The wall clock went back ten minutes meanwhile: an hour of timer is not the end of the pause.
  fake.clock.wall += 50 * 60'000;
  fake.runtime.advance(60 * 60'000);
  EXPECT_TRUE(has("resume"));
  EXPECT_EQ(fake.runtime.pending_timers(), 1u);
  fake.clock.wall = static_cast<std::int64_t>(deadline);
  fake.runtime.advance(10 * 60'000);
  EXPECT_TRUE(has("pause"));
}

TEST_F(TrayMenuTest, APauseBeforeTheEpochEndsAnHourAfterIt) {
  start();
  fake.clock.wall = -5000;
  click("pause");
  EXPECT_EQ(PAUSED_UNTIL_MS.load(), 3'600'000u);
}

TEST_F(TrayMenuTest, QuickSettingsTakeTheChangePath) {
  configure([](AppConfig& c) { c.keepModelLoaded = false; });
  start();
  struct Case {
    std::string id, key;
    Json value;
  };
  const Case cases[] = {
      {"refine", "refinementEnabled", true},
      {"refine", "refinementEnabled", false},
      {"lang:fr", "targetLanguage", "fr"},
      {"lang:", "targetLanguage", ""},
      {"mic:usb-1", "selectedMicrophone", "usb-1"},
      {"mic:", "selectedMicrophone", ""},
      {"model:base", "model", "base"},
  };
  for (const auto& c : cases) {
    const auto changes = fake.events.named("config-changed").size();
    click(c.id);
    EXPECT_EQ(fake.stores.saved["settings.json"][c.key], c.value) << c.id;
    ASSERT_EQ(fake.events.named("config-changed").size(), changes + 1) << c.id;
    EXPECT_EQ(fake.events.named("config-changed").back().payload[c.key], c.value) << c.id;
  }
  // Each change rebuilt the menu from the new record.
  EXPECT_EQ(marked(item("model")), std::vector<std::string>{});  // no file for "base"
  EXPECT_EQ(item("model").label, "Modelo: base");
  EXPECT_EQ(marked(item("mic")), (std::vector<std::string>{"mic:"}));
}

TEST_F(TrayMenuTest, ARefusedQuickSettingIsLoggedAndTheMenuShowsTheTruthAgain) {
  test::LogCapture logs;
  start();
  fake.stores.fail_save = "disk full";
  const int menus = tray.menus_set;
  click("refine");
  EXPECT_FALSE(config().refinementEnabled);
  const auto warned = logs.with_target("vozelle_lib::tray", "[tray] refinementEnabled: ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message, "[tray] refinementEnabled: disk full");
  EXPECT_EQ(warned[0].level, "WARN");
  EXPECT_EQ(tray.menus_set, menus + 1);
  EXPECT_FALSE(item("refine").checked);
  EXPECT_TRUE(fake.events.named("config-changed").empty());
}

TEST_F(TrayMenuTest, WindowPasteAndQuitItems) {
  add_history("to paste");
  start();
  fake.windows.taken();
  click("settings");
  const auto ops = fake.windows.taken();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "show main"), ops.end());
  EXPECT_TRUE(fake.events.named("navigate").empty());

  click("paste_last");
  EXPECT_EQ(keys.sent, 1);
  EXPECT_EQ(fake.clipboard.writes.back(), "to paste");

  EXPECT_TRUE(loop.codes.empty());
  click("quit");
  EXPECT_EQ(loop.codes, (std::vector<int>{0}));

  // Unknown ids and bare prefixes of whole ids do nothing.
  const auto before = fake.events.sent.size();
  for (const char* id : {"status", "recent", "recent_none", "nothing", "QUIT", "lang", "mic"})
    click(id);
  EXPECT_EQ(fake.events.sent.size(), before);
  EXPECT_EQ(loop.codes.size(), 1u);
}

TEST_F(TrayMenuTest, UpdateItemsUseTheUpdaterHooks) {
  test::LogCapture logs;
  std::vector<std::string> calls;
  std::optional<std::string> pending;
  TrayUpdateHooks hooks;
  hooks.pending_update_version = [&] { return pending; };
  hooks.install_pending_update = [&](bool restart) -> std::expected<void, std::string> {
    calls.push_back(restart ? "install restart" : "install");
    return std::unexpected(std::string("package damaged"));
  };
  hooks.spawn_manual_update_check = [&] { calls.push_back("check"); };
  hooks.show_about_dialog = [&] { calls.push_back("about"); };
  set_tray_update_hooks(hooks);
  start();
  EXPECT_FALSE(has("update_restart"));
  pending = "1.4.0";
  rebuild_tray_menu(app());
  fake.runtime.drain();
  EXPECT_EQ(item("update_restart").label, "Reiniciar e atualizar para 1.4.0");
  EXPECT_EQ(tray.menu[11].id, "update_restart");  // after pause, before the separator
  click("update_restart");
  click("check_updates");
  click("about");
  EXPECT_EQ(calls, (std::vector<std::string>{"install restart", "check", "about"}));
  const auto failed = logs.with_target("vozelle_lib::tray", "[updates] install failed: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message, "[updates] install failed: package damaged");
  EXPECT_EQ(failed[0].level, "ERROR");

  // Without an updater the items are there and do nothing.
  set_tray_update_hooks({});
  rebuild_tray_menu(app());
  fake.runtime.drain();
  EXPECT_FALSE(has("update_restart"));
  click("check_updates");
  click("about");
  click("update_restart");
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(TrayMenuTest, MicrophonesFromThePageRebuildTheMenu) {
  start();
  const int menus = tray.menus_set;
  set_tray_microphones(app(), {{"x", "Built-in\nAudio"}});
  EXPECT_EQ(tray.menus_set, menus);  // posted, not done inline
  fake.runtime.drain();
  EXPECT_EQ(tray.menus_set, menus + 1);
  EXPECT_EQ(ids(item("mic")), (std::vector<std::string>{"mic:", "mic:x"}));
  EXPECT_EQ(item("mic:x").label, "Built-in Audio");
  EXPECT_EQ(find_microphone_by_id(TRAY_MICROPHONES.copy(), "x")->label, "Built-in\nAudio");
  EXPECT_FALSE(find_microphone_by_id(TRAY_MICROPHONES.copy(), "y"));
}

TEST_F(TrayMenuTest, RebuildRefreshesTheStatusTooltip) {
  start();
  configure([](AppConfig& c) {
    c.hotkey = "Alt+F9";
    c.triggerMode = "hold";
  });
  rebuild_tray_menu(app());
  fake.runtime.drain();
  EXPECT_EQ(tray.menu[0].label, "Pronto · segure Alt+F9 para ditar");
  EXPECT_EQ(tray.tooltip, "Vozelle · Pronto · segure Alt+F9 para ditar");
  // While listening the tooltip keeps the clock.
  set_tray_state(app(), 1);
  fake.clock.mono += std::chrono::milliseconds(2000);
  rebuild_tray_menu(app());
  fake.runtime.drain();
  EXPECT_EQ(tray.tooltip, "Vozelle · Ouvindo 0:02");
}

}  // namespace
}  // namespace vz
