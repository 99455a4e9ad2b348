#pragma once
// Fakes of the shell services for unit tests.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "shell/channel.h"
#include "shell/runtime.h"
#include "shell/services.h"

namespace vz::test {

// A clock the test moves by hand.
class FakeClock : public shell::Clock {
 public:
  std::chrono::nanoseconds monotonic() const override { return mono; }
  std::int64_t wall_ms() const override { return wall; }
  // Counts finer than a millisecond, as the system clock does.
  std::chrono::nanoseconds mono = std::chrono::seconds(1000);
  std::int64_t wall = 1'700'000'000'000;
};

// Runs nothing by itself: spawned tasks, timers and main-thread posts queue until the test runs
// them, so every interleaving is under the test's control.
class ManualRuntime : public shell::Runtime {
 public:
  void spawn(std::function<void()> fn) override {
    std::lock_guard l(m);
    tasks.push_back(std::move(fn));
  }
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    std::lock_guard l(m);
    timers.push_back({now + delay.count(), seq++, std::move(fn)});
  }
  void post_to_main(std::function<void()> fn) override {
    std::lock_guard l(m);
    main.push_back(std::move(fn));
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }

  // Runs queued tasks and main-thread posts (and what they queue) until none is left.
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard l(m);
        if (!main.empty()) {
          fn = std::move(main.front());
          main.pop_front();
        } else if (!tasks.empty()) {
          fn = std::move(tasks.front());
          tasks.pop_front();
        } else {
          return;
        }
      }
      fn();
    }
  }
  // Moves the timer clock forward, firing due timers in order, draining after each.
  void advance(std::int64_t ms) {
    const std::int64_t until = now + ms;
    drain();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard l(m);
        auto it = std::min_element(timers.begin(), timers.end(), [](auto& a, auto& b) {
          return a.due != b.due ? a.due < b.due : a.seq < b.seq;
        });
        if (it == timers.end() || it->due > until) break;
        now = it->due;
        fn = std::move(it->fn);
        timers.erase(it);
      }
      firing_timer = true;
      fn();
      firing_timer = false;
      drain();
    }
    now = until;
  }
  std::size_t pending_timers() {
    std::lock_guard l(m);
    return timers.size();
  }

  struct Timer {
    std::int64_t due;
    std::uint64_t seq;
    std::function<void()> fn;
  };
  std::mutex m;
  std::deque<std::function<void()>> tasks, main;
  std::vector<Timer> timers;
  std::int64_t now = 0;
  std::uint64_t seq = 0;
  // While a timer's body runs, which must not block (the real timer thread serves every timer).
  static inline thread_local bool firing_timer = false;
};

// Records every emitted event.
class RecordingEvents : public shell::Events {
 public:
  struct Sent {
    std::string label;  // empty: every window
    std::string event;
    Json payload;
  };
  void emit_all(std::string_view event, const Json& payload) override {
    std::lock_guard l(m);
    sent.push_back({"", std::string(event), payload});
  }
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    std::lock_guard l(m);
    sent.push_back({std::string(label), std::string(event), payload});
  }
  std::vector<Sent> named(std::string_view event) {
    std::lock_guard l(m);
    std::vector<Sent> out;
    for (auto& s : sent)
      if (s.event == event) out.push_back(s);
    return out;
  }
  std::mutex m;
  std::vector<Sent> sent;
};

