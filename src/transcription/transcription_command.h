#pragma once
// The dictation command: one recorded take in, text delivered, history and overlay updated.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "shell/channel.h"
#include "shell/json.h"
#include "transcription/recognition.h"

namespace vz {

struct App;

// Texts recognisers emit for a take without speech; compared lower-cased.
inline constexpr std::string_view NOISE_MARKERS[] = {
    "[música]", "[música de fundo]", "[fundo]",     "[music]",        "(music)",
    "[silence]", "[silêncio]",       "[ruído]",     "[noise]",        "(silence)",
    "[blank_audio]", "[ Silence ]",  "[silent]"};

// What a dictation calls beyond its own code; the program uses the real components, unit tests
// replace them.
struct TranscriptionServices {
  using Text = std::expected<std::string, std::string>;
  std::function<Text(App&, const RecognitionRequest&)> server;
  std::function<Text(App&, const RecognitionRequest&)> cli;
  std::function<Text(const std::string& text, const AppConfig&)> refine;
  std::function<Text(const std::string& text, const AppConfig&)> translate;
  std::function<std::expected<void, std::string>(App&, const std::string&)> paste;
};
const TranscriptionServices& real_transcription_services();

// The take is taken over, not copied: a long one is the largest thing the program holds.
std::expected<Json, std::string> run_transcription(
    App& app, shell::Request::Payload body, const std::map<std::string, std::string>& headers,
    const TranscriptionServices& services = real_transcription_services());

std::string build_whisper_prompt(const AppConfig& config);
std::string trim_whitespace_and_dots(std::string_view text);
std::string_view nothing_kind();
std::uint64_t now_millis(App& app);

// The dictation mode from the request header (absent or not plain ASCII: "transcribe").
std::string read_mode(const std::map<std::string, std::string>& headers);
// A raw body as it is, or a JSON array of byte values.
std::expected<shell::Bytes, std::string> read_take(shell::Request::Payload body);
// Words joined by single blanks.
std::string normalise_words(std::string_view text);
std::size_t count_words(std::string_view text);
bool is_noise(std::string_view recognised);

}  // namespace vz
