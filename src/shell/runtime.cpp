/*
 * Supplies the clocks and the TaskPool that runs work off the main thread. The pool keeps two
 * lanes of worker threads, each created as tasks arrive up to the lane's cap and ended after
 * kIdleLifetime without work. It also has a single timer thread for delayed calls and an injected
 * poster for main-thread work. One mutex guards the queues, timers, thread records and the
 * stopping flag. shutdown sets the flag and waits for every worker to leave.
 */
#include "shell/runtime.h"

#include <algorithm>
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

// The count is floored toward the past: 1.9 ms elapsed gives 1, and a start later than now gives a
// negative count.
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

// A task thread that found no work for this long ends; the next burst makes new ones.
constexpr auto kIdleLifetime = std::chrono::seconds(10);

struct TaskPool::Impl {
  // Tasks and the threads that run them. A thread serves one lane only, so blocked tasks can
  // hold every thread of theirs while the brief lane keeps answering.
  struct Lane {
    // idle counts the lane's threads waiting for work, and threads counts those alive. spawn
    // compares both against the queue.
    std::size_t max_threads = 1;
    std::condition_variable work_cv;
    std::deque<std::function<void()>> queue;
    std::size_t idle = 0;
    std::size_t threads = 0;
  };

  MainPoster main_poster;
  std::function<bool()> is_main;

  mutable std::mutex m;
  std::condition_variable timer_cv;
  std::condition_variable workers_cv;
  Lane tasks;
  Lane brief;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
  bool stopping = false;
  // Keyed by thread id so that a finishing worker can find and remove its own handle.
  std::map<std::thread::id, std::thread> workers;
  // Threads that have left their loop, joined by the next spawn or by shutdown.
  std::vector<std::thread> retired;
  std::thread timer_thread;

  // The thread is created while m is held, and worker_loop takes m first, so a worker cannot look
  // itself up in workers before emplace has stored it.
  void spawn(Lane& lane, std::function<void()> fn) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(m);
      if (stopping) return;
      lane.queue.push_back(std::move(fn));
      // Every queued task not yet claimed by an idle thread gets a thread of its own, up to the
      // lane's cap.
      if (lane.queue.size() > lane.idle && lane.threads < lane.max_threads) {
        std::thread t([this, &lane] { worker_loop(lane); });
        workers.emplace(t.get_id(), std::move(t));
        ++lane.threads;
      }
      lane.work_cv.notify_one();
      ended = take_retired();
    }
    // These are joined outside the lock because a retired thread holds m until worker_loop
    // returns, so joining it under the lock would deadlock.
    for (auto& t : ended) t.join();
  }

  void worker_loop(Lane& lane) {
    std::unique_lock lock(m);
    for (;;) {
      // Queued tasks still run after stopping. A thread leaves only once its lane's queue is
      // empty.
      if (lane.queue.empty()) {
        if (stopping) break;
        ++lane.idle;
        const bool woken = lane.work_cv.wait_for(lock, kIdleLifetime,
                                                 [&] { return stopping || !lane.queue.empty(); });
        --lane.idle;
        // A timeout with no work ends the thread, so an idle lane shrinks to zero threads.
        if (!woken) break;
        continue;
      }
      auto fn = std::move(lane.queue.front());
      lane.queue.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // what the task captured goes before the lock is taken again
      lock.lock();
    }
    --lane.threads;
    auto self = workers.find(std::this_thread::get_id());
    // A thread cannot join itself, so it hands its handle to retired for the next spawn or
    // shutdown to join.
    retired.push_back(std::move(self->second));
    workers.erase(self);
    workers_cv.notify_all();
  }

  // Fired timers run here, never behind queued tasks; each runs with the lock released.
  void timer_loop() {
    // timers is ordered by due time, and equal times keep insertion order. A notify from after or
    // shutdown ends the wait, so an earlier timer or a stop is seen.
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
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::vector<std::thread> take_retired() {
    std::vector<std::thread> out;
    out.swap(retired);
    return out;
  }
};

TaskPool::TaskPool(std::size_t max_threads, MainPoster main_poster, std::function<bool()> is_main)
    : impl_(std::make_unique<Impl>()) {
  // A cap of 0 becomes 1, so spawned tasks always get a thread.
  impl_->tasks.max_threads = std::max<std::size_t>(max_threads, 1);
  impl_->brief.max_threads = kBriefThreadCap;
  impl_->main_poster = std::move(main_poster);
  impl_->is_main = std::move(is_main);
  // The timer thread is started last, after the fields it reads are set.
  impl_->timer_thread = std::thread([this] { impl_->timer_loop(); });
}

TaskPool::~TaskPool() {
  shutdown();
}

// A second call returns at once. Pending timers are dropped and never run. Queued tasks still run,
// since the wait ends only when every worker has left.
void TaskPool::shutdown() {
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(impl_->m);
    if (impl_->stopping) return;
    impl_->stopping = true;
    impl_->timers.clear();
    impl_->tasks.work_cv.notify_all();
    impl_->brief.work_cv.notify_all();
    impl_->timer_cv.notify_all();
    impl_->workers_cv.wait(lock, [&] { return impl_->workers.empty(); });
    ended = impl_->take_retired();
  }
  for (auto& t : ended) t.join();
  impl_->timer_thread.join();
}

void TaskPool::spawn(std::function<void()> fn) {
  impl_->spawn(impl_->tasks, std::move(fn));
}

void TaskPool::spawn_brief(std::function<void()> fn) {
  impl_->spawn(impl_->brief, std::move(fn));
}

std::size_t TaskPool::threads() const {
  std::lock_guard lock(impl_->m);
  return impl_->workers.size();
}

// The call is silently dropped once stopping. Example: a delay of 500 ms schedules fn for now plus
// 500 ms.
void TaskPool::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->m);
    if (impl_->stopping) return;
    impl_->timers.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
  }
  impl_->timer_cv.notify_one();
}

void TaskPool::post_to_main(std::function<void()> fn) {
  impl_->main_poster(std::move(fn));
}

// On the main thread fn runs inline, because waiting there would block the very thread that must
// run it. Elsewhere the caller blocks until the posted wrapper has run, which is why capturing fn
// and the locals by reference holds.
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

// If no is_main was supplied, every caller counts as off the main thread.
bool TaskPool::on_main_thread() const {
  return impl_->is_main && impl_->is_main();
}

}  // namespace vz::shell
