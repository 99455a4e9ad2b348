#pragma once
// The chat-completions wire format and the service address: pure pieces of the chat client.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vz::refinement {

inline constexpr std::string_view kServiceBase = "https://openrouter.ai";
inline constexpr std::string_view kChatPath = "/api/v1/chat/completions";
inline constexpr const char* kTestBaseVariable = "VOZELLE_TEST_OPENROUTER_BASE";

// The compact request object: model, the two messages, temperature 0.2, latency routing.
std::string chat_request_body(std::string_view model, std::string_view system_prompt,
                              std::string_view user_text);

// The first choice's content (untrimmed), or nullopt when `choices` is empty. The error is the
// reader's text: unknown keys are ignored, a listed key that is missing, repeated or of the wrong
// type is an error.
std::expected<std::optional<std::string>, std::string> read_chat_response(std::string_view body);
// The `message` of an error object `{"error":{"message":…}}`, when the body is one.
std::optional<std::string> read_api_error(std::string_view body);

// "401 Unauthorized"; a code without a standard reason phrase reads as the bare number.
std::string status_text(long code);

// The body as text, decoded by the charset parameter of `content_type` (UTF-8 otherwise).
std::string decode_body(std::string_view bytes, std::string_view content_type);

// Tests point the client at a loopback server through kTestBaseVariable. Only
// http(s)://127.0.0.1[:port], http(s)://localhost[:port] and http(s)://[::1][:port] (an optional
// final "/"), as libcurl reads them, are taken (shell/loopback_url.h); the result has no final
// "/".
std::optional<std::string> loopback_base_url(std::string_view value);

// The address every request goes to: the service's, or a loopback stand-in that the test
// variable names. A refused value is ignored with a warning in the log.
struct ChatEndpoint {
  std::string url;
  bool loopback = false;
};
ChatEndpoint chat_endpoint();

// `text` with every occurrence of `secret` replaced by "[redacted]".
std::string redact(std::string text, std::string_view secret);

}  // namespace vz::refinement
