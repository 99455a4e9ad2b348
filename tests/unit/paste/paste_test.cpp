#include "paste/paste.h"

#include <gtest/gtest.h>

#include <thread>

#include "history/history.h"
#include "support/fakes.h"
#include "support/log_capture.h"

namespace vz {
namespace {

constexpr std::uint64_t kTarget = 7;    // the application with the keyboard focus
constexpr std::uint64_t kManager = 40;  // a clipboard manager, which fetches every new content

class FakeKeys : public platform::KeyInjector {
 public:
  std::expected<void, std::string> send_ctrl_v() override {
    ++sent;
    if (blocked)
      return std::unexpected(std::string("Ctrl+V could not be sent (SendInput was blocked)"));
    return {};
  }
  int sent = 0;
  bool blocked = false;
};

class PasteTest : public ::testing::Test {
 protected:
  PasteTest() {
    fake.app.ports.keys = &keys;
    fake.clipboard.focus = kTarget;
  }
  // Pastes share one pending restore; none is left for the next test.
  ~PasteTest() override { fake.runtime.advance(kRestoreLimit.count()); }

  std::vector<std::string> writes() {
    std::lock_guard l(fake.clipboard.m);
    return fake.clipboard.writes;
  }
  int holds_asked() {
    std::lock_guard l(fake.clipboard.m);
    return fake.clipboard.holds_asked;
  }
  // Moves time on by 1 ms steps for `ms`, with the data requests `reads` (at ms after now) made
  // on the way; the step at which the clipboard was written again, if it was.
  std::optional<std::int64_t> run_for(
      std::int64_t ms, std::vector<std::pair<std::int64_t, std::uint64_t>> reads = {}) {
    const std::size_t before = writes().size();
    std::optional<std::int64_t> written_at;
    for (std::int64_t t = 0; t <= ms; ++t) {
      for (auto [at, reader] : reads)
        if (at == t) fake.clipboard.read_by(reader);
      if (!written_at && writes().size() > before) written_at = t;
      fake.runtime.advance(1);
    }
    return written_at;
  }