// The clipboard as a paste meets it: a text that is this program's (`ours`, after a write) or
// another application's, a focused application, and data requests that the test makes in the
// name of applications.
class FakeClipboard : public shell::Clipboard {
 public:
  std::expected<std::optional<std::string>, std::string> read_text() override {
    std::lock_guard l(m);
    if (fail_read) return std::unexpected(*fail_read);
    return text;
  }
  std::expected<void, std::string> write_text(const std::string& t) override {
    std::lock_guard l(m);
    return write(t);
  }
  bool holds(const std::string& t) override {
    std::lock_guard l(m);
    ++holds_asked;
    return ours && text == t;
  }
  std::expected<bool, std::string> replace_text(const std::string& expected,
                                                const std::string& t) override {
    std::lock_guard l(m);
    if (!ours || text != expected) return false;
    if (auto w = write(t); !w) return std::unexpected(w.error());
    return true;
  }
  std::optional<std::uint64_t> focused_reader() override {
    std::lock_guard l(m);
    return focus;
  }
  std::shared_ptr<void> watch_reads(std::function<void(std::uint64_t)> on_read) override {
    auto watch = std::make_shared<std::function<void(std::uint64_t)>>(std::move(on_read));
    std::lock_guard l(m);
    watches.push_back(watch);
    return watch;
  }

  // `reader` asks for the data, as a paste's target does once it gets to the keys.
  void read_by(std::uint64_t reader) {
    std::vector<std::shared_ptr<std::function<void(std::uint64_t)>>> live;
    {
      std::lock_guard l(m);
      if (!ours) return;
      for (auto& w : watches)
        if (auto fn = w.lock()) live.push_back(std::move(fn));
    }
    for (auto& fn : live) (*fn)(reader);
  }
  // The user copies `t` in another application (none: something that is not text).
  void copy_elsewhere(std::optional<std::string> t) {
    std::lock_guard l(m);
    text = std::move(t);
    ours = false;
  }

  std::mutex m;
  std::optional<std::string> text;
  bool ours = false;
  std::vector<std::string> writes;
  std::optional<std::string> fail_read, fail_write;
  bool fail_once = false;  // only the next write fails
  std::optional<std::uint64_t> focus = 7;
  int holds_asked = 0;
  int written_by_a_timer = 0;  // a write blocks on the main thread, which a timer must not
  std::vector<std::weak_ptr<std::function<void(std::uint64_t)>>> watches;

 private:
  std::expected<void, std::string> write(const std::string& t) {
    if (ManualRuntime::firing_timer) ++written_by_a_timer;
    if (fail_write) {
      auto error = *fail_write;
      if (fail_once) fail_write.reset();
      return std::unexpected(error);
    }
    text = t;
    ours = true;
    writes.push_back(t);
    return {};
  }
};

// A reply that keeps what it was given.
class CapturedReply : public shell::Reply {
 public:
  void ok(const Json& v) override {
    std::lock_guard l(m);
    if (done) return;
    done = true;
    value = v;
    cv.notify_all();
  }
  void error(const std::string& t) override {
    std::lock_guard l(m);
    if (done) return;
    done = true;
    err = t;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock l(m);
    return cv.wait_for(l, timeout, [&] { return done; });
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<Json> value;
  std::optional<std::string> err;
};

// Windows that record each operation as a line such as "show main" or "position overlay 10 20".
class FakeWindows : public shell::Windows {
 public:
  bool exists(std::string_view label) override { return labels.count(std::string(label)) > 0; }
  void show(std::string_view l) override { op("show", l); }
  void show_without_focus(std::string_view l) override {
    op("show_without_focus", l);
    if (on_show_without_focus) on_show_without_focus();
  }
  void hide(std::string_view l) override { op("hide", l); }
  void focus(std::string_view l) override { op("focus", l); }
  void center(std::string_view l) override { op("center", l); }
  void set_decorations(std::string_view l, bool on) override {
    op("decorations", l, on ? " on" : " off");
  }
  void set_inner_size(std::string_view l, int w, int h) override {
    op("size", l, " " + std::to_string(w) + "x" + std::to_string(h));
  }
  void set_outer_position(std::string_view l, std::int32_t x, std::int32_t y) override {
    op("position", l, " " + std::to_string(x) + " " + std::to_string(y));
  }
  std::optional<shell::PhysicalSize> outer_size(std::string_view) override { return outer; }
  void set_ignore_mouse(std::string_view l, bool ignore) override {
    op("ignore_mouse", l, ignore ? " on" : " off");
  }
  bool is_visible(std::string_view) override { return false; }
  std::optional<std::vector<shell::Monitor>> monitors() override { return monitor_list; }
  std::optional<shell::Monitor> current_monitor(std::string_view) override { return current; }
  std::optional<shell::Monitor> primary_monitor() override { return primary; }
  std::optional<shell::PhysicalPoint> pointer_position() override { return pointer; }
  std::optional<std::string> theme(std::string_view) override { return theme_answer; }

