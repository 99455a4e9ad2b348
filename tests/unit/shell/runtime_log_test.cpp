/*
 * Tests two shell services against a real thread and a real folder: the task pool's timers and its
 * hand-off to the main thread, and the logger's file and stdout output. MainLoop gives the pool
 * one thread that runs posted functions in order. The pool receives it as two callbacks, one that
 * posts work and one that asks whether the caller is that thread. The log test starts the logger
 * on a fresh folder under the temporary directory and writes four records. It then flushes and
 * resets the logger before reading the file back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "shell/log.h"
#include "shell/runtime.h"

namespace vz {
namespace {

// A stand-in main thread: a queue drained by one thread.
class MainLoop {
 public:
  // The thread starts in the initialiser list after the mutex, condition variable and queue,
  // because thread_ is declared last; they therefore exist before loop() first locks them.
  MainLoop() : thread_([this] { loop(); }) {}
  ~MainLoop() {
    // An empty function is the stop signal: loop() returns when it pops one, so work posted
    // earlier still runs first and join() can then return.
    post({});
    thread_.join();
  }
  void post(std::function<void()> fn) {
    std::lock_guard l(m_);
    q_.push_back(std::move(fn));
    cv_.notify_one();
  }
  // Compares against the loop thread's id, so it is true only inside functions that loop() is
  // running.
  bool is_main() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void loop() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock l(m_);
        // The predicate absorbs spurious wake-ups. The function is moved out under the lock but
        // called after the lock is released, so a running task can post more work without
        // deadlocking on m_.
        cv_.wait(l, [&] { return !q_.empty(); });
        fn = std::move(q_.front());
        q_.pop_front();
      }
      if (!fn) return;
      fn();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  std::thread thread_;
};

TEST(TaskPool, TimersFireInDueOrderAndMainCallsWait) {
  MainLoop main;
  shell::TaskPool pool(
      4, [&](auto fn) { main.post(std::move(fn)); }, [&] { return main.is_main(); });
  std::mutex m;
  std::vector<int> order;
  std::promise<void> all;
  auto note = [&](int v) {
    std::lock_guard l(m);
    order.push_back(v);
    // The promise is fulfilled on the third note, so the wait below ends only once all three
    // timers have run.
    if (order.size() == 3) all.set_value();
  };
  // Timers are registered out of due order (120, 10, 60 ms). The expected order 1, 2, 3 shows that
  // the pool fires them by due time, not by registration.
  pool.after(std::chrono::milliseconds(120), [&] { note(3); });
  pool.after(std::chrono::milliseconds(10), [&] { note(1); });
  pool.after(std::chrono::milliseconds(60), [&] { note(2); });
  // The ten-second cap turns a hang into a failure.
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  bool ran_on_main = false;
  std::promise<void> checked;
  pool.spawn([&] {
    EXPECT_FALSE(pool.on_main_thread());
    // Called from a pool thread. ran_on_main is read only after checked is set, so the test
    // expects run_on_main to return only after the main loop has run the function.
    pool.run_on_main([&] { ran_on_main = pool.on_main_thread(); });
    checked.set_value();
  });
  ASSERT_EQ(checked.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(ran_on_main);
}

TEST(Log, OneLinePerRecordWithTargetAndLevel) {
  // The process id keeps parallel test processes apart; remove_all clears anything left by an
  // earlier run.
  const auto dir =
      std::filesystem::temp_directory_path() / ("vz-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // A folder and an older file left readable by others become owner-only; so is the new file.
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "vozelle.1.log") << "older\n";
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  std::filesystem::permissions(dir / "vozelle.1.log", std::filesystem::perms(0644));
  std::vector<std::string> to_pages;
  // The callback receives each record as level, target and message; its copies are checked against
  // the file and stdout below.
  log::init(dir, [&](std::string_view level, std::string_view target, std::string_view msg) {
    to_pages.push_back(std::string(level) + "|" + std::string(target) + "|" + std::string(msg));
  });
  // Capture starts before the first record so that all four reach the captured stdout. flush()
  // makes buffered records reach both outputs before capture ends.
  testing::internal::CaptureStdout();
  log::info("vozelle_lib::transcription", "[timing] audio 1.0s");
  log::warn("vozelle_lib::hotkey", "[hotkey:esc] busy");
  log::error("vozelle_lib::updates", "[updates] failed");
  // A chat service's error page: its line breaks stay inside the one record.
  log::warn("vozelle_lib",
            "[refine] failed: HTTP 502 Bad Gateway: <html>\r\n<body>\n<h1>502</h1>\n"
            "</body>\r\n</html>\n");
  log::flush();
  const std::string out = testing::internal::GetCapturedStdout();
  // An empty folder and a null callback detach the lambda, which refers to the local to_pages.
  log::init({}, nullptr);

  std::ifstream file(dir / "vozelle.log");
  std::string content((std::istreambuf_iterator<char>(file)), {});
  // Each line must hold a timestamp with milliseconds and a UTC offset, then the bracketed target
  // with at most one further segment, then the bracketed level, then a non-empty message.
  const std::regex line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d \[vozelle_lib(::\w+)?\] \[(INFO|WARN|ERROR)\] .+$)");
  for (const std::string& text : {out, content}) {
    std::istringstream lines(text);
    std::string l;
    int n = 0;
    while (std::getline(lines, l)) {
      EXPECT_TRUE(std::regex_match(l, line)) << l;
      ++n;
    }
    // Exactly four lines per output shows that the CR and LF inside the error page did not split
    // the record.
    EXPECT_EQ(n, 4);
    // The doubled backslashes mean that the output holds backslash-r and backslash-n as text,
    // followed by the one real newline that ends the record.
    EXPECT_NE(text.find("[vozelle_lib] [WARN] [refine] failed: HTTP 502 Bad Gateway: "
                        "<html>\\r\\n<body>\\n<h1>502</h1>\\n</body>\\r\\n</html>\\n\n"),
              std::string::npos)
        << text;
  }
  EXPECT_NE(content.find("[vozelle_lib::hotkey] [WARN] [hotkey:esc] busy"), std::string::npos);
  EXPECT_EQ(to_pages.size(), 4u);
  auto mode = [](const std::filesystem::path& p) {
    return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
  };
  // The folder was 0755 and the older file 0644 before init; both must now be owner-only, like the
  // new file.
  EXPECT_EQ(mode(dir), std::filesystem::perms(0700));
  EXPECT_EQ(mode(dir / "vozelle.log"), std::filesystem::perms(0600));
  EXPECT_EQ(mode(dir / "vozelle.1.log"), std::filesystem::perms(0600));
  EXPECT_EQ(to_pages[2], "ERROR|vozelle_lib::updates|[updates] failed");
  EXPECT_EQ(to_pages[3],
            "WARN|vozelle_lib|[refine] failed: HTTP 502 Bad Gateway: "
            "<html>\\r\\n<body>\\n<h1>502</h1>\\n</body>\\r\\n</html>\\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vz
