#pragma once
// What either recogniser (the local server or the command-line tool) is asked to recognise.
#include <filesystem>
#include <string>

#include "shell/channel.h"

namespace vz {

struct RecognitionRequest {
  shell::Bytes audio;  // the take as a WAV file (wav.h)
  std::filesystem::path model_path;
  std::string language;  // the `language` setting as stored
  std::string prompt;
  bool vad = false;  // the `voiceDetection` setting
};

}  // namespace vz
