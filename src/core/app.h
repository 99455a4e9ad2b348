#pragma once
// The application handle: every command and task reaches the services and AppState through it.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/settings_record.h"
#include "core/entry.h"
#include "platform/ports.h"
#include "shell/runtime.h"
#include "shell/services.h"
#include "shell/tray.h"

namespace vz {

struct ServerState;  // the local recognition server (transcription/server.h)

// A value behind its own lock. Hold the lock only to copy or update in place.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  T copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void replace(T v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

using CancelFlags = Guarded<std::map<std::string, std::shared_ptr<std::atomic<bool>>>>;

struct AppState {
  std::shared_ptr<CancelFlags> downloads = std::make_shared<CancelFlags>();
  std::shared_ptr<ServerState> server;
  Guarded<AppConfig> config;
  Guarded<std::vector<Entry>> history;
  // Set as the exit steps begin, so that work still waiting on the network ends rather than keep
  // the exit waiting for it.
  std::atomic<bool> exiting{false};
};

// Components take `App&`. The program wires the real services; tests wire fakes.
struct App {
  shell::Runtime* runtime = nullptr;
  shell::Clock* clock = nullptr;
  shell::Events* events = nullptr;
  shell::Windows* windows = nullptr;
  shell::Clipboard* clipboard = nullptr;
  shell::StoreService* stores = nullptr;
  shell::Launcher* launcher = nullptr;
  shell::Tray* tray = nullptr;
  shell::EventLoop* loop = nullptr;  // the one way to end the program
  shell::Dialogs* dialogs = nullptr;
  platform::Ports ports;
  AppState* state = nullptr;
};

}  // namespace vz
