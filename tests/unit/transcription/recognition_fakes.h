/*
 * Test doubles for the process-launching and process-table services used by the recognition tests.
 * FakeLauncher resolves program names under a fixed folder, records each spawn attempt and builds
 * its child through the replaceable make hook. It keeps every child, so fixtures can kill them at
 * teardown. FakeChild replays a script of stdout, stderr and termination events, and a holding
 * child then blocks until it is killed. FakeProcessTable is a pid-keyed map guarded by one mutex;
 * it counts lookups and records kill requests. out_line, err_line and ended build the script
 * events.
 */
#pragma once
// Fakes of the launcher, its children and the process table.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ports.h"
#include "shell/services.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace vz::test {

// Reports its scripted events; a holding child then stays up until killed.
class FakeChild : public shell::Child {
 public:
  FakeChild(std::int64_t pid, std::vector<shell::ChildEvent> script, bool hold = false)
      : pid_(pid), script_(script.begin(), script.end()), hold_(hold) {}
  std::int64_t pid() const override { return pid_; }
  // Scripted events come first. After them, a non-holding child reports end of events. A holding
  // child blocks until kill() and then reports one Terminated event with no exit code, followed by
  // end of events on every later call.
  std::optional<shell::ChildEvent> next_event() override {
    std::unique_lock l(m_);
    if (!script_.empty()) {
      auto e = script_.front();
      script_.pop_front();
      return e;
    }
    if (!hold_) return std::nullopt;
    // Waiting on the predicate means a kill() that arrived before this call is not missed.
    cv_.wait(l, [&] { return killed_; });
    if (ended_) return std::nullopt;
    ended_ = true;
    return shell::ChildEvent{shell::ChildEvent::Kind::Terminated, {}, std::nullopt};
  }
  void kill() override {
    std::lock_guard l(m_);
    killed_ = true;
    cv_.notify_all();
  }
  bool killed() {
    std::lock_guard l(m_);
    return killed_;
  }

 private:
  std::int64_t pid_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<shell::ChildEvent> script_;
  bool hold_, killed_ = false, ended_ = false;
};

inline shell::ChildEvent out_line(std::string s) {
  return {shell::ChildEvent::Kind::Stdout, std::move(s), std::nullopt};
}
inline shell::ChildEvent err_line(std::string s) {
  return {shell::ChildEvent::Kind::Stderr, std::move(s), std::nullopt};
}
inline shell::ChildEvent ended(std::optional<int> code) {
  return {shell::ChildEvent::Kind::Terminated, {}, code};
}

class FakeLauncher : public shell::Launcher {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
  };
  // resolve_error, when set, wins over the fixed "/opt/companions/" prefix.
  std::expected<std::string, std::string> resolve(const std::string& program) override {
    if (resolve_error) return std::unexpected(*resolve_error);
    return "/opt/companions/" + program;
  }
  std::expected<std::shared_ptr<shell::Child>, std::string> spawn(
      const std::string& program, const std::vector<std::string>& args) override {
    // The call is recorded under the lock even when the spawn then fails, so calls counts
    // attempts. The make hook also runs under the lock.
    std::lock_guard l(m);
    calls.push_back({program, args});
    if (spawn_error) return std::unexpected(*spawn_error);
    auto child = make(program, args);
    children.push_back(child);
    return child;
  }
  std::mutex m;
  std::optional<std::string> resolve_error, spawn_error;
  std::function<std::shared_ptr<FakeChild>(const std::string&, const std::vector<std::string>&)>
      make = [](auto&, auto&) {
        return std::make_shared<FakeChild>(4242, std::vector<shell::ChildEvent>{});
      };
  std::vector<Call> calls;
  std::vector<std::shared_ptr<FakeChild>> children;
};

class FakeProcessTable : public platform::ProcessTable {
 public:
  std::optional<platform::ProcessInfo> find(std::int64_t pid) override {
    std::lock_guard l(m);
    ++finds;
    auto it = procs.find(pid);
    if (it == procs.end()) return std::nullopt;
    return it->second;
  }
  std::vector<platform::ProcessInfo> by_name(const std::string& name) override {
    std::lock_guard l(m);
    std::vector<platform::ProcessInfo> out;
    for (auto& [pid, p] : procs)
      if (p.name == name) out.push_back(p);
    return out;
  }
  // Records every kill request. It returns true only when the pid was present, and removes that
  // entry.
  bool kill(std::int64_t pid) override {
    std::lock_guard l(m);
    killed.push_back(pid);
    return procs.erase(pid) > 0;
  }
  std::uint32_t current_uid() override { return uid; }
  void add(std::int64_t pid, std::string name, std::uint32_t owner) {
    std::lock_guard l(m);
    procs[pid] = {pid, std::move(name), owner};
  }
  std::mutex m;
  std::map<std::int64_t, platform::ProcessInfo> procs;
  std::vector<std::int64_t> killed;
  int finds = 0;
  // Matches the owner 1000 that the tests give to processes they treat as the user's own.
  std::uint32_t uid = 1000;
};

}  // namespace vz::test
