// Recognises one dictation-sized take repeatedly with the warm local server and with whisper-cli
// (same take, same model) and prints their ratio.
//
//   bench_recognition [--model FILE] [--seconds S] [--runs N]
//
// Without --model a generated test model is used: the ratio then shows what the server saves on
// process start and model load, which a real model only makes larger.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app.h"
#include "bench_util.h"
#include "platform/linux/processes.h"
#include "shell/launcher.h"
#include "shell/runtime.h"
#include "transcription/cli.h"
#include "transcription/server.h"
#include "transcription/wav.h"

namespace {

using namespace vz;
using bench::median;
using bench::voice_like_take;


}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path model;
  double seconds = 8.0;
  int runs = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--model")
      model = argv[i + 1];
    else if (a == "--seconds")
      seconds = std::stod(argv[i + 1]);
    else if (a == "--runs")
      runs = std::max(1, std::stoi(argv[i + 1]));
  }

  std::string tmp_name = (std::filesystem::temp_directory_path() / "vz-bench-XXXXXX").string();
  if (!::mkdtemp(tmp_name.data())) return 1;
  const std::filesystem::path tmp = tmp_name;
  if (model.empty()) {
    model = tmp / "ggml-test.bin";
    const std::string cmd = "python3 '" VZ_FIXTURES_DIR "/make_test_model.py' '" + model.string() +
                            "' --phrase 'olá mundo teste' > /dev/null";
    if (std::system(cmd.c_str()) != 0) return 1;
  }

  shell::SystemClock clock;
  shell::TaskPool pool(
      16, [](std::function<void()> fn) { fn(); }, [] { return false; });
  shell::ProcessLauncher launcher(VZ_BIN_DIR);
  platform::ProcProcessTable processes;
  App app;
  app.runtime = &pool;
  app.clock = &clock;
  app.launcher = &launcher;
  app.ports.processes = &processes;
  app.ports.folders.temp = tmp;
  app.ports.folders.exe_dir = VZ_BIN_DIR;
  auto state = new_server_state();
  if (!state) return 1;

  const RecognitionRequest take{voice_like_take(seconds), model, "pt", "", true};
  int status = 0;
  preload_server_task(app, *state, model);
  // Alternating the two keeps a change of the machine's load from favouring either.
  std::vector<double> server, cli;
  const auto timed = [](auto&& f, std::vector<double>& into) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = f();
    into.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    return r;
  };
  for (int i = 0; i < runs && status == 0; ++i) {
    auto s = timed([&] { return transcribe_with_server(**state, app, take); }, server);
    auto c = timed([&] { return run_whisper_cli(app, take); }, cli);
    for (auto* r : {&s, &c})
      if (!*r) {
        std::fprintf(stderr, "recognition failed: %s\n", r->error().c_str());
        status = 1;
      }
  }
  stop_whisper_server(**state, app);

  if (status == 0) {
    const double s = median(server), c = median(cli);
    std::printf("take: %.1f s of audio, model %s, %d runs each\n", seconds,
                model.filename().c_str(), runs);
    std::printf("warm whisper-server: median %.1f ms\n", s);
    std::printf("whisper-cli:         median %.1f ms\n", c);
    std::printf("ratio whisper-cli / warm server: %.2f\n", c / s);
  }
  pool.shutdown();
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  return status;
}
