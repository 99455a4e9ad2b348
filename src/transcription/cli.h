#pragma once
// The command-line recogniser: whisper.cpp's `whisper-cli`, started once per take.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "transcription/recognition.h"

namespace vz {

inline constexpr std::string_view kCliProgram = "whisper-cli";

// Recognises one take. The take goes to a file of its own in the private temporary folder,
// deleted afterwards, so overlapping dictations never read each other's audio. The text is the
// tool's standard output as collected: every line followed by a line feed, not trimmed.
std::expected<std::string, std::string> run_whisper_cli(App& app,
                                                        const RecognitionRequest& request);

std::vector<std::string> cli_args(const RecognitionRequest& request,
                                  const std::filesystem::path& audio_file,
                                  const std::optional<std::filesystem::path>& vad_model);

}  // namespace vz
