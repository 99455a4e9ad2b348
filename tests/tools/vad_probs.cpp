// Prints the speech probability whisper.cpp's voice-activity detector gives each 512-sample window
// of a 16 kHz mono 16-bit WAV, one number a line. Built beside the companions against the same
// whisper.cpp source, so tests can compare our converted model with the original network.
//
//   vad-probs MODEL.bin TAKE.wav
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "whisper.h"

namespace {

bool read_wav(const char* path, std::vector<float>& out) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    return false;
  auto u16 = [&](size_t at) { return uint16_t(b[at] | b[at + 1] << 8); };
  auto u32 = [&](size_t at) { return uint32_t(u16(at) | uint32_t(u16(at + 2)) << 16); };
  size_t at = 12;
  bool format_ok = false;
  while (at + 8 <= b.size()) {
    uint32_t size = u32(at + 4);
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && size >= 16) {
      format_ok = u16(at + 8) == 1 && u16(at + 10) == 1 && u32(at + 12) == 16000 && u16(at + 22) == 16;
    } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
      if (!format_ok) return false;
      size_t end = std::min(b.size(), at + 8 + size_t(size));
      for (size_t i = at + 8; i + 1 < end; i += 2) out.push_back(int16_t(u16(i)) / 32768.0f);
      return true;
    }
    at += 8 + size + (size & 1);
  }
  return false;
}

void quiet(ggml_log_level, const char*, void*) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODEL.bin TAKE.wav\n", argv[0]);
    return 2;
  }
  std::vector<float> samples;
  if (!read_wav(argv[2], samples)) {
    std::fprintf(stderr, "vad-probs: %s is not a 16 kHz mono 16-bit WAV\n", argv[2]);
    return 1;
  }
  whisper_log_set(quiet, nullptr);
  whisper_vad_context_params params = whisper_vad_default_context_params();
  params.use_gpu = false;
  params.n_threads = 1;
  whisper_vad_context* ctx = whisper_vad_init_from_file_with_params(argv[1], params);
  if (ctx == nullptr) {
    std::fprintf(stderr, "vad-probs: cannot load %s\n", argv[1]);
    return 1;
  }
  if (!whisper_vad_detect_speech(ctx, samples.data(), int(samples.size()))) {
    std::fprintf(stderr, "vad-probs: detection failed\n");
    whisper_vad_free(ctx);
    return 1;
  }
  const int n = whisper_vad_n_probs(ctx);
  const float* probs = whisper_vad_probs(ctx);
  for (int i = 0; i < n; ++i) std::printf("%.6f\n", probs[i]);
  whisper_vad_free(ctx);
  return 0;
}
