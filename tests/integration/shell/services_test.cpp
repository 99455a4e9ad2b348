// The shell's task pool wired to the Qt main thread, and the clipboard.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "support.h"

namespace vz::test {
namespace {

template <class T>
T wait_for(std::future<T> f) {
  EXPECT_TRUE(
      wait_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return f.get();
}

TEST(QtShellRuntime, ServesTheMainThreadAndRuns64BlockingTasksAtOnce) {
  shell::Runtime& rt = qt_shell().runtime();
  QThread* main_thread = QThread::currentThread();
  EXPECT_TRUE(rt.on_main_thread());

  // From a task: posts keep their order and run on the main thread; run_on_main waits for its work.
  auto from_task = std::async(std::launch::async, [&] {
    std::vector<int> order;
    std::mutex m;
    for (int i = 0; i < 50; ++i)
      rt.post_to_main([&, i] {
        std::lock_guard l(m);
        if (QThread::currentThread() == main_thread) order.push_back(i);
      });
    bool on_main = false;
    rt.run_on_main(
        [&] { on_main = QThread::currentThread() == main_thread && rt.on_main_thread(); });
    std::lock_guard l(m);
    return std::pair{on_main, order};
  });
  auto [on_main, order] = wait_for(std::move(from_task));
  EXPECT_TRUE(on_main);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);

  // Far more blocking tasks than a machine has cores run side by side: each waits until all have
  // started, and a timer still fires while they wait.
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> met{0};
  constexpr int kTasks = 64;
  bool fired = false;
  for (int i = 0; i < kTasks; ++i)
    rt.spawn([&] {
      std::unique_lock l(m);
      if (++started == kTasks)
        rt.after(std::chrono::milliseconds(10), [&] {
          std::lock_guard g(m);
          fired = true;
          cv.notify_all();
        });
      cv.notify_all();
      if (cv.wait_for(l, std::chrono::seconds(20), [&] { return started == kTasks && fired; }))
        ++met;
      cv.notify_all();
    });
  EXPECT_TRUE(wait_until([&] { return met == kTasks; }));
}

TEST(QtClipboard, ReadsAndWritesTextOnly) {
  shell::Clipboard& clip = qt_shell().clipboard();
  auto write = std::async(std::launch::async, [&] { return clip.write_text("olá ✓ ação"); });
  EXPECT_TRUE(wait_for(std::move(write)));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8("olá ✓ ação"));
  auto read = std::async(std::launch::async, [&] { return clip.read_text(); });
  auto text = wait_for(std::move(read));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::optional<std::string>("olá ✓ ação"));

  QImage image(4, 4, QImage::Format_RGB32);
  image.fill(Qt::red);
  QGuiApplication::clipboard()->setImage(image);
  EXPECT_EQ(clip.read_text().value_or("failed"), std::nullopt);
  QGuiApplication::clipboard()->clear();
  EXPECT_EQ(clip.read_text().value_or("failed"), std::nullopt);
}

// Another X client, as a user's application would be, on a connection of its own.
class OtherClient {
 public:
  OtherClient() : conn_(xcb_connect(nullptr, nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window = xcb_generate_id(conn_);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 50, 50, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK,
                      &events);
    clipboard = atom("CLIPBOARD");
  }
  ~OtherClient() { xcb_disconnect(conn_); }

  std::uint64_t client() const { return window & ~xcb_get_setup(conn_)->resource_id_mask; }
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
  }
  void focus() {
    xcb_map_window(conn_, window);
    xcb_flush(conn_);
    ASSERT_TRUE(next_event(XCB_MAP_NOTIFY));
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    sync();
  }
  void take_clipboard() {
    xcb_set_selection_owner(conn_, window, clipboard, XCB_CURRENT_TIME);
    sync();
  }
  // Asks the clipboard's owner for `target` and waits, serving the Qt loop, for the answer.
  bool fetch(const char* target) {
    xcb_convert_selection(conn_, window, clipboard, atom(target), atom("VZ_TEST"),
                          XCB_CURRENT_TIME);
    xcb_flush(conn_);
    return next_event(XCB_SELECTION_NOTIFY);
  }
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  xcb_window_t window = XCB_NONE;
  xcb_atom_t clipboard = XCB_NONE;

 private:
  bool next_event(std::uint8_t kind) {
    return wait_until([&] {
      bool seen = false;
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
        seen = seen || (e->response_type & 0x7f) == kind;
        std::free(e);
      }
      return seen;
    });
  }
  xcb_connection_t* conn_;
};