  test::FakeApp fake;
  FakeKeys keys;
};

TEST_F(PasteTest, TheUsersTextComesBackOnceTheTargetHasFetchedOurs) {
  using Reads = std::vector<std::pair<std::int64_t, std::uint64_t>>;
  struct Case {
    const char* what;
    std::optional<std::uint64_t> focus;
    Reads reads;  // ms after Ctrl+V, who
    std::optional<std::int64_t> restored_at;
  } cases[] = {
      {"the target fetches at once", kTarget, {{10, kTarget}}, 110},
      // A fixed 300 ms restore handed this target the old text, or nothing.
      {"the target is busy for a second", kTarget, {{1000, kTarget}}, 1100},
      {"several formats fetched: quiet after the last",
       kTarget,
       {{20, kTarget}, {90, kTarget}, {170, kTarget}},
       270},
      {"only a clipboard manager fetches", kTarget, {{5, kManager}}, 1500},
      {"the manager fetches while the target is busy",
       kTarget,
       {{5, kManager}, {700, kTarget}},
       800},
      {"the target never fetches", kTarget, {}, 1500},
      {"the focus cannot be told", std::nullopt, {{10, kTarget}}, 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clipboard.copy_elsewhere("X");
    fake.clipboard.writes.clear();
    fake.clipboard.focus = c.focus;
    ASSERT_TRUE(paste_text(fake.app, "T"));
    EXPECT_EQ(writes(), (std::vector<std::string>{"T"}));
    EXPECT_EQ(run_for(2000, c.reads), c.restored_at);
    EXPECT_EQ(writes(), (std::vector<std::string>{"T", "X"}));
    EXPECT_TRUE(fake.clipboard.holds("X"));
  }
  EXPECT_EQ(keys.sent, static_cast<int>(std::size(cases)));
  EXPECT_EQ(fake.clipboard.written_by_a_timer, 0) << "the restore runs as a task";
}

TEST_F(PasteTest, NothingComesBackOverAnotherCopyOrWhenThereWasNoText) {
  struct Case {
    const char* what;
    std::optional<std::string> before;
    std::function<void()> meanwhile;
    std::optional<std::string> after;
  } cases[] = {
      {"the user copies in another application", "X", [&] { fake.clipboard.copy_elsewhere("Y"); },
       "Y"},
      {"the program copies a history text", "X", [&] { (void)fake.clipboard.write_text("H"); },
       "H"},
      {"the clipboard was empty or held an image", std::nullopt, [] {}, "T"},
      {"the clipboard held an empty text", "", [] {}, "T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clipboard.copy_elsewhere(c.before);
    ASSERT_TRUE(paste_text(fake.app, "T"));
    fake.clipboard.read_by(kTarget);
    c.meanwhile();
    run_for(2000);
    EXPECT_EQ(fake.clipboard.text, c.after);
  }
}

TEST_F(PasteTest, FailuresLeaveTheTextForTheUser) {
  test::LogCapture log;
  // Ctrl+V blocked: the text stays for the user to paste by hand.
  fake.clipboard.copy_elsewhere("X");
  keys.blocked = true;
  auto r = paste_text(fake.app, "T");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Ctrl+V could not be sent (SendInput was blocked)");
  fake.clipboard.read_by(kTarget);
  run_for(2000);
  EXPECT_EQ(fake.clipboard.text, "T");

  // The clipboard is not ours after the write: no keys, which would paste someone else's text.
  keys.blocked = false;
  fake.clipboard.fail_write = "another application still owns the clipboard";
  r = paste_text(fake.app, "U");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "clipboard write failed: another application still owns the clipboard");
  EXPECT_EQ(keys.sent, 1) << "no keys after a failed write";

  // The user's text cannot be read (its application does not answer): the paste goes on, and the
  // dictated text stays.
  fake.clipboard.fail_write.reset();
  fake.clipboard.fail_read = "the application that holds the clipboard did not answer";
  ASSERT_TRUE(paste_text(fake.app, "V"));
  EXPECT_EQ(keys.sent, 2);
  fake.clipboard.read_by(kTarget);
  run_for(2000);
  EXPECT_EQ(fake.clipboard.text, "V");
  EXPECT_EQ(log.with_target("vozelle_lib", "[paste] the clipboard's text could not be read").size(),
            1u);
}

// A second paste while the first one's target has not fetched its text yet, such as a paste of
// the last text right after a dictation: the first target gets the first text, the second the
// second, and the user's own text comes back at the end.
TEST_F(PasteTest, APasteRightAfterAnotherWaitsForTheFirstTargetAndKeepsTheUsersText) {
  struct Case {
    const char* what;
    const char* second;
    std::optional<std::int64_t> first_fetch;  // ms after the first Ctrl+V
    std::int64_t second_written_at;
  } cases[] = {
      {"the first target fetches", "second", 40, 140},
      {"the same text again", "first", 40, 140},
      {"the first target never fetches", "second", std::nullopt, 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clipboard.copy_elsewhere("X");
    fake.clipboard.writes.clear();
    ASSERT_TRUE(paste_text(fake.app, "first"));
    const int asked = holds_asked();
    std::expected<void, std::string> second;
    std::thread paster([&] { second = paste_text(fake.app, c.second); });
    // Once the second paste has found the first text still on the clipboard, it waits.
    while (holds_asked() == asked) std::this_thread::yield();
    std::optional<std::int64_t> written_at;
    for (std::int64_t t = 0; t <= 2000 && !written_at; ++t) {
      if (c.first_fetch == t) fake.clipboard.read_by(kTarget);
      if (writes().size() > 1) {
        written_at = t;
      } else {
        EXPECT_TRUE(fake.clipboard.holds("first")) << t;
        // The first restore's task, due now, waits for the second paste to finish and then
        // finds it has taken the restore over.
        fake.runtime.advance(1);
      }
    }
    paster.join();
    ASSERT_TRUE(second);
    EXPECT_EQ(written_at, c.second_written_at);
    EXPECT_EQ(run_for(2000, {{30, kTarget}}), 130);
    EXPECT_EQ(writes(), (std::vector<std::string>{"first", c.second, "X"}));
  }

  // The second paste's text is refused by the clipboard: the user's text still comes back over
  // the first one's.
  fake.clipboard.copy_elsewhere("X");
  fake.clipboard.writes.clear();
  ASSERT_TRUE(paste_text(fake.app, "first"));
  fake.clipboard.fail_write = "the X server left the clipboard with another owner";
  fake.clipboard.fail_once = true;
  const int asked = holds_asked();
  std::expected<void, std::string> refused;
  std::thread paster([&] { refused = paste_text(fake.app, "second"); });
  while (holds_asked() == asked) std::this_thread::yield();
  EXPECT_EQ(run_for(200, {{10, kTarget}}), 110);
  paster.join();
  EXPECT_FALSE(refused);
  EXPECT_EQ(writes(), (std::vector<std::string>{"first", "X"}));

  // The user copied in between: that copy is what the second paste keeps, with no wait.
  fake.clipboard.copy_elsewhere("X");
  fake.clipboard.writes.clear();
  ASSERT_TRUE(paste_text(fake.app, "first"));
  fake.clipboard.copy_elsewhere("Y");
  ASSERT_TRUE(paste_text(fake.app, "second"));
  EXPECT_EQ(run_for(2000, {{10, kTarget}}), 110);
  EXPECT_EQ(writes(), (std::vector<std::string>{"first", "second", "Y"}));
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
