/*
 * Tests the history list: adding entries under a cap and an age limit in days, pruning by age,
 * loading with per-entry rules, reading the newest usable texts, and clearing. Each test works on
 * the FakeApp's state.history and checks both the in-memory snapshot and what the fake store saved
 * as history.json. With 0 days the list lives only in memory, and the saved file has no entries.
 */
#include "history/history.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace vz {
namespace {

// Uses text as both the text and the original; words 1, audioSecs 1.5, latencyMs 120 and model
// "tiny" are fixed.
Entry entry(std::uint64_t at, std::string text, std::string kind = "local") {
  return Entry{at, text, text, kind, 1, 1.5, 120, "tiny"};
}

class HistoryTest : public ::testing::Test {
 protected:
  HistoryList& list() { return fake.state.history; }
  Json saved_entries() { return fake.stores.saved["history.json"].value("entries", Json()); }
  // The fake wall clock, used as the time in milliseconds for every entry.
  std::uint64_t now() { return static_cast<std::uint64_t>(fake.clock.wall); }
  test::FakeApp fake;
};

TEST_F(HistoryTest, CapKeepsTheNewest200) {
  // Entry i is stamped now - 1000 + i, so t200 is the newest and the 201st add drops t0, the
  // oldest. The snapshot lists the newest first.
  for (std::uint64_t i = 0; i < 201; ++i) add_history_entry(list(), fake.app, entry(now() - 1000 + i, "t" + std::to_string(i)), 7);
  auto snap = history_snapshot(list());
  ASSERT_EQ(snap.size(), 200u);
  EXPECT_EQ(snap.front().text, "t200");
  EXPECT_EQ(snap.back().text, "t1");
  EXPECT_EQ(saved_entries().size(), 200u);
  // t200 is stamped now - 1000 + 200, which makes now 1700000000000 on the fake clock. The saved
  // object keeps the field order shown.
  EXPECT_EQ(saved_entries()[0].dump(),
            R"({"at":1699999999200,"text":"t200","original":"t200","kind":"local","words":1,"audioSecs":1.5,"latencyMs":120,"model":"tiny"})");
}

TEST_F(HistoryTest, PruneCutOffBoundary) {
  const std::uint64_t week = 7 * kDayMs;
  // An entry exactly a week old stays, one that is 1 ms older goes, and one stamped in the future
  // stays.
  list().replace({entry(now() + 5000, "future"), entry(now() - week, "edge"),
                  entry(now() - week - 1, "old")});
  prune_history(list(), fake.app, 7);
  auto snap = history_snapshot(list());
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].text, "future");
  EXPECT_EQ(snap[1].text, "edge");
  // No age limit at 0 days; a limit longer than the epoch keeps everything.
  list().replace({entry(1, "ancient")});
  prune_history(list(), fake.app, 0);
  prune_history(list(), fake.app, 4294967295u);
  EXPECT_EQ(history_snapshot(list()).size(), 1u);
}

TEST_F(HistoryTest, ZeroDaysKeepsTheListInMemoryOnly) {
  fake.stores.files["history.json"] = Json{{"entries", Json::array({entry_to_json(entry(now(), "stored"))})}};
  // With 0 days the stored list is not loaded at all.
  load_history(list(), fake.app, 0);
  EXPECT_TRUE(history_snapshot(list()).empty());
  add_history_entry(list(), fake.app, entry(now(), "spoken"), 0);
  EXPECT_EQ(history_snapshot(list()).size(), 1u);
  EXPECT_FALSE(fake.stores.saved["history.json"].contains("entries"));
}

