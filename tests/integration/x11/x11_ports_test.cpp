// The X11 global shortcuts and key injection against a real X server, driven by xdotool (XTest).
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/linux/x11_keys.h"
#include "platform/linux/x11_shortcuts.h"
#include "x_server.h"

namespace vz::platform {
namespace {

using namespace std::chrono_literals;
using test::XClient;
using M = Shortcut::Mod;
using Seen = std::pair<std::string, KeyState>;
constexpr auto P = KeyState::Pressed;
constexpr auto R = KeyState::Released;

// ASSERT_EQ inside a void helper returns only from this helper, so a failed xdotool call marks the
// test as failed but the caller keeps running. The streamed args name the command that failed.
void xdotool(const std::string& args) {
  ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args;
}

// Plays the main thread: posted closures run only when the test thread pumps.
class MainQueue {
 public:
  // May be called from any thread. notify_all wakes whichever of pump_until or wait_pending is
  // waiting, and each one re-checks its own predicate.
  void post(std::function<void()> fn) {
    std::lock_guard l(m_);
    q_.push_back(std::move(fn));
    cv_.notify_all();
  }
  // Runs posted closures until `done` holds; false when it never did.
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
    // The deadline is fixed once, so `limit` bounds the whole pump and not each single wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::function<void()> fn;
      {
        std::unique_lock l(m_);
        // On timeout the result is done() itself, so a condition met by the last closure still
        // counts as success.
        if (!cv_.wait_until(l, deadline, [&] { return !q_.empty(); })) return done();
        fn = std::move(q_.front());
        q_.pop_front();
      }
      // The closure runs outside the lock, so it can post further closures without deadlocking on
      // m_.
      fn();
    }
    return true;
  }
  // Waits, without running anything, until `n` closures are queued.
  bool wait_pending(std::size_t n, std::chrono::seconds limit = 10s) {
    std::unique_lock l(m_);
    // Counts queued closures that have not yet run; nothing is taken off the queue here.
    return cv_.wait_for(l, limit, [&] { return q_.size() >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
};

class X11Shortcuts : public testing::Test {
 protected:
  // The shortcuts object gets a dispatcher that only queues work on `main`. Handlers therefore run
  // only while the test thread pumps, which is what recorder's thread check relies on.
  void SetUp() override {
    display = test::test_display();
    shortcuts = std::make_unique<X11GlobalShortcuts>(
        [this](std::function<void()> fn) { main.post(std::move(fn)); }, display);
    // Every test registers the F12 marker so that settle() works. A failure here aborts the test
    // before its body runs.
    auto marker = shortcuts->register_shortcut(kMarker, recorder("marker"));
    ASSERT_TRUE(marker) << marker.error();
  }

  // Marker events go to marker_seen, so `seen` holds only the events of the shortcut under test.
  std::function<void(KeyState)> recorder(std::string name) {
    return [this, name](KeyState s) {
      EXPECT_EQ(std::this_thread::get_id(), main_thread) << "handler off the main thread";
      (name == "marker" ? marker_seen : seen).emplace_back(name, s);
    };
  }

  // Every event the server got before the marker key has been delivered once the marker's
  // release arrives: the grabs of one connection report in order.
  void settle() {
    // Cleared so that only this marker's own press and release are counted.
    marker_seen.clear();
    xdotool("key F12");
    // Two entries mean both the press and the release of F12 have been delivered through the
    // queue.
    ASSERT_TRUE(main.pump_until([&] { return marker_seen.size() == 2; })) << "marker lost";
  }

  bool wait_seen(std::size_t n) {
    return main.pump_until([&] { return seen.size() >= n; });
  }

  const Shortcut kMarker{0, "F12"};
  const Shortcut kDictation{M::Control | M::Shift, "Space"};
  std::string display;
  // Captured when the fixture is constructed on the test thread, which is the thread that later
  // pumps `main`.
  std::thread::id main_thread = std::this_thread::get_id();
  MainQueue main;
  std::unique_ptr<X11GlobalShortcuts> shortcuts;
  std::vector<Seen> seen, marker_seen;
};

// One combination written twice: as the Shortcut to register and in xdotool's key syntax that
// produces it.
struct KeyCase {
  Shortcut shortcut;
  std::string xdotool_keys;
};
// Lets gtest name each parameter by its xdotool keys in failure output.
void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.xdotool_keys;
}

class X11ShortcutKeys : public X11Shortcuts, public testing::WithParamInterface<KeyCase> {};

TEST_P(X11ShortcutKeys, PressThenReleaseReachTheHandlerOnTheMainThread) {
  const auto& c = GetParam();
  ASSERT_TRUE(shortcuts->register_shortcut(c.shortcut, recorder("s")));
  EXPECT_TRUE(shortcuts->is_registered(c.shortcut));

  // keydown alone must yield exactly one Pressed, with no Released yet.
  xdotool("keydown " + c.xdotool_keys);
  ASSERT_TRUE(wait_seen(1));
  EXPECT_EQ(seen, (std::vector<Seen>{{"s", P}}));
  xdotool("keyup " + c.xdotool_keys);
  ASSERT_TRUE(wait_seen(2));
  EXPECT_EQ(seen, (std::vector<Seen>{{"s", P}, {"s", R}}));

  // "key" sends press and release back to back. settle() after the wait shows that no extra event,
  // such as a duplicate, follows the expected four.
  xdotool("key " + c.xdotool_keys);
  ASSERT_TRUE(wait_seen(4));
  settle();
  EXPECT_EQ(seen, (std::vector<Seen>{{"s", P}, {"s", R}, {"s", P}, {"s", R}}));
}

INSTANTIATE_TEST_SUITE_P(
    Combinations, X11ShortcutKeys,
    testing::Values(KeyCase{{M::Control | M::Shift, "Space"}, "ctrl+shift+space"},
                    KeyCase{{M::Control | M::Alt, "KeyV"}, "ctrl+alt+v"},
                    KeyCase{{M::Super, "ArrowUp"}, "super+Up"},
                    KeyCase{{M::Alt | M::Shift, "F5"}, "alt+shift+F5"},
                    KeyCase{{M::Control, "Digit1"}, "ctrl+1"}, KeyCase{{0, "Escape"}, "Escape"}));

// Each sequence differs from Ctrl+Shift+Space in its modifiers or its key. After settle() any
// wrongly matched event would already be in `seen`.
TEST_F(X11Shortcuts, OtherModifierSetsOfTheKeyDoNotTrigger) {
  ASSERT_TRUE(shortcuts->register_shortcut(kDictation, recorder("s")));
  for (const char* keys : {"space", "ctrl+space", "shift+space", "ctrl+shift+alt+space",
                           "super+ctrl+shift+space", "ctrl+shift+b"})
    xdotool(std::string("key ") + keys);
  settle();
  EXPECT_TRUE(seen.empty());
}

TEST_F(X11Shortcuts, HeldKeyGivesOnePressAndOneRelease) {
  ASSERT_TRUE(shortcuts->register_shortcut(kDictation, recorder("s")));
  xdotool("keydown ctrl+shift+space");
  // Long past the server's auto-repeat delay, so repeats would have come.
  std::this_thread::sleep_for(1500ms);
  xdotool("keyup ctrl+shift+space");
  ASSERT_TRUE(wait_seen(2));
  settle();
  EXPECT_EQ(seen, (std::vector<Seen>{{"s", P}, {"s", R}}));
}

TEST_F(X11Shortcuts, ReleaseIsDeliveredWhenModifiersAreLetGoFirst) {
  ASSERT_TRUE(shortcuts->register_shortcut(kDictation, recorder("s")));
  xdotool("keydown ctrl+shift+space");
  ASSERT_TRUE(wait_seen(1));
  // Modifiers go up before Space, so the Space release carries a state without Ctrl+Shift and must
  // still count as this shortcut's release.
  xdotool("keyup ctrl+shift");
  xdotool("keyup space");
  ASSERT_TRUE(wait_seen(2));
  EXPECT_EQ(seen, (std::vector<Seen>{{"s", P}, {"s", R}}));
}

// Turns the named locks on and, at the end, off again, so the shared server is left as found.
class LocksOn {
 public:
  // Each lock key press flips that lock. Pressing the keys once here and once in the destructor
  // restores their earlier state.
  explicit LocksOn(std::vector<std::string> keys) : keys_(std::move(keys)) { toggle(); }
  ~LocksOn() { toggle(); }

 private:
  void toggle() {
    for (auto& k : keys_) xdotool("key " + k);
  }
  std::vector<std::string> keys_;
};

class X11ShortcutLocks : public X11Shortcuts,
                         public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(X11ShortcutLocks, ShortcutWorksWithLocksOn) {
  ASSERT_TRUE(shortcuts->register_shortcut(kDictation, recorder("s")));
  XClient probe(display);
  const auto map = probe.mapping();
  // Checked before LocksOn, so a lock already on is reported rather than switched off by the
  // toggle.
  ASSERT_EQ(probe.modifier_state() & (XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2), 0) << "a lock is on";
  LocksOn locks(GetParam());
  std::uint16_t want = 0;
  // Caps_Lock maps to the Lock bit and anything else to Mod2. For {"Num_Lock", "Caps_Lock"}, want
  // is LOCK | MASK_2.
  for (auto& k : GetParam()) want |= k == "Caps_Lock" ? XCB_MOD_MASK_LOCK : XCB_MOD_MASK_2;
  // Num_Lock needs a keycode, or xdotool cannot toggle it.
  ASSERT_NE(map.code_of(XK_Num_Lock), 0);
  ASSERT_EQ(probe.modifier_state() & (XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2), want)
      << "the locks did not come on";

  xdotool("key ctrl+shift+space");
  ASSERT_TRUE(wait_seen(2));
  EXPECT_EQ(seen, (std::vector<Seen>{{"s", P}, {"s", R}}));
}

INSTANTIATE_TEST_SUITE_P(Locks, X11ShortcutLocks,
                         testing::Values(std::vector<std::string>{"Num_Lock"},
                                         std::vector<std::string>{"Caps_Lock"},
                                         std::vector<std::string>{"Num_Lock", "Caps_Lock"}));

// The combination, in whichever lock variant the other client grabbed, is refused with a text
// naming it, and none of its variants stays grabbed by us.
class X11ShortcutTaken : public X11Shortcuts, public testing::WithParamInterface<std::uint16_t> {};

TEST_P(X11ShortcutTaken, GrabHeldByAnotherClientIsARegistrationError) {
  XClient other(display);
  const xcb_keycode_t k = other.mapping().code_of(XK_k);
  ASSERT_NE(k, 0);
  const std::uint16_t ctrl_alt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
  // The other client holds Ctrl+Alt+K together with the lock bits of this parameter; 0 means its
  // grab succeeded.
  ASSERT_EQ(other.grab_key(ctrl_alt | GetParam(), k), 0);

  const Shortcut taken{M::Control | M::Alt, "KeyK"};
  auto r = shortcuts->register_shortcut(taken, recorder("s"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Ctrl+Alt+K is already taken by another application");
  EXPECT_FALSE(shortcuts->is_registered(taken));
  // A grab of the key with any modifiers conflicts with every grab of another client on it.
  EXPECT_EQ(other.grab_key(XCB_MOD_MASK_ANY, k), 0) << "a variant stayed grabbed";
}

// Covers no lock, Caps Lock, the Mod2 bit, and both together.
INSTANTIATE_TEST_SUITE_P(Variants, X11ShortcutTaken,
                         testing::Values(std::uint16_t{0}, std::uint16_t{XCB_MOD_MASK_LOCK},
                                         std::uint16_t{XCB_MOD_MASK_2},
                                         std::uint16_t{XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK}));

TEST_F(X11Shortcuts, SameCombinationTwiceIsRefusedAndTheFirstStays) {
  ASSERT_TRUE(shortcuts->register_shortcut(kDictation, recorder("first")));
  auto again = shortcuts->register_shortcut(kDictation, recorder("second"));
  // A duplicate registration fails. The later check shows that the first handler still receives
  // the events.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Ctrl+Shift+Space is already registered");

  xdotool("key ctrl+shift+space");
  ASSERT_TRUE(wait_seen(2));
  settle();
  EXPECT_EQ(seen, (std::vector<Seen>{{"first", P}, {"first", R}}));
}

TEST_F(X11Shortcuts, UnregisterStopsDeliveryAndReleasesEveryVariant) {
  XClient other(display);
  const xcb_keycode_t space = other.mapping().code_of(XK_space);
  ASSERT_TRUE(shortcuts->register_shortcut(kDictation, recorder("s")));
  // XCB_ACCESS means the AnyModifier grab collided with a grab held by the shortcuts object.
  EXPECT_EQ(other.grab_key(XCB_MOD_MASK_ANY, space), XCB_ACCESS) << "not grabbed at all";

  ASSERT_TRUE(shortcuts->unregister_shortcut(kDictation));
  EXPECT_FALSE(shortcuts->is_registered(kDictation));
  xdotool("key ctrl+shift+space");
  settle();
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(other.grab_key(XCB_MOD_MASK_ANY, space), 0) << "a variant stayed grabbed";
  // Drops the probe's own grab so that the re-registration below can take the key.
  other.ungrab_key(XCB_MOD_MASK_ANY, space);

  // Unregistering a shortcut that is no longer registered reports failure.
  EXPECT_FALSE(shortcuts->unregister_shortcut(kDictation));
  ASSERT_TRUE(shortcuts->register_shortcut(kDictation, recorder("again")));
  xdotool("key ctrl+shift+space");
  ASSERT_TRUE(wait_seen(2));
  EXPECT_EQ(seen, (std::vector<Seen>{{"again", P}, {"again", R}}));
}

TEST_F(X11Shortcuts, EventsStillQueuedForTheMainThreadAreDroppedByUnregister) {
  ASSERT_TRUE(shortcuts->register_shortcut(kDictation, recorder("s")));
  xdotool("key ctrl+shift+space");
  // Press and release closures are queued but not run. Unregistering now must make them deliver
  // nothing when settle() pumps them.
  ASSERT_TRUE(main.wait_pending(2));
  ASSERT_TRUE(shortcuts->unregister_shortcut(kDictation));
  settle();
  EXPECT_TRUE(seen.empty());
}

TEST(X11NoDisplay, EveryCallFailsCleanly) {
  // The callback fails the test if it is ever called, since nothing should be posted. The error
  // must quote the display name.
  const std::string nowhere = ":4093";
  X11GlobalShortcuts shortcuts([](std::function<void()>) { FAIL() << "nothing to post"; }, nowhere);
  const Shortcut s{M::Control, "KeyK"};
  auto r = shortcuts.register_shortcut(s, [](KeyState) {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("':4093'"), std::string::npos) << r.error();
  EXPECT_FALSE(shortcuts.unregister_shortcut(s));
  EXPECT_FALSE(shortcuts.is_registered(s));

  X11KeyInjector keys(nowhere);
  auto sent = keys.send_ctrl_v();
  ASSERT_FALSE(sent);
  // The same text the server without XTEST produces below.
  EXPECT_EQ(sent.error(), "Ctrl+V could not be sent (SendInput was blocked)");
}

// `state` keeps only the low byte of the event's modifier state so it can be compared with
// XCB_MOD_MASK constants.
struct KeyEvent {
  std::uint8_t type;
  xcb_keysym_t sym;
  std::uint16_t state;
  bool operator==(const KeyEvent&) const = default;
};
void PrintTo(const KeyEvent& e, std::ostream* os) {
  *os << (e.type == XCB_KEY_PRESS ? "press " : "release ") << std::hex << e.sym << " state "
      << e.state;
}

TEST(X11KeyInjection, CtrlVReachesTheFocusedWindowInOrder) {
  const std::string display = test::test_display();
  XClient sink(display);
  const auto map = sink.mapping();
  const xcb_window_t w = sink.create_key_window();
  // --sync makes xdotool wait until the window has focus, so the injected keys reach it.
  xdotool("windowfocus --sync " + std::to_string(w));

  X11KeyInjector keys(display);
  ASSERT_TRUE(keys.send_ctrl_v());

  std::vector<KeyEvent> got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  pollfd fd{xcb_get_file_descriptor(sink.conn()), POLLIN, 0};
  while (got.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(sink.conn())) {
      // Masking with 0x7F clears the high bit that marks events delivered by SendEvent, leaving
      // the event type.
      const std::uint8_t type = ev->response_type & 0x7F;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
        EXPECT_EQ(k->event, w);
        // base_sym takes the first keysym of the keycode's row, so v reads as XK_v whatever the
        // modifiers.
        got.push_back({type, map.base_sym(k->detail), static_cast<std::uint16_t>(k->state & 0xFF)});
      }
      std::free(ev);
    }
    // Waits up to 100 ms for more data instead of spinning until the deadline.
    poll(&fd, 1, 100);
  }
  const std::uint16_t ctrl = XCB_MOD_MASK_CONTROL;
  // The state holds the modifiers in effect before each event. So the Ctrl press shows 0, while
  // both releases still show Ctrl.
  EXPECT_EQ(got, (std::vector<KeyEvent>{{XCB_KEY_PRESS, XK_Control_L, 0},
                                        {XCB_KEY_PRESS, XK_v, ctrl},
                                        {XCB_KEY_RELEASE, XK_v, ctrl},
                                        {XCB_KEY_RELEASE, XK_Control_L, ctrl}}));
}

TEST(X11KeyInjection, ServerWithoutXTestGivesTheBlockedError) {
  // A private Xvfb started with XTEST disabled, so injection has no way to send keys.
  test::Xvfb bare({"-extension", "XTEST"});
  X11KeyInjector keys(bare.display());
  auto sent = keys.send_ctrl_v();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Ctrl+V could not be sent (SendInput was blocked)");
}

}  // namespace
}  // namespace vz::platform
