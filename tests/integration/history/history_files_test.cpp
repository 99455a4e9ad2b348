// The history against real store files: what a restart finds in "history.json".
#include <gtest/gtest.h>

#include <fstream>

#include "history/history.h"
#include "shell/store.h"
#include "support/fakes.h"

namespace vz {
namespace {

class HistoryFiles : public ::testing::Test {
 protected:
  HistoryFiles() {
    dir = std::filesystem::temp_directory_path() /
          ("vz-history-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    restart();
  }
  ~HistoryFiles() override { std::filesystem::remove_all(dir); }

  // A new process: new store service, empty list, the file read again.
  void restart() {
    stores = std::make_unique<shell::JsonFileStoreService>(dir);
    fake.app.stores = stores.get();
    fake.state.history.replace({});
  }
  Json file() {
    std::ifstream in(dir / "history.json");
    return Json::parse(in);
  }
  Entry entry(std::uint64_t at, std::string text) {
    return Entry{at, text, text, "local", 1, 2.5, 300, "tiny"};
  }
  std::uint64_t now() { return static_cast<std::uint64_t>(fake.clock.wall); }

  std::filesystem::path dir;
  test::FakeApp fake;
  std::unique_ptr<shell::JsonFileStoreService> stores;
};

TEST_F(HistoryFiles, CapAndCutOffSurviveARestart) {
  for (std::uint64_t i = 0; i < 201; ++i)
    add_history_entry(fake.state.history, fake.app, entry(now() - 201 + i, "t" + std::to_string(i)), 7);
  EXPECT_EQ(file()["entries"].size(), 200u);
  restart();
  load_history(fake.state.history, fake.app, 7);
  auto loaded = history_snapshot(fake.state.history);
  ASSERT_EQ(loaded.size(), 200u);
  EXPECT_EQ(loaded.front().text, "t200");
  EXPECT_EQ(loaded.back().text, "t1");
  EXPECT_EQ(loaded.front(), entry(now() - 1, "t200"));

  // Entries exactly seven days old stay; one millisecond older are gone after the next start.
  const std::uint64_t week = 7 * kDayMs;
  fake.state.history.replace({entry(now() - week, "edge"), entry(now() - week - 1, "old")});
  save_history(fake.state.history, fake.app, 7);
  restart();
  load_history(fake.state.history, fake.app, 7);
  ASSERT_EQ(history_snapshot(fake.state.history).size(), 1u);
  EXPECT_EQ(history_snapshot(fake.state.history)[0].text, "edge");
}

TEST_F(HistoryFiles, ZeroDaysLeavesNothingForTheNextStart) {
  add_history_entry(fake.state.history, fake.app, entry(now(), "kept"), 7);
  add_history_entry(fake.state.history, fake.app, entry(now(), "memory only"), 0);
  EXPECT_EQ(history_snapshot(fake.state.history).size(), 2u);
  EXPECT_FALSE(file().contains("entries"));
  restart();
  load_history(fake.state.history, fake.app, 0);
  EXPECT_TRUE(history_snapshot(fake.state.history).empty());
  load_history(fake.state.history, fake.app, 7);
  EXPECT_TRUE(history_snapshot(fake.state.history).empty());
}

TEST_F(HistoryFiles, ArrayEntriesLoadBesideObjectEntries) {
  std::filesystem::create_directories(dir);
  ASSERT_EQ(now(), 1'700'000'000'000u);
  std::ofstream(dir / "history.json") << R"({"entries": [
    [1700000000000, "olá", "ola", "refined", 1, 1.25, 410],
    [1699999999999, "dois", "dois", "local", 1, 2, 90, "base"],
    {"model": "tiny", "at": 1699999999998, "text": "três", "original": "três",
     "kind": "local", "words": 1, "audioSecs": 0.5, "latencyMs": 70}
  ]})";
  load_history(fake.state.history, fake.app, 7);
  const Entry first{1'700'000'000'000, "olá", "ola", "refined", 1, 1.25, 410, ""};
  EXPECT_EQ(history_snapshot(fake.state.history),
            (std::vector<Entry>{first,
                                {1'699'999'999'999, "dois", "dois", "local", 1, 2.0, 90, "base"},
                                {1'699'999'999'998, "três", "três", "local", 1, 0.5, 70, "tiny"}}));
  // The next save writes every entry in the object form.
  add_history_entry(fake.state.history, fake.app, entry(now(), "quatro"), 7);
  EXPECT_EQ(file()["entries"][1], entry_to_json(first));
}

TEST_F(HistoryFiles, UnreadableListIsKeptAsideBeforeItIsReplaced) {
  std::filesystem::create_directories(dir);
  const Json stored = {{"entries", Json::array({{{"at", 1}, {"text", "sem latência"}}})}};
  std::ofstream(dir / "history.json") << stored.dump(2);
  load_history(fake.state.history, fake.app, 7);
  EXPECT_TRUE(history_snapshot(fake.state.history).empty());
  add_history_entry(fake.state.history, fake.app, entry(now(), "novo"), 7);

  std::vector<std::filesystem::path> aside;
  for (const auto& f : std::filesystem::directory_iterator(dir))
    if (f.path().filename().string().starts_with("history.unreadable-")) aside.push_back(f.path());
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream in(aside[0]);
  EXPECT_EQ(Json::parse(in), stored);
  EXPECT_EQ(file()["entries"].size(), 1u);
  EXPECT_EQ(file()["entries"][0]["text"], "novo");
}

}  // namespace
}  // namespace vz
