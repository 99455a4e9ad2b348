// The history against real store files: what a restart finds in "history.json".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>

#include "history/history.h"
#include "shell/store.h"
#include "support/fakes.h"
#include "support/log_capture.h"

namespace vz {
namespace {

// The folder is named after the process and the test, so concurrent runs do not share files.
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
    // Clearing the in-memory list leaves the store file as the only source of entries, as after a
    // real start.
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

// Entry i is stamped now-201+i, so "t200" is now-1; with a cap of 200 the oldest, "t0", is the one
// dropped, and the newest comes first.
TEST_F(HistoryFiles, CapAndCutOffSurviveARestart) {
  for (std::uint64_t i = 0; i < 201; ++i)
    add_history_entry(fake.state.history, fake.app, entry(now() - 201 + i, "t" + std::to_string(i)),
                      7);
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
  // With 7 days, "edge" at exactly now-week survives the load and "old", 1 ms older, does not.
  fake.state.history.replace({entry(now() - week, "edge"), entry(now() - week - 1, "old")});
  save_history(fake.state.history, fake.app, 7);
  restart();
  load_history(fake.state.history, fake.app, 7);
  ASSERT_EQ(history_snapshot(fake.state.history).size(), 1u);
  EXPECT_EQ(history_snapshot(fake.state.history)[0].text, "edge");
}

// Adding with 0 days keeps both entries in memory but writes a file without the "entries" key.
TEST_F(HistoryFiles, ZeroDaysLeavesNothingForTheNextStart) {
  add_history_entry(fake.state.history, fake.app, entry(now(), "kept"), 7);
  add_history_entry(fake.state.history, fake.app, entry(now(), "memory only"), 0);
  EXPECT_EQ(history_snapshot(fake.state.history).size(), 2u);
  EXPECT_FALSE(file().contains("entries"));
  restart();
  load_history(fake.state.history, fake.app, 0);
  EXPECT_TRUE(history_snapshot(fake.state.history).empty());
  // Loading again with 7 days still finds nothing, since nothing was written.
  load_history(fake.state.history, fake.app, 7);
  EXPECT_TRUE(history_snapshot(fake.state.history).empty());
}

TEST_F(HistoryFiles, ArrayEntriesLoadBesideObjectEntries) {
  std::filesystem::create_directories(dir);
  // The fake wall clock is fixed, so all three stored stamps are within the 7 days.
  ASSERT_EQ(now(), 1'700'000'000'000u);
  // The first array holds seven items and loads with an empty last field; the second holds eight.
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
  // Index 1 because the newly added "quatro" sits at the front.
  EXPECT_EQ(file()["entries"][1], entry_to_json(first));
}

// The stored object lacks fields the loader needs, so the load yields nothing; the next save
// copies the file to history.unreadable-* before it overwrites it.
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

// A small tmpfs as the data folder, filled to the last byte on request.
class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    // A 1 MiB tmpfs; mounting fails without privilege, leaving mounted_ false so the test can
    // skip.
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
  }
  ~SmallDisk() {
    // A lazy detach unmounts even while files are still open.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  void fill() {
    const int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const std::string block(4096, 'x');
    // Writes 4 KiB blocks until a write fails once the tmpfs is full.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  void free() { std::filesystem::remove(dir_ / "filler"); }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

std::vector<std::filesystem::path> unreadable_copies(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& f : std::filesystem::directory_iterator(dir))
    if (f.path().filename().string().starts_with("history.unreadable-")) out.push_back(f.path());
  return out;
}

TEST_F(HistoryFiles, FullDiskLosesNeitherTheUnreadableListNorNewEntriesAndSaysSo) {
  SmallDisk disk(dir);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const Json stored = {{"entries", Json::array({{{"at", 1}, {"text", "sem latência"}}})}};
  std::ofstream(dir / "history.json") << stored.dump(2);
  load_history(fake.state.history, fake.app, 7);
  test::LogCapture log;

  // Full: neither the copy nor the new list can be written, so the file keeps the old list.
  disk.fill();
  add_history_entry(fake.state.history, fake.app, entry(now(), "um"), 7);
  EXPECT_TRUE(unreadable_copies(dir).empty());
  EXPECT_EQ(file(), stored);
  auto errors = log.with_target(
      "vozelle_lib::history",
      "[history] the stored history could not be read and could not be kept aside (");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, "ERROR");
  EXPECT_NE(errors[0].message.find("No space left on device"), std::string::npos)
      << errors[0].message;

  // Space again: the copy lands first, then the list with both entries.
  disk.free();
  // One second later, so "dois" is newer than "um" and comes first.
  fake.clock.wall += 1000;
  add_history_entry(fake.state.history, fake.app, entry(now(), "dois"), 7);
  auto copies = unreadable_copies(dir);
  ASSERT_EQ(copies.size(), 1u);
  std::ifstream in(copies[0]);
  EXPECT_EQ(Json::parse(in), stored);
  ASSERT_EQ(file()["entries"].size(), 2u);
  EXPECT_EQ(file()["entries"][0]["text"], "dois");
  // "um" stayed in memory through the failed save and is written now.
  EXPECT_EQ(file()["entries"][1]["text"], "um");

  // A plain save that fails is logged too, and the next one writes everything.
  disk.fill();
  add_history_entry(fake.state.history, fake.app, entry(now(), "três"), 7);
  // The second failure has its own message; the file still holds the two earlier entries.
  auto failed = log.with_target("vozelle_lib::history", "[history] could not save the history: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "ERROR");
  EXPECT_EQ(file()["entries"].size(), 2u);
  disk.free();
  clear_history_entries(fake.state.history, fake.app);
  // Clearing writes a file without the "entries" key.
  EXPECT_FALSE(file().contains("entries"));
  EXPECT_EQ(unreadable_copies(dir).size(), 1u) << "the copy is made once";
}

}  // namespace
}  // namespace vz
