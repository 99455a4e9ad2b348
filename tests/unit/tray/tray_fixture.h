#pragma once
// An App wired to fakes with a tray, a microphone consent and a models folder of its own; the
// tray's process-wide state starts fresh for every test.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hotkey/hotkey.h"
#include "models/models.h"
#include "support/fake_tray.h"
#include "support/fakes.h"
#include "support/scratch_dir.h"
#include "tray/tray.h"

namespace vz::test {

class FakeConsent : public platform::MicrophoneConsent {
 public:
  std::optional<std::string> value(Scope scope) override {
    return scope == Scope::AllPrograms ? all : desktop;
  }
  void open_settings() override { ++opened; }
  std::optional<std::string> all = "Allow", desktop = "Allow";
  int opened = 0;
};

class TrayTest : public testing::Test {
 protected:
  TrayTest() {
    fake.state.config.replace(default_config());
    app().tray = &tray;
    app().ports.microphone = &consent;
    app().ports.folders.data_home = dir.path();
    TRAY_STATE.replace(0);
    TRAY_ATTENTION.store(false);
    LISTENING_SINCE.replace(std::nullopt);
    TRAY_MICROPHONES.replace({});
    PAUSED_UNTIL_MS.store(0);
    set_tray_update_hooks({});
  }
  ~TrayTest() override {
    PAUSED_UNTIL_MS.store(0);
    set_tray_update_hooks({});
  }

  App& app() { return fake.app; }
  void configure(void (*change)(AppConfig&)) { fake.state.config.with(change); }
  void add_history(std::string text, std::string kind = "local") {
    fake.state.history.with([&](std::vector<Entry>& v) {
      Entry e;
      e.text = std::move(text);
      e.kind = std::move(kind);
      v.insert(v.begin(), e);
    });
  }
  void add_model_file(std::string_view name) { write_file(model_file_path(app(), name), "ggml"); }
  // Creates the icon and runs what it queued.
  void start() {
    ASSERT_TRUE(setup_tray(app()));
    fake.runtime.drain();
  }
  // The name of the image the tray shows, such as "idle-black".
  std::string shown() {
    const char* names[] = {"idle", "listening", "processing", "attention", "paused"};
    for (int i = 0; i < 5; ++i)
      for (bool white : {false, true})
        if (tray.png == tray_image_png(static_cast<TrayImage>(i), white))
          return std::string(names[i]) + (white ? "-white" : "-black");
    return "unknown";
  }

  FakeApp fake;
  FakeTray tray;
  FakeConsent consent;
  ScratchDir dir{"vz-tray"};
};

}  // namespace vz::test
