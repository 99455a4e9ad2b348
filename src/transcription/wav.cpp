/*
 * Builds a silent take in the WAV layout of every take: a 44-byte little-endian header followed by
 * two zero bytes per sample.
 */
#include "transcription/wav.h"

#include <cstring>

namespace vz {
namespace {

void put_u32(shell::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u16(shell::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_tag(shell::Bytes& out, const char (&tag)[5]) {
  out.insert(out.end(), tag, tag + 4);
}

}  // namespace

shell::Bytes encode_wav(std::uint32_t n) {
  const std::uint32_t data_bytes = 2 * n;
  shell::Bytes out;
  out.reserve(kWavHeaderBytes + data_bytes);
  put_tag(out, "RIFF");
  // The RIFF size counts everything after this field, i.e. 36 header bytes plus the data. For
  // example, n = 16000 gives 32036 here and a 32044-byte file.
  put_u32(out, 36 + data_bytes);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // one channel
  put_u32(out, 16000);
  put_u32(out, 32000);
  put_u16(out, 2);
  put_u16(out, 16);
  put_tag(out, "data");
  put_u32(out, data_bytes);
  out.resize(out.size() + data_bytes, 0);
  return out;
}

}  // namespace vz
