#pragma once
// The real companions, generated test models, a private temporary folder and the real launcher,
// process table and task pool, wired into an App.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/app.h"
#include "platform/linux/processes.h"
#include "shell/launcher.h"
#include "shell/runtime.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "transcription/server.h"
#include "transcription/wav.h"

namespace vz::test {

inline const std::filesystem::path kBinDir = VZ_BIN_DIR;

// Writes a model that makes the real recognisers hear `phrase` in any audio.
inline void make_model(const std::filesystem::path& out, const std::string& phrase) {
  const std::string cmd = "python3 '" VZ_FIXTURES_DIR "/make_test_model.py' '" + out.string() +
                          "' --phrase '" + phrase + "' > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

inline bool process_exists(std::int64_t pid) {
  return std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Waits up to 10 s for the process to be gone (reaped, not only ended).
inline bool wait_gone(std::int64_t pid) {
  for (int i = 0; i < 1000 && process_exists(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !process_exists(pid);
}

// The real launcher, counting what it starts.
class CountingLauncher : public shell::Launcher {
 public:
  explicit CountingLauncher(std::filesystem::path folder) : real(std::move(folder)) {}
  std::expected<std::string, std::string> resolve(const std::string& program) override {
    return real.resolve(program);
  }
  std::expected<std::shared_ptr<shell::Child>, std::string> spawn(
      const std::string& program, const std::vector<std::string>& args) override {
    auto child = real.spawn(program, args);
    std::lock_guard l(m);
    ++spawns[program];
    if (child) pids.push_back((*child)->pid());
    return child;
  }
  int count(const std::string& program) {
    std::lock_guard l(m);
    return spawns[program];
  }
  shell::ProcessLauncher real;
  std::mutex m;
  std::map<std::string, int> spawns;
  std::vector<std::int64_t> pids;
};

class RecognitionEnv : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    models = new ScratchDir("vz-models");
    make_model(models->path() / "ggml-pt.bin", "olá mundo teste");
    make_model(models->path() / "ggml-other.bin", "bom dia");
  }
  static void TearDownTestSuite() {
    delete models;
    models = nullptr;
  }

  RecognitionEnv()
      : launcher(kBinDir),
        pool(
            16, [](std::function<void()> fn) { fn(); }, [] { return false; }) {
    app.runtime = &pool;
    app.clock = &clock;
    app.launcher = &launcher;
    app.ports.processes = &table;
    app.ports.folders.temp = tmp.path();
    app.ports.folders.exe_dir = kBinDir;
    state = std::move(*new_server_state());
  }
  void SetUp() override {
    // CI always builds them; a missing companion is a failure, never a skip.
    for (auto name : {"whisper-server", "whisper-cli"})
      ASSERT_TRUE(std::filesystem::exists(kBinDir / name))
          << (kBinDir / name)
          << " is missing: configure with -DVZ_COMPANIONS_DIR=$(scripts/companions)";
  }
  void TearDown() override {
    stop_whisper_server(*state, app);
    for (auto pid : launcher.pids) EXPECT_TRUE(wait_gone(pid)) << "child " << pid << " left behind";
    pool.shutdown();
  }

  std::filesystem::path model(const char* name = "ggml-pt.bin") { return models->path() / name; }
  // Silence, with voice-activity detection off: the test model hears its phrase in it, which is what
  // these tests of the recognisers' plumbing want (the detector has tests of its own).
  RecognitionRequest take(std::filesystem::path m, double seconds = 2.0) {
    return {encode_wav(static_cast<std::uint32_t>(16000 * seconds)), std::move(m), "pt", "", false};
  }
  std::int64_t server_pid() {
    std::lock_guard l(state->slot_lock);
    return state->slot ? state->slot->child->pid() : 0;
  }
  std::filesystem::path server_socket() {
    std::lock_guard l(state->slot_lock);
    return state->slot ? state->slot->socket : std::filesystem::path();
  }

  static inline ScratchDir* models = nullptr;
  ScratchDir tmp{"vz-recog"};
  shell::SystemClock clock;
  CountingLauncher launcher;
  platform::ProcProcessTable table;
  shell::TaskPool pool;
  App app;
  std::shared_ptr<ServerState> state;
};

}  // namespace vz::test
