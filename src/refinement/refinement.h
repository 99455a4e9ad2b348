#pragma once
// Refinement and translation of dictated text through the OpenRouter chat-completions service.
// Every function blocks (libcurl) and may be called from any task thread at the same time; none
// logs or touches the interface: callers log the error texts and decide what the dictation does.
// An empty success means "no change" (blank input, or the model answered with blanks only).
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace vz::refinement {

// The user waits for these answers before the paste, hence the short limits.
inline constexpr std::chrono::milliseconds kRefineTimeout{10'000};
inline constexpr std::chrono::milliseconds kTranslateTimeout{15'000};

// `language` is the dictation language code, `level` "light" or "rewrite" (anything else reads as
// "light"). `timeout` covers connecting, sending and the whole answer; only tests change it.
std::expected<std::string, std::string> refine_text(
    std::string_view text, std::string_view language, std::string_view glossary,
    std::string_view level, std::string_view model, std::string_view api_key,
    std::chrono::milliseconds timeout = kRefineTimeout);

std::expected<std::string, std::string> translate_text(
    std::string_view text, std::string_view target_language, std::string_view model,
    std::string_view api_key, std::chrono::milliseconds timeout = kTranslateTimeout);

// One request of a system prompt and a user text; the answer comes back trimmed of white space.
// `model` is sent as given; the key is trimmed. No retry.
std::expected<std::string, std::string> complete_chat(std::string_view system_prompt,
                                                      std::string_view user_text,
                                                      std::string_view model,
                                                      std::string_view api_key,
                                                      std::chrono::milliseconds timeout);

// Builds the process-wide client on first use (both operations call it); later calls do nothing.
// A client that cannot be built ends the program with "Failed to build HTTP client".
void init_llm_http_client();

std::string refinement_prompt(std::string_view language, std::string_view glossary,
                              std::string_view level);
std::string translation_prompt(std::string_view target_language);

// A two-letter code or the lower-case English name of a known language gives its English name;
// anything else gives "the same language as the input" / "English".
std::string language_name(std::string_view code);
std::string target_language_name(std::string_view code);

// Drops the leading characters that are neither alphabetic nor numeric (Unicode properties).
std::string trim_leading_non_alphanumeric(std::string_view text);

}  // namespace vz::refinement
