#pragma once
// The WAV format of every take: 16 kHz, one channel, signed 16-bit little-endian samples behind
// a 44-byte header.
#include <cstdint>

#include "shell/channel.h"

namespace vz {

inline constexpr std::size_t kWavHeaderBytes = 44;

// n samples of silence.
shell::Bytes encode_wav(std::uint32_t n);

}  // namespace vz