  void op(std::string_view what, std::string_view label, std::string extra = "") {
    std::lock_guard l(m);
    ops.push_back(std::string(what) + " " + std::string(label) + extra);
  }
  std::vector<std::string> taken() {
    std::lock_guard l(m);
    auto out = ops;
    ops.clear();
    return out;
  }

  std::mutex m;
  std::set<std::string> labels{"main", "overlay"};
  std::vector<std::string> ops;
  std::optional<shell::PhysicalSize> outer = shell::PhysicalSize{440, 48};
  std::optional<std::vector<shell::Monitor>> monitor_list =
      std::vector<shell::Monitor>{{0, 0, 1920, 1080, 1.0}};
  std::optional<shell::Monitor> current, primary = shell::Monitor{0, 0, 1920, 1080, 1.0};
  std::optional<shell::PhysicalPoint> pointer = shell::PhysicalPoint{100, 100};
  std::function<void()> on_show_without_focus;  // runs inside the operation, e.g. to race it
  std::optional<std::string> theme_answer = "light";
};

// Stores kept in memory; `saved` holds what each file would contain after its last save.
class MemoryStores : public shell::StoreService {
 public:
  class MemoryStore : public shell::Store {
   public:
    MemoryStore(MemoryStores& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    std::optional<Json> get(const std::string& key) const override {
      std::lock_guard l(m_);
      auto it = data_.find(key);
      if (it == data_.end()) return std::nullopt;
      return *it;
    }
    bool has(const std::string& key) const override {
      std::lock_guard l(m_);
      return data_.contains(key);
    }
    void set(const std::string& key, Json value) override {
      std::lock_guard l(m_);
      data_[key] = std::move(value);
    }
    bool erase(const std::string& key) override {
      std::lock_guard l(m_);
      return data_.erase(key) > 0;
    }
    std::expected<void, std::string> save() override {
      std::lock_guard l(m_);
      if (owner_.fail_save) return std::unexpected(*owner_.fail_save);
      std::lock_guard o(owner_.m);
      owner_.saved[name_] = data_;
      ++owner_.saves;
      return {};
    }
    mutable std::mutex m_;
    Json data_ = Json::object();

   private:
    MemoryStores& owner_;
    std::string name_;
  };

  std::expected<std::shared_ptr<shell::Store>, std::string> open(const std::string& name) override {
    std::lock_guard l(m);
    if (fail_open) return std::unexpected(*fail_open);
    auto& slot = stores[name];
    if (!slot) {
      slot = std::make_shared<MemoryStore>(*this, name);
      if (auto it = files.find(name); it != files.end() && it->second.is_object())
        slot->data_ = it->second;
    }
    return slot;
  }

  std::mutex m;
  std::map<std::string, Json> files;  // what the files held before the first open
  std::map<std::string, std::shared_ptr<MemoryStore>> stores;
  std::map<std::string, Json> saved;
  int saves = 0;
  std::optional<std::string> fail_open, fail_save;
};

// An App wired to fakes, with its own AppState.
struct FakeApp {
  FakeApp() {
    app.runtime = &runtime;
    app.clock = &clock;
    app.events = &events;
    app.windows = &windows;
    app.clipboard = &clipboard;
    app.stores = &stores;
    app.state = &state;
  }
  ManualRuntime runtime;
  FakeClock clock;
  RecordingEvents events;
  FakeWindows windows;
  FakeClipboard clipboard;
  MemoryStores stores;
  AppState state;
  App app;
};

}  // namespace vz::test
