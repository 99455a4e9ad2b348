#include "paste/paste.h"

#include <gtest/gtest.h>

#include "history/history.h"
#include "support/fakes.h"

namespace vz {
namespace {

class FakeKeys : public platform::KeyInjector {
 public:
  std::expected<void, std::string> send_ctrl_v() override {
    ++sent;
    if (blocked) return std::unexpected(std::string("Ctrl+V could not be sent (SendInput was blocked)"));
    return {};
  }
  int sent = 0;
  bool blocked = false;
};

class PasteTest : public ::testing::Test {
 protected:
  PasteTest() { fake.app.ports.keys = &keys; }
  test::FakeApp fake;
  FakeKeys keys;
};

TEST_F(PasteTest, RestoresAPreviousTextOnly) {
  struct Case {
    std::optional<std::string> before;
    std::vector<std::string> writes_after_restore;
  } cases[] = {
      {"X", {"T", "X"}},
      {std::nullopt, {"T"}},  // empty clipboard or an image
      {"", {"T"}},
  };
  for (const auto& c : cases) {
    fake.clipboard.text = c.before;
    fake.clipboard.writes.clear();
    ASSERT_TRUE(paste_text(fake.app, "T"));
    EXPECT_EQ(fake.clipboard.writes, (std::vector<std::string>{"T"}));
    fake.runtime.advance(299);
    EXPECT_EQ(fake.clipboard.writes.size(), 1u);
    fake.runtime.advance(1);
    EXPECT_EQ(fake.clipboard.writes, c.writes_after_restore);
  }
  EXPECT_EQ(keys.sent, 3);
}

TEST_F(PasteTest, FailuresLeaveTheTextForTheUser) {
  fake.clipboard.text = "X";
  keys.blocked = true;
  auto r = paste_text(fake.app, "T");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Ctrl+V could not be sent (SendInput was blocked)");
  fake.runtime.advance(1000);
  EXPECT_EQ(fake.clipboard.text, "T");

  keys.blocked = false;
  fake.clipboard.fail_write = "no clipboard owner";
  r = paste_text(fake.app, "U");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "clipboard write failed: no clipboard owner");
  EXPECT_EQ(keys.sent, 1) << "no keys after a failed write";
}

TEST_F(PasteTest, TwoPastesWithinTheRestoreDelay) {
  fake.clipboard.text = "X";
  ASSERT_TRUE(paste_text(fake.app, "first"));
  fake.runtime.advance(100);
  ASSERT_TRUE(paste_text(fake.app, "second"));
  fake.runtime.advance(1000);
  // The first restore brings back X, the second the first dictation's text, which stays.
  EXPECT_EQ(fake.clipboard.writes, (std::vector<std::string>{"first", "second", "X", "first"}));
}

TEST_F(PasteTest, PasteLastUsesTheNewestUsableEntry) {
  spawn_paste_last(fake.app);
  fake.state.history.replace({Entry{1, "", "", "nothing", 0, 1, 1, "tiny"}});
  spawn_paste_last(fake.app);
  fake.runtime.drain();
  EXPECT_EQ(keys.sent, 0);
  fake.state.history.replace({Entry{2, "", "", "nothing", 0, 1, 1, "tiny"},
                              Entry{1, "ultimo", "ultimo", "local", 1, 1, 1, "tiny"}});
  spawn_paste_last(fake.app);
  EXPECT_EQ(keys.sent, 0) << "runs as a task";
  fake.runtime.drain();
  EXPECT_EQ(keys.sent, 1);
  EXPECT_EQ(fake.clipboard.text, "ultimo");
}

}  // namespace
}  // namespace vz