// The user's copy in another application: xclip holding a text until someone else copies.
class Xclip {
 public:
  explicit Xclip(const std::string& text) {
    proc_.start("xclip", {"-quiet", "-selection", "clipboard", "-i", "-t", "UTF8_STRING"});
    EXPECT_TRUE(proc_.waitForStarted());
    proc_.write(text.data(), static_cast<qint64>(text.size()));
    proc_.closeWriteChannel();
  }
  ~Xclip() {
    ::kill(static_cast<pid_t>(proc_.processId()), SIGCONT);
    proc_.kill();
    proc_.waitForFinished();
  }
  qint64 pid() const { return proc_.processId(); }

 private:
  QProcess proc_;
};

// What a task reads; "(failed)" when the read fails, "(no text)" when there is none.
std::string read_from_task() {
  auto r =
      wait_for(std::async(std::launch::async, [] { return qt_shell().clipboard().read_text(); }));
  return !r ? "(failed)" : r->value_or("(no text)");
}

TEST(QtClipboard, ReadsAnotherApplicationsTextWithoutWaitingOnIt) {
  std::string big;
  for (int i = 0; big.size() < 3'000'000; ++i) big += "linha " + std::to_string(i) + " ação\n";
  // The large text comes in pieces (an incremental transfer).
  for (const std::string& text : {std::string("copiado: olá ✓ ação"), big}) {
    Xclip copy(text);
    ASSERT_TRUE(wait_until([&] { return read_from_task() == text; })) << text.size();
  }
  {
    // An application that stops answering: the read gives up well before the seconds an
    // unanswered request costs Qt, and the main thread serves the loop meanwhile.
    Xclip copy("antes");
    ASSERT_TRUE(wait_until([&] { return read_from_task() == "antes"; }));
    ::kill(static_cast<pid_t>(copy.pid()), SIGSTOP);
    std::atomic<bool> served{false};
    const auto t0 = std::chrono::steady_clock::now();
    auto read = std::async(std::launch::async, [&] {
      auto r = qt_shell().clipboard().read_text();
      qt_shell().runtime().run_on_main([&] { served = true; });
      return r;
    });
    const auto r = wait_for(std::move(read));
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(served);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  }
}

TEST(QtClipboard, AWriteTheServerRefusesIsAnError) {
  shell::Clipboard& clip = qt_shell().clipboard();
  ASSERT_TRUE(clip.write_text("primeiro"));
  OtherClient other;
  // Another application takes the clipboard after Qt last heard from the server, and Qt has not
  // been told yet: its own claim, stamped with its older time, is refused by the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  other.take_clipboard();
  auto refused = clip.write_text("segundo");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the X server left the clipboard with another owner");
  EXPECT_FALSE(clip.holds("segundo"));
  EXPECT_EQ(clip.replace_text("segundo", "terceiro"), false);
  // Once Qt has caught up, the clipboard is ours again.
  ASSERT_TRUE(wait_until([&] { return clip.write_text("quarto").has_value(); }));
  EXPECT_TRUE(clip.holds("quarto"));
}

TEST(QtClipboard, TellsWhoFetchesTheTextAndWhereTheFocusIs) {
  shell::Clipboard& clip = qt_shell().clipboard();
  OtherClient target, manager;
  target.focus();
  EXPECT_EQ(wait_for(std::async(std::launch::async, [&] { return clip.focused_reader(); })),
            std::optional<std::uint64_t>(target.client()));

  ASSERT_TRUE(clip.write_text("ditado"));
  std::mutex m;
  std::vector<std::uint64_t> readers;
  auto watch = clip.watch_reads([&](std::uint64_t reader) {
    std::lock_guard l(m);
    readers.push_back(reader);
  });
  // Asking for the formats or the time stamp is no fetch.
  ASSERT_TRUE(target.fetch("TARGETS"));
  ASSERT_TRUE(target.fetch("TIMESTAMP"));
  ASSERT_TRUE(target.fetch("UTF8_STRING"));
  ASSERT_TRUE(manager.fetch("text/plain;charset=utf-8"));
  {
    std::lock_guard l(m);
    EXPECT_EQ(readers, (std::vector<std::uint64_t>{target.client(), manager.client()}));
  }
  watch.reset();
  ASSERT_TRUE(target.fetch("UTF8_STRING"));
  std::lock_guard l(m);
  EXPECT_EQ(readers.size(), 2u) << "no calls once the handle is dropped";
}

}  // namespace
}  // namespace vz::test
