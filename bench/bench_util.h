#pragma once
// Shared by the benchmarks: takes with a voice-like signal or with speech, and medians.
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "transcription/wav.h"

namespace vz::bench {

// A take with a voice-like signal instead of silence, so every stage works on real samples.
inline shell::Bytes voice_like_take(double seconds) {
  const auto n = static_cast<std::uint32_t>(16000 * seconds);
  shell::Bytes wav = encode_wav(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
    const double v =
        envelope * (0.5 * std::sin(2 * M_PI * 180 * t) + 0.3 * std::sin(2 * M_PI * 720 * t) +
                    0.2 * std::sin(2 * M_PI * 2400 * t));
    const auto s = static_cast<std::int16_t>(v * 12000);
    wav[kWavHeaderBytes + 2 * i] = static_cast<std::uint8_t>(s & 0xFF);
    wav[kWavHeaderBytes + 2 * i + 1] = static_cast<std::uint8_t>((s >> 8) & 0xFF);
  }
  return wav;
}

// A spoken take of `seconds` at 16 kHz (espeak-ng and sox, in `dir`): one sentence again and
// again with short pauses. The voice-activity detector finds speech in it, so with detection on the
// recogniser still gets the take to work on, as in a real dictation.
inline std::optional<shell::Bytes> spoken_take(const std::filesystem::path& dir, double seconds) {
  const auto raw = dir / "spoken.raw.wav";
  const auto out = dir / "spoken.wav";
  const std::string cmd =
      "espeak-ng -v pt -w '" + raw.string() + "' 'bom dia, isto é um teste de ditado' && sox '" +
      raw.string() + "' -r 16000 -c 1 -b 16 '" + out.string() + "' pad 0 0.4 repeat " +
      std::to_string(static_cast<int>(seconds / 2) + 1) + " trim 0 " + std::to_string(seconds);
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.size() <= kWavHeaderBytes) return std::nullopt;
  return shell::Bytes(bytes.begin(), bytes.end());
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace vz::bench
