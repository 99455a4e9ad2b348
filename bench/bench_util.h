#pragma once
// Shared by the benchmarks: a take with a voice-like signal, and medians.
#include <algorithm>
#include <cmath>
#include <cstdint>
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

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace vz::bench