TEST_F(HistoryTest, LoadRulesAndUnreadableListKeptAside) {
  Json no_model = entry_to_json(entry(now(), "a"));
  // An entry without model loads with an empty model.
  no_model.erase("model");
  Json int_secs = entry_to_json(entry(now() - 1, "b"));
  // An integer audioSecs is read as 2.0, and an unknown extra field does not stop the entry from
  // loading.
  int_secs["audioSecs"] = 2;
  int_secs["extra"] = true;
  fake.stores.files["history.json"] = Json{{"entries", Json::array({no_model, int_secs})}};
  load_history(list(), fake.app, 7);
  auto snap = history_snapshot(list());
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].model, "");
  EXPECT_EQ(snap[1].audioSecs, 2.0);

  struct Bad {
    const char* key;
    Json value;
  } bad[] = {{"latencyMs", nullptr}, {"words", -1}, {"at", 1.5}, {"text", 3}, {"kind", nullptr}};
  for (const auto& b : bad) {
    Json e = entry_to_json(entry(now(), "x"));
    // A null value in the table means the key is removed, not set to null.
    if (b.value.is_null()) e.erase(b.key); else e[b.key] = b.value;
    EXPECT_FALSE(entry_from_json(e)) << b.key;
  }

  // The compact form: the values in key order, `model` optional, nothing more.
  struct Compact {
    Json value;
    std::optional<Entry> read;
  } compact[] = {
      {Json::parse(R"([5, "a", "b", "local", 1, 1.5, 120, "tiny"])"),
       Entry{5, "a", "b", "local", 1, 1.5, 120, "tiny"}},
      {Json::parse(R"([5, "a", "b", "nothing", 0, 3, 7])"),
       Entry{5, "a", "b", "nothing", 0, 3.0, 7, ""}},
      {Json::parse(R"([5, "a", "b", "local", 1, 1.5])"), std::nullopt},
      {Json::parse(R"([5, "a", "b", "local", 1, 1.5, 120, "tiny", "extra"])"), std::nullopt},
      {Json::parse(R"([5, "a", "b", "local", 1, 1.5, -120])"), std::nullopt},
      {Json::parse(R"(["5", "a", "b", "local", 1, 1.5, 120])"), std::nullopt},
      {Json::parse(R"([5, "a", "b", "local", 1, 1.5, 120, null])"), std::nullopt},
      {Json::array(), std::nullopt},
  };
  // Seven values give an empty model. Six or nine values, a negative latency, a string time or a
  // null model give no entry.
  for (const auto& c : compact) {
    auto e = entry_from_json(c.value);
    EXPECT_EQ(e ? std::optional<Entry>(*e) : std::nullopt, c.read) << c.value.dump();
  }

  // One unreadable entry empties the loaded list; the stored list is kept aside at the next save.
  test::FakeApp other;
  Json broken = entry_to_json(entry(other.clock.wall, "kept"));
  broken.erase("latencyMs");
  const Json stored = Json::array({entry_to_json(entry(other.clock.wall, "fine")), broken});
  other.stores.files["history.json"] = Json{{"entries", stored}};
  load_history(other.state.history, other.app, 7);
  EXPECT_TRUE(history_snapshot(other.state.history).empty());
  add_history_entry(other.state.history, other.app, entry(other.clock.wall, "new"), 7);
  // The stored list is kept aside under a name built from the wall-clock time at the save.
  const std::string aside = "history.unreadable-" + std::to_string(other.clock.wall) + ".json";
  ASSERT_TRUE(other.stores.saved.contains(aside));
  EXPECT_EQ(other.stores.saved[aside]["entries"], stored);
  // The new save holds only the entry added after the failed load.
  EXPECT_EQ(other.stores.saved["history.json"]["entries"].size(), 1u);
}

TEST_F(HistoryTest, UsableTextsAndClear) {
  std::vector<Entry> v;
  // Kind "nothing" with empty text marks an entry that has no usable text.
  for (int i = 0; i < 10; ++i) v.push_back(entry(now() - i, "", "nothing"));
  v[2] = entry(now() - 2, "dois");
  v[5] = entry(now() - 5, "cinco", "refined");
  v[6] = entry(now() - 6, "", "local");
  v[9] = entry(now() - 9, "nove", "translated");
  list().replace(v);
  // Index 0 is the newest, and entries 0, 1 and 6 have empty text, so "dois" at index 2 is the
  // newest usable text.
  EXPECT_EQ(last_history_text(list()), "dois");
  // The limit counts texts returned, not entries scanned: 5 allows all three usable texts, newest
  // first.
  EXPECT_EQ(recent_history_texts(list(), 5), (std::vector<std::string>{"dois", "cinco", "nove"}));
  EXPECT_EQ(recent_history_texts(list(), 1), (std::vector<std::string>{"dois"}));

  // Saving with a 7-day limit writes all ten entries, since the oldest is only 9 ms old.
  save_history(list(), fake.app, 7);
  EXPECT_EQ(saved_entries().size(), 10u);
  clear_history_entries(list(), fake.app);
  EXPECT_TRUE(history_snapshot(list()).empty());
  EXPECT_FALSE(last_history_text(list()));
  // Clearing also leaves the saved history.json without entries.
  EXPECT_FALSE(fake.stores.saved["history.json"].contains("entries"));
}

}  // namespace
}  // namespace vz
