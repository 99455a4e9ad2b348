#include "shell/runtime.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vz::shell {

std::int64_t Clock::monotonic_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(monotonic()).count();
}

std::int64_t elapsed_ms(const Clock& clock, std::chrono::nanoseconds start) {
  const auto elapsed = clock.monotonic() - start;
  return std::chrono::floor<std::chrono::milliseconds>(elapsed).count();
}

std::chrono::nanoseconds SystemClock::monotonic() const {
  return std::chrono::steady_clock::now().time_since_epoch();
}

std::int64_t SystemClock::wall_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct TaskPool::Impl {
  MainPoster main_poster;
  std::function<bool()> is_main;

  std::mutex m;
  std::condition_variable work_cv;
  std::condition_variable timer_cv;
  std::deque<std::function<void()>> queue;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
  bool stopping = false;
  std::vector<std::thread> workers;
  std::thread timer_thread;

  void worker_loop() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(m);
        work_cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping && queue.empty()) return;
        fn = std::move(queue.front());
        queue.pop_front();
      }
      fn();
    }
  }

  void timer_loop() {
    std::unique_lock lock(m);
    for (;;) {
      if (stopping) return;
      if (timers.empty()) {
        timer_cv.wait(lock);
        continue;
      }
      auto due = timers.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        timer_cv.wait_until(lock, due);
        continue;
      }
      auto fn = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      queue.push_back(std::move(fn));
      work_cv.notify_one();
    }
  }
};

TaskPool::TaskPool(std::size_t threads, MainPoster main_poster, std::function<bool()> is_main)
    : impl_(std::make_unique<Impl>()) {
  impl_->main_poster = std::move(main_poster);
  impl_->is_main = std::move(is_main);
  for (std::size_t i = 0; i < threads; ++i) impl_->workers.emplace_back([this] { impl_->worker_loop(); });
  impl_->timer_thread = std::thread([this] { impl_->timer_loop(); });
}

TaskPool::~TaskPool() { shutdown(); }

void TaskPool::shutdown() {
  {
    std::lock_guard lock(impl_->m);
    if (impl_->stopping) return;
    impl_->stopping = true;
    impl_->timers.clear();
  }
  impl_->work_cv.notify_all();
  impl_->timer_cv.notify_all();
  for (auto& t : impl_->workers) t.join();
  impl_->timer_thread.join();
}

void TaskPool::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->m);
    if (impl_->stopping) return;
    impl_->queue.push_back(std::move(fn));
  }
  impl_->work_cv.notify_one();
}

void TaskPool::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->m);
    if (impl_->stopping) return;
    impl_->timers.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
  }
  impl_->timer_cv.notify_one();
}

void TaskPool::post_to_main(std::function<void()> fn) { impl_->main_poster(std::move(fn)); }

void TaskPool::run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  std::mutex done_m;
  std::condition_variable done_cv;
  bool done = false;
  impl_->main_poster([&] {
    fn();
    std::lock_guard lock(done_m);
    done = true;
    done_cv.notify_one();
  });
  std::unique_lock lock(done_m);
  done_cv.wait(lock, [&] { return done; });
}

bool TaskPool::on_main_thread() const { return impl_->is_main && impl_->is_main(); }

}  // namespace vz::shell
