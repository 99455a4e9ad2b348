/*
 * Builds the JSON body of a chat request and reads the service's answer. Answers are parsed with a
 * callback that records every key repeated within one object, so `field` can reject duplicates as
 * well as missing keys. Responses are decoded to UTF-8 by the charset named in the Content-Type
 * header. The endpoint is the fixed service base unless the test variable names a loopback URL.
 * `redact` masks the API key in error texts.
 */
#include "refinement/chat_wire.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "refinement/unicode_text.h"
#include "shell/http_status.h"
#include "shell/json.h"
#include "shell/json_errors.h"
#include "shell/log.h"
#include "shell/loopback_url.h"
#include "shell/unicode.h"

namespace vz::refinement {
namespace {

// Where a key sits in the document: the keys of the enclosing objects, with "[]" standing for
// "any element of an array". Components carry a kind letter so that a key spelled "[]" differs.
using Path = std::vector<std::string>;

// The prefix keeps keys apart from array elements: a key spelled "[]" becomes "k[]", never the
// element marker "a".
std::string key_component(std::string_view key) {
  return "k" + std::string(key);
}
const std::string kElement = "a";

// The parsed Json object holds one value per key, so repeated keys are kept here as paths and
// checked on each read.
struct Document {
  Json value;
  std::set<Path> repeated;  // path of the object + the repeated key
};

// `frames` mirrors the open containers and `path` holds one component for each container below the
// root. A top-level key therefore has the path {"kchoices"}, and a second "content" inside
// choices[i].message is recorded as {"kchoices", "a", "kmessage", "kcontent"}.
std::expected<Document, std::string> parse_document(std::string_view text) {
  struct Frame {
    bool object = false;
    std::string last_key;
    std::set<std::string> seen;
  };
  Document doc;
  std::vector<Frame> frames;
  Path path;
  // The new container is named by its place in the parent: the parent's last key if the parent is
  // an object, the element marker if it is an array. The root adds nothing.
  auto enter = [&](bool object) {
    if (!frames.empty()) {
      path.push_back(frames.back().object ? key_component(frames.back().last_key) : kElement);
    }
    frames.push_back(Frame{object, {}, {}});
  };
  // The path is popped only when a parent frame remains, which matches `enter`, where the root
  // pushed no component.
  auto leave = [&] {
    frames.pop_back();
    if (!frames.empty()) path.pop_back();
  };
  Json::parser_callback_t callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        enter(true);
        break;
      case Json::parse_event_t::array_start:
        enter(false);
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        leave();
        break;
      case Json::parse_event_t::key: {
        auto& frame = frames.back();
        frame.last_key = parsed.get<std::string>();
        // An insert that fails means this object has already held the key, however many times it
        // repeats.
        if (!frame.seen.insert(frame.last_key).second) {
          Path at = path;
          at.push_back(key_component(frame.last_key));
          doc.repeated.insert(std::move(at));
        }
        break;
      }
      case Json::parse_event_t::value:
        break;
    }
    // Returning true keeps every parsed value in the result; the callback only observes.
    return true;
  };
  if (nests_deeper_than(text)) return std::unexpected(too_deep_error());
  try {
    doc.value = Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::exception& e) {
    // nlohmann prefixes its messages with "[json.exception.…] ", which says nothing to a reader.
    std::string what = e.what();
    if (what.starts_with("[json.exception.")) {
      const auto close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    return std::unexpected(what);
  }
  return doc;
}

// Reads the listed field `key` of the object `obj` found at `path`.
std::expected<const Json*, std::string> field(const Document& doc, const Json& obj,
                                              const Path& path, std::string_view key) {
  Path at = path;
  at.push_back(key_component(key));
  // The duplicate check runs before the lookup, because `obj` does hold a value for a repeated key
  // and would otherwise pass.
  if (doc.repeated.contains(at))
    return std::unexpected("duplicate field `" + std::string(key) + "`");
  const auto it = obj.find(std::string(key));
  if (it == obj.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  return &*it;
}

// Returns a view into `content_type`, or an empty view when no charset parameter exists. For
// `text/plain; Charset="utf-8"` the name is lowercased to "charset", the quotes are stripped, and
// the result is utf-8.
std::string_view charset_of(std::string_view content_type) {
  // type/subtype; name=value; name="value"
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = trim_white_space(rest.substr(0, next));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos) {
      std::string name(trim_white_space(param.substr(0, eq)));
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      std::string_view value = trim_white_space(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (name == "charset") return value;
    }
    // `next` is an offset within `rest`, which starts one past `pos`, so the next ';' sits at pos
    // + 1 + next in the whole string.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

}  // namespace

std::string chat_request_body(std::string_view model, std::string_view system_prompt,
                              std::string_view user_text) {
  auto message = [](std::string_view role, std::string_view content) {
    Json m = Json::object();
    m["role"] = role;
    m["content"] = content;
    return m;
  };
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = Json::array({message("system", system_prompt), message("user", user_text)});
  // A double: a float 0.2 would print as 0.20000000298023224.
  body["temperature"] = 0.2;
  Json provider = Json::object();
  provider["sort"] = "latency";
  body["provider"] = std::move(provider);
  // Recognised text may hold broken UTF-8; it goes out with U+FFFD instead of failing the request.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<std::optional<std::string>, std::string> read_chat_response(std::string_view body) {
  auto doc = parse_document(body);
  if (!doc) return std::unexpected(doc.error());
  const Json& root = doc->value;
  if (!root.is_object()) return std::unexpected(invalid_type(root, "struct ChatResponse"));
  auto choices = field(*doc, root, {}, "choices");
  if (!choices) return std::unexpected(choices.error());
  if (!(*choices)->is_array()) return std::unexpected(invalid_type(**choices, "a sequence"));

  // These paths must match what `parse_document` records: the "choices" key, any array element,
  // then "message".
  const Path choice_path = {key_component("choices"), kElement};
  const Path message_path = {key_component("choices"), kElement, key_component("message")};
  std::optional<std::string> first;
  // Every choice must be well formed, not only the first one that is used.
  for (const Json& choice : **choices) {
    if (!choice.is_object()) return std::unexpected(invalid_type(choice, "struct Choice"));
    auto message = field(*doc, choice, choice_path, "message");
    if (!message) return std::unexpected(message.error());
    if (!(*message)->is_object()) {
      return std::unexpected(invalid_type(**message, "struct AssistantMessage"));
    }
    auto content = field(*doc, **message, message_path, "content");
    if (!content) return std::unexpected(content.error());
    if (!(*content)->is_string()) return std::unexpected(invalid_type(**content, "a string"));
    // Only the first choice supplies the text. An empty array yields nothing, which the caller
    // reports as no choices.
    if (!first) first = (*content)->get<std::string>();
  }
  return first;
}

// Any shape mismatch gives nothing, so the caller falls back to quoting the whole body.
std::optional<std::string> read_api_error(std::string_view body) {
  auto doc = parse_document(body);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  auto error = field(*doc, doc->value, {}, "error");
  if (!error || !(*error)->is_object()) return std::nullopt;
  auto message = field(*doc, **error, {key_component("error")}, "message");
  if (!message || !(*message)->is_string()) return std::nullopt;
  return (*message)->get<std::string>();
}

// The code becomes "404" followed by a space and the reason phrase when `http_reason_phrase` knows
// one; otherwise the number stands alone.
std::string status_text(long code) {
  std::string text = std::to_string(code);
  if (const auto phrase = shell::http_reason_phrase(code); !phrase.empty())
    text.append(" ").append(phrase);
  return text;
}

std::string decode_body(std::string_view bytes, std::string_view content_type) {
  return decode_to_utf8(bytes, charset_of(content_type));
}

std::optional<std::string> loopback_base_url(std::string_view value) {
  return shell::loopback_base_url(value, {"http", "https"}, false);
}

// The loopback flag lets the client allow plain http and skip proxies. A value that is set but not
// loopback is logged and ignored.
ChatEndpoint chat_endpoint() {
  const char* value = std::getenv(kTestBaseVariable);
  if (value != nullptr && *value != '\0') {
    if (auto base = loopback_base_url(value)) return {*base + std::string(kChatPath), true};
    log::warn("vozelle_lib", std::string(kTestBaseVariable) +
                                 " ignored: only http(s)://127.0.0.1[:port], "
                                 "http(s)://localhost[:port] or http(s)://[::1][:port] may "
                                 "stand in for the chat service");
  }
  return {std::string(kServiceBase) + std::string(kChatPath), false};
}

std::string redact(std::string text, std::string_view secret) {
  // An empty secret would match at every position and never let the loop end.
  if (secret.empty()) return text;
  constexpr std::string_view kMark = "[redacted]";
  // The search resumes after the inserted mark, so a secret that occurs inside "[redacted]" itself
  // (say "red") is not replaced again, and the loop ends.
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kMark.size())) {
    text.replace(at, secret.size(), kMark);
  }
  return text;
}

}  // namespace vz::refinement
