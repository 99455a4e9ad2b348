// The cost of everything a dictation does besides recognition: the dictation command from its
// start to the Ctrl+V of the paste, against a bare request of the same take (spoken, so that the
// voice-activity detector passes it on as in a real dictation) to the same warm whisper-server,
// alternating, as a ratio of medians. The paste's own 80 ms wait before the keys is counted apart.
//
//   bench_dictation [--seconds S] [--runs N]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "config/app_config.h"
#include "core/app.h"
#include "platform/linux/processes.h"
#include "shell/launcher.h"
#include "shell/runtime.h"
#include "support/fakes.h"
#include "transcription/server.h"
#include "transcription/transcription_command.h"
#include "transcription/wav.h"

namespace {

using namespace vz;
using bench::median;
using bench::spoken_take;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Notes when Ctrl+V would go out.
class TimedKeys : public platform::KeyInjector {
 public:
  std::expected<void, std::string> send_ctrl_v() override {
    sent = Clock::now();
    return {};
  }
  std::optional<Clock::time_point> sent;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5.0;
  int runs = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::stod(argv[i + 1]);
    if (a == "--runs") runs = std::max(1, std::stoi(argv[i + 1]));
  }
  std::string tmp_name = (std::filesystem::temp_directory_path() / "vz-bench-XXXXXX").string();
  if (!::mkdtemp(tmp_name.data())) return 1;
  const std::filesystem::path tmp = tmp_name;
  const auto model = tmp / "vozelle" / "models" / "ggml-tiny.bin";
  std::filesystem::create_directories(model.parent_path());
  const std::string cmd = "python3 '" VZ_FIXTURES_DIR "/make_test_model.py' '" + model.string() +
                          "' --phrase 'olá mundo teste' > /dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return 1;

  test::FakeApp fake;
  shell::SystemClock clock;
  shell::TaskPool pool(16, [](std::function<void()> fn) { fn(); }, [] { return false; });
  shell::ProcessLauncher launcher(VZ_BIN_DIR);
  platform::ProcProcessTable processes;
  TimedKeys keys;
  App& app = fake.app;
  app.runtime = &pool;
  app.clock = &clock;
  app.launcher = &launcher;
  app.ports.processes = &processes;
  app.ports.keys = &keys;
  app.ports.folders.temp = tmp;
  app.ports.folders.data_home = tmp;
  app.ports.folders.exe_dir = VZ_BIN_DIR;
  auto server = new_server_state();
  if (!server) return 1;
  fake.state.server = *server;
  AppConfig config = default_config();
  config.onboarded = true;
  fake.state.config.replace(config);

  const auto spoken = spoken_take(tmp, seconds);
  if (!spoken) {
    std::fprintf(stderr, "could not make a spoken take (espeak-ng, sox)\n");
    return 1;
  }
  const shell::Bytes& take = *spoken;
  preload_server_task(app, *server, model);
  const RecognitionRequest request{take, model, config.language, build_whisper_prompt(config),
                                   config.voiceDetection};
  std::filesystem::path socket;
  bool has_vad = false;
  {
    std::lock_guard lock((*server)->slot_lock);
    if (!(*server)->slot) {
      std::fprintf(stderr, "the server did not start\n");
      return 1;
    }
    socket = (*server)->slot->socket;
    has_vad = (*server)->slot->has_vad;
  }
  std::vector<double> bare, dictation;
  int status = 0;
  // Alternate which of the two goes first, so neither always runs on a freshly idle server.
  for (int i = 0; i < runs && status == 0; ++i) {
    std::expected<HttpResponse, LoopbackClient::Failure> r;
    std::expected<Json, std::string> d;
    const auto bare_request = [&] {
      const auto t0 = Clock::now();
      r = (*server)->client.post_form(socket, "/inference", inference_form(request, has_vad),
                                      kInferenceLimit);
      bare.push_back(ms_since(t0, Clock::now()));
    };
    const auto whole_dictation = [&] {
      keys.sent.reset();
      const auto t0 = Clock::now();
      d = run_transcription(app, take, {{"mode", "transcribe"}});
      // A dictation that heard nothing pastes nothing: it is no figure to compare.
      if (d && !keys.sent)
        d = std::unexpected("the dictation pasted nothing (outcome " + d->dump() + ")");
      else if (d)
        dictation.push_back(ms_since(t0, *keys.sent) - 80.0);
    };
    if (i % 2 == 0) {
      bare_request();
      whole_dictation();
    } else {
      whole_dictation();
      bare_request();
    }
    if (!r || !d) {
      std::fprintf(stderr, "failed: %s\n", !r ? r.error().text.c_str() : d.error().c_str());
      status = 1;
    }
  }
  stop_whisper_server(**server, app);
  if (status == 0) {
    const double b = median(bare), d = median(dictation);
    std::printf("take: %.1f s of audio, generated test model, %d runs each\n", seconds, runs);
    std::printf("bare request to the warm server:        median %.1f ms\n", b);
    std::printf("dictation command to Ctrl+V (less 80 ms): median %.1f ms\n", d);
    std::printf("ratio dictation / bare request: %.3f (overhead %.1f ms)\n", d / b, d - b);
  }
  pool.shutdown();
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  return status;
}
