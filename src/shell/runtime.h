#pragma once
// The task runtime, the main thread and the clocks, as components see them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace vz::shell {

// Monotonic time drives timeouts and latencies; wall time stamps records (ms since the Unix epoch).
class Clock {
 public:
  virtual ~Clock() = default;
  // At the clock's full resolution, from an arbitrary origin.
  virtual std::chrono::nanoseconds monotonic() const = 0;
  virtual std::int64_t wall_ms() const = 0;
  // Cut to whole milliseconds. A difference of two such readings can be a millisecond too long,
  // so durations are measured with monotonic() and elapsed_ms().
  std::int64_t monotonic_ms() const;
};

// Whole milliseconds from `start` (a monotonic() reading) to now, rounded down.
std::int64_t elapsed_ms(const Clock& clock, std::chrono::nanoseconds start);

class SystemClock final : public Clock {
 public:
  std::chrono::nanoseconds monotonic() const override;
  std::int64_t wall_ms() const override;
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  // Runs fn on a task thread; blocking work is allowed there.
  virtual void spawn(std::function<void()> fn) = 0;
  // Runs fn, which must not block (it answers from memory), on a task thread of a lane that
  // blocking work never enters, so it never waits behind blocked tasks however many there are.
  virtual void spawn_brief(std::function<void()> fn) { spawn(std::move(fn)); }
  // Runs fn once `delay` has passed (measured on the monotonic clock), on the timer thread: fn
  // must not block; blocking work is spawned from it.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Queues fn on the main thread and returns at once.
  virtual void post_to_main(std::function<void()> fn) = 0;
  // Runs fn on the main thread and waits for it; runs it inline when called on the main thread.
  virtual void run_on_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;
};

// The program's cap on task threads: far more than blocking work ever holds at once, so a silent
// peer, a server start and a download never make another task wait.
inline constexpr std::size_t kTaskThreadCap = 512;

// Threads for brief tasks, beside the cap: their tasks never block, so a few serve any number.
inline constexpr std::size_t kBriefThreadCap = 8;

// Task threads made on demand, up to `max_threads` for spawned tasks and kBriefThreadCap more for
// brief ones, that end after a while without work. Timers fire on a thread of their own, so tasks
// never delay them; a timer's body must be short.
// post_to_main/run_on_main are delegated to `main_poster`, which the Qt shell supplies (tests may
// supply their own loop).
class TaskPool final : public Runtime {
 public:
  using MainPoster = std::function<void(std::function<void()>)>;
  TaskPool(std::size_t max_threads, MainPoster main_poster, std::function<bool()> is_main);
  ~TaskPool() override;
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> fn) override;
  void spawn_brief(std::function<void()> fn) override;
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void post_to_main(std::function<void()> fn) override;
  void run_on_main(std::function<void()> fn) override;
  bool on_main_thread() const override;
  // Stops accepting work, drops pending timers, lets queued and running tasks finish and joins
  // every thread.
  void shutdown();
  // Task threads alive now (running or idle), for tests.
  std::size_t threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vz::shell
