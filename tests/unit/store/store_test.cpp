/*
 * Exercises JsonFileStoreService and the stores it opens against a scratch folder: naming rules,
 * file layout and modes, recovery from failed saves and unreadable files, and use from many
 * threads. StoreTest's open() fails the test on an error and returns null instead. restart()
 * replaces the service with a fresh one over the same folder, so later opens read from disk rather
 * than reuse stores already held. Values live in memory until save() writes them.
 */
#include "shell/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <regex>
#include <thread>

#include "scratch.h"

namespace vz::shell {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

class StoreTest : public testing::Test {
 protected:
  std::shared_ptr<Store> open(const std::string& name = "settings.json") {
    auto s = service_->open(name);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? *s : nullptr;
  }
  void restart() { service_ = std::make_unique<JsonFileStoreService>(folder_); }

  test::ScratchDir dir_;
  fs::path folder_ = dir_.path() / "share" / "app.vozelle";
  // folder_ is declared before this member, so the path is set when the service is built from it.
  std::unique_ptr<JsonFileStoreService> service_ = std::make_unique<JsonFileStoreService>(folder_);
};

TEST_F(StoreTest, SameNameGivesTheSameStore) {
  auto a = open();
  a->set("k", 1);
  auto b = open();
  // The same name on the same service returns the same object, so a set through a is visible
  // through b without any save.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(b->get("k"), Json(1));
  auto other = open("history.json");
  EXPECT_NE(other.get(), a.get());
  EXPECT_FALSE(other->has("k"));
  // erase reports whether the key existed: true the first time, false once it is gone.
  EXPECT_TRUE(a->erase("k"));
  EXPECT_FALSE(a->erase("k"));
  EXPECT_EQ(b->get("k"), std::nullopt);
}

TEST_F(StoreTest, OnlyPlainFileNamesOpen) {
  for (const std::string& bad :
       {std::string(), std::string("."), std::string(".."), std::string("a/b"),
        std::string("/etc/passwd"), std::string("../settings.json"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    auto s = service_->open(bad);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error(), HasSubstr("plain file name"));
  }
  EXPECT_TRUE(service_->open(".hidden.json"));
  // Names that merely start with dots are accepted; only exactly . and .. are refused.
  EXPECT_TRUE(service_->open("..json"));
  // A service over an empty folder path refuses every open.
  JsonFileStoreService nowhere{fs::path()};
  EXPECT_FALSE(nowhere.open("settings.json"));
}

TEST_F(StoreTest, SaveWritesPrettyJsonOwnerOnly) {
  auto s = open();
  s->set("b", 1);
  s->set("a", Json{{"x", {true, nullptr}}});
  s->set("text", "ção");
  ASSERT_TRUE(s->save());
  // Keys keep insertion order (b before a). The output is indented two spaces, keeps UTF-8 as is
  // and ends with a newline.
  EXPECT_EQ(test::read_file(folder_ / "settings.json"),
            "{\n  \"b\": 1,\n  \"a\": {\n    \"x\": [\n      true,\n      null\n    ]\n  },\n"
            "  \"text\": \"ção\"\n}\n");
  EXPECT_EQ(test::mode_of(folder_), 0700u);
  EXPECT_EQ(test::mode_of(folder_ / "settings.json"), 0600u);
  // Only the final file remains, so no temporary file is left behind.
  EXPECT_EQ(test::names_in(folder_), std::vector<std::string>{"settings.json"});

  restart();
  auto again = open();
  EXPECT_EQ(again->get("a"), (Json{{"x", {true, nullptr}}}));
  EXPECT_EQ(again->get("text"), Json("ção"));
}

TEST_F(StoreTest, OpeningMakesTheExistingFolderAndFileOwnerOnly) {
  test::write_file(folder_ / "settings.json", R"({"openrouterApiKey": "sk-old"})");
  test::write_file(folder_ / "history.json", R"({})");
  fs::permissions(folder_, fs::perms(0755));
  fs::permissions(folder_ / "settings.json", fs::perms(0644));
  fs::permissions(folder_ / "history.json", fs::perms(0666));
  test::write_file(dir_.path() / "elsewhere.json", "{}");
  fs::permissions(dir_.path() / "elsewhere.json", fs::perms(0644));
  // The link leads to a 0644 file outside the store folder, which opening through the link must
  // not tighten.
  fs::create_symlink(dir_.path() / "elsewhere.json", folder_ / "linked.json");

  auto s = open();
  EXPECT_EQ(s->get("openrouterApiKey"), Json("sk-old"));
  EXPECT_EQ(test::mode_of(folder_), 0700u) << "before any save";
  EXPECT_EQ(test::mode_of(folder_ / "settings.json"), 0600u);
  EXPECT_EQ(test::mode_of(folder_ / "history.json"), 0666u) << "only the files it opens";
  open("history.json");
  EXPECT_EQ(test::mode_of(folder_ / "history.json"), 0600u);
  open("linked.json");
  EXPECT_EQ(test::mode_of(dir_.path() / "elsewhere.json"), 0644u) << "a link's target is not ours";
  s->set("new", 2);
  ASSERT_TRUE(s->save());
  EXPECT_EQ(test::mode_of(folder_ / "settings.json"), 0600u);
}

TEST_F(StoreTest, FailedSaveLeavesTheOldFileIntact) {
  auto s = open();
  s->set("kept", "old");
  ASSERT_TRUE(s->save());
  const std::string before = test::read_file(folder_ / "settings.json");

  s->set("big", std::string(64 * 1024, 'x'));
  // A file size limit makes the write of the new file fail half way.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // SIGXFSZ is ignored so that exceeding the 4096-byte limit makes the write return an error
  // instead of ending the process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler are restored straight after the save, before any assertion could
  // return early and leave them in force.
  auto saved = s->save();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error(), HasSubstr("File too large"));
  EXPECT_EQ(test::read_file(folder_ / "settings.json"), before);
  EXPECT_EQ(test::names_in(folder_), std::vector<std::string>{"settings.json"});  // no temp left
  EXPECT_TRUE(s->has("big"));  // still set in memory for the next save
  ASSERT_TRUE(s->save());
  restart();
  // After restart() the value comes from disk, so the retry wrote all 65536 bytes.
  EXPECT_EQ(open()->get("big")->get<std::string>().size(), 64u * 1024);
}

TEST_F(StoreTest, MissingOrEmptyFileOpensEmpty) {
  auto missing = open();
  EXPECT_EQ(missing->get("anything"), std::nullopt);
  // An empty file opens as a fresh store: no warning and no aside copy, unlike the unreadable
  // texts in the next test.
  test::write_file(folder_ / "history.json", "");
  test::WarningLog log;
  auto empty = open("history.json");
  EXPECT_FALSE(empty->has("x"));
  empty->set("x", 1);
  ASSERT_TRUE(empty->save());
  EXPECT_EQ(test::names_in(folder_), std::vector<std::string>{"history.json"});
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(StoreTest, UnreadableContentIsMovedAsideBeforeTheFirstSave) {
  // The 60000 levels of nesting go past the depth limit, so this content is refused like the
  // malformed texts; a top-level array or string is refused as well.
  const std::string deep = "{\"a\":" + std::string(60000, '[') + std::string(60000, ']') + "}";
  for (const std::string& content :
       std::vector<std::string>{"{\"a\": 1,", "[1, 2]", "\"text\"", "not json at all", deep}) {
    SCOPED_TRACE(content.substr(0, 40));
    fs::remove_all(folder_);
    test::write_file(folder_ / "settings.json", content);
    restart();
    test::WarningLog log;
    auto s = open();
    EXPECT_FALSE(s->has("a"));
    // Opening alone changes nothing on disk.
    EXPECT_EQ(test::names_in(folder_), std::vector<std::string>{"settings.json"});
    s->set("fresh", true);
    ASSERT_TRUE(s->save());

    auto names = test::names_in(folder_);  // sorted: the new file first
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "settings.json");
    const std::string aside = names[1];
    // The aside name is the file name, then .corrupt-, then 13 digits.
    EXPECT_TRUE(std::regex_match(aside, std::regex(R"(settings\.json\.corrupt-\d{13})"))) << aside;
    EXPECT_EQ(test::read_file(folder_ / aside), content);
    EXPECT_EQ(Json::parse(test::read_file(folder_ / "settings.json")),
              Json::parse(R"({"fresh":true})"));
    ASSERT_EQ(log.lines().size(), 1u);
    // The warning carries the store's log target and names the aside file.
    EXPECT_THAT(log.lines()[0], HasSubstr("vozelle_lib::store "));
    EXPECT_THAT(log.lines()[0], HasSubstr(aside));

    ASSERT_TRUE(s->save());  // the next saves simply replace the new file
    EXPECT_EQ(test::names_in(folder_).size(), 2u);
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

TEST_F(StoreTest, OperationsFromManyThreads) {
  auto s = open();
  std::vector<std::thread> threads;
  // Eight threads writing 200 distinct keys each give 1600 keys. Saves interleave with sets from
  // other threads, and the final file must hold every key.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string key = std::to_string(t) + "-" + std::to_string(i);
        s->set(key, i);
        EXPECT_EQ(s->get(key), Json(i));
        if (i % 50 == 0) {
          EXPECT_TRUE(s->save());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(s->save());
  EXPECT_EQ(Json::parse(test::read_file(folder_ / "settings.json")).size(), 1600u);
}

}  // namespace
}  // namespace vz::shell
