// Recognises one dictation-sized take repeatedly with the warm local server and with whisper-cli
// (same take, same model) and prints their ratio. Then sends spoken takes of each length in
// --vad-takes to the same warm server with voice-activity detection on and off, in alternating
// pairs, and prints what the detection costs: the median of the pairs' differences.
//
//   bench_recognition [--model FILE] [--seconds S] [--runs N] [--vad-takes 5,60] [--vad-runs N]
//
// Without --model a generated test model is used: the ratio then shows what the server saves on
// process start and model load, which a real model only makes larger.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <sstream>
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
using bench::spoken_take;
using bench::voice_like_take;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct VadPairs {
  std::vector<double> on, off, cost;
};

// Alternates which of the two goes first, so neither always meets a server that has just idled.
std::expected<VadPairs, std::string> vad_pairs(ServerState& server, App& app,
                                               RecognitionRequest take, int runs) {
  VadPairs pairs;
  const auto timed = [&](bool vad) -> std::expected<double, std::string> {
    take.vad = vad;
    const auto t0 = Clock::now();
    auto text = transcribe_with_server(server, app, take);
    const double ms = ms_since(t0);
    if (!text) return std::unexpected(text.error());
    if (text->find_first_not_of(" \n") == std::string::npos)
      return std::unexpected(std::string("no text with detection ") + (vad ? "on" : "off") +
                             ": the two sides would not do the same work");
    return ms;
  };
  for (int i = 0; i < runs; ++i) {
    const bool on_first = i % 2 == 0;
    auto first = timed(on_first);
    if (!first) return std::unexpected(first.error());
    auto second = timed(!on_first);
    if (!second) return std::unexpected(second.error());
    const double on = on_first ? *first : *second, off = on_first ? *second : *first;
    pairs.on.push_back(on);
    pairs.off.push_back(off);
    pairs.cost.push_back(on - off);
  }
  return pairs;
}

std::vector<double> parse_seconds_list(const std::string& text) {
  std::vector<double> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(std::stod(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path model;
  double seconds = 8.0;
  int runs = 10;
  std::vector<double> vad_takes{5, 60};
  int vad_runs = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--model")
      model = argv[i + 1];
    else if (a == "--seconds")
      seconds = std::stod(argv[i + 1]);
    else if (a == "--runs")
      runs = std::max(1, std::stoi(argv[i + 1]));
    else if (a == "--vad-takes")
      vad_takes = parse_seconds_list(argv[i + 1]);
    else if (a == "--vad-runs")
      vad_runs = std::max(1, std::stoi(argv[i + 1]));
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
  if (status == 0) {
    const double s = median(server), c = median(cli);
    std::printf("take: %.1f s of audio, model %s, %d runs each\n", seconds,
                model.filename().c_str(), runs);
    std::printf("warm whisper-server: median %.1f ms\n", s);
    std::printf("whisper-cli:         median %.1f ms\n", c);
    std::printf("ratio whisper-cli / warm server: %.2f\n", c / s);
    std::fflush(stdout);
  }

  if (status == 0 && !vad_takes.empty() && !vad_model_path(app)) {
    std::fprintf(stderr, "the voice-activity model is missing from %s/resources\n", VZ_BIN_DIR);
    status = 1;
  }
  if (status == 0 && !vad_takes.empty())
    std::printf("voice detection on against off, same warm server, %d alternating pairs each:\n",
                vad_runs);
  for (double take_seconds : vad_takes) {
    if (status != 0) break;
    auto audio = spoken_take(tmp, take_seconds);
    if (!audio) {
      std::fprintf(stderr, "could not make a spoken take (espeak-ng, sox)\n");
      status = 1;
      break;
    }
    auto pairs = vad_pairs(**state, app, {std::move(*audio), model, "pt", "", true}, vad_runs);
    if (!pairs) {
      std::fprintf(stderr, "recognition failed: %s\n", pairs.error().c_str());
      status = 1;
      break;
    }
    std::printf(
        "  %4.0f s spoken take: off median %.1f ms, on median %.1f ms, "
        "cost of detection (median of on - off) %.1f ms, ratio on / off %.3f\n",
        take_seconds, median(pairs->off), median(pairs->on), median(pairs->cost),
        median(pairs->on) / median(pairs->off));
    std::fflush(stdout);
  }
  stop_whisper_server(**state, app);
  pool.shutdown();
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  return status;
}
