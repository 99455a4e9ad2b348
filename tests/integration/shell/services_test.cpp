// The shell's task pool wired to the Qt main thread, and the clipboard.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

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

}  // namespace
}  // namespace vz::test
