// The shared HTTP client and the chat request itself.
#include <curl/curl.h>

#include <array>
#include <cctype>
#include <mutex>
#include <vector>

#include "core/fatal.h"
#include "refinement/chat_wire.h"
#include "refinement/refinement.h"
#include "refinement/unicode_text.h"
#include "shell/unicode.h"

namespace vz::refinement {
namespace {

// Without a configured referer the header is left out.
constexpr std::string_view kReferer = VZ_HTTP_REFERER;
constexpr std::string_view kTitle = "Vozelle";
constexpr long kKeepAliveSeconds = 60;
// Idle handles kept for reuse; more only live as long as a burst of concurrent requests.
constexpr std::size_t kIdleHandles = 4;

struct Received {
  long status = 0;
  std::string content_type;
  std::string body;
  bool interim = false;       // the headers being read belong to a 1xx answer
  bool headers_done = false;  // the final answer's headers are all in
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Received*>(user)->body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& r = *static_cast<Received*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK", "HTTP/2 200": a new answer starts (after 1xx ones, or none).
    const std::size_t sp = line.find(' ');
    r.interim = sp != std::string_view::npos && line.substr(sp + 1).starts_with("1");
    r.headers_done = false;
    r.content_type.clear();
  } else if (trim_white_space(line).empty()) {
    if (!r.interim) r.headers_done = true;
  } else if (line.size() > 13) {
    std::string name(line.substr(0, 13));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-type:") r.content_type = std::string(trim_white_space(line.substr(13)));
  }
  return size * count;
}

// One process-wide client. libcurl keeps open connections in the easy handle that made them and
// does not support sharing a connection cache between concurrent threads, so idle handles are
// pooled: a request takes the most recently used one (and with it its live connection) and
// concurrent requests each get their own. DNS results and TLS sessions are shared by all.
class LlmHttpClient {
 public:
  static LlmHttpClient& instance() {
    static LlmHttpClient* client = build();
    return *client;
  }

  std::expected<Received, std::string> post(const ChatEndpoint& endpoint, const curl_slist* headers,
                                            const std::string& body,
                                            std::chrono::milliseconds timeout) {
    CURL* h = take();
    if (h == nullptr) {
      return std::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
    }
    Received r;
    std::array<char, CURL_ERROR_SIZE> error{};
    // A reset keeps the handle's live connections and caches and clears every option.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_URL, endpoint.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, endpoint.loopback ? "http,https" : "https");
    if (endpoint.loopback) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // The key must reach only the service: never follow a redirect, never show a proxy the
    // request headers.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
    const CURLcode code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    // The handle must not point at this stack frame once it is back in the pool.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    give_back(h);
    if (code != CURLE_OK) {
      std::string why(trim_white_space(error.data()));
      if (why.empty()) why = curl_easy_strerror(code);
      if (r.headers_done) return std::unexpected("Failed to read OpenRouter response: " + why);
      return std::unexpected("OpenRouter request failed: " + why);
    }
    return r;
  }

 private:
  LlmHttpClient() = default;

  static LlmHttpClient* build() {
    auto* c = new LlmHttpClient();  // lives until the program ends
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("Failed to build HTTP client");
    c->share_ = curl_share_init();
    if (c->share_ == nullptr ||
        curl_share_setopt(c->share_, CURLSHOPT_LOCKFUNC, &LlmHttpClient::lock) != CURLSHE_OK ||
        curl_share_setopt(c->share_, CURLSHOPT_UNLOCKFUNC, &LlmHttpClient::unlock) != CURLSHE_OK ||
        curl_share_setopt(c->share_, CURLSHOPT_USERDATA, c) != CURLSHE_OK ||
        curl_share_setopt(c->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(c->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      fatal("Failed to build HTTP client");
    }
    // The first handle proves that the TLS and network layers can be set up at all.
    CURL* first = curl_easy_init();
    if (first == nullptr) fatal("Failed to build HTTP client");
    c->idle_.push_back(first);
    return c;
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<LlmHttpClient*>(user)->locks_.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<LlmHttpClient*>(user)->locks_.at(static_cast<std::size_t>(data)).unlock();
  }

  CURL* take() {
    {
      std::lock_guard guard(pool_mutex_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* h) {
    {
      std::lock_guard guard(pool_mutex_);
      if (idle_.size() < kIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex pool_mutex_;
  std::vector<CURL*> idle_;
};

struct HeaderList {
  curl_slist* list = nullptr;
  bool complete = true;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer == nullptr) {
      complete = false;
    } else {
      list = longer;
    }
  }
};

// A line break in the key would let it write further request headers.
bool fits_in_header(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

constexpr std::string_view kRefineKeyError =
    "API key vazia — configure em Configurações → Refinamento";
constexpr std::string_view kTranslateKeyError =
    "API key vazia — configure em Configurações → Tradução";
constexpr std::string_view kModelError = "Modelo OpenRouter vazio — ex: google/gemini-flash-latest";

}  // namespace

void init_llm_http_client() {
  LlmHttpClient::instance();
}

std::expected<std::string, std::string> complete_chat(std::string_view system_prompt,
                                                      std::string_view user_text,
                                                      std::string_view model,
                                                      std::string_view api_key,
                                                      std::chrono::milliseconds timeout) {
  auto& client = LlmHttpClient::instance();
  const std::string_view key = trim_white_space(api_key);
  if (!fits_in_header(key)) {
    return std::unexpected(std::string(
        "OpenRouter request failed: the API key holds a line break or another control character"));
  }
  HeaderList headers;
  headers.add("Authorization: Bearer " + std::string(key));
  if (!kReferer.empty()) headers.add("HTTP-Referer: " + std::string(kReferer));
  headers.add("X-Title: " + std::string(kTitle));
  headers.add("Content-Type: application/json");
  // libcurl would otherwise hold back a large body for a "100 Continue" that may never come.
  headers.add("Expect:");
  if (!headers.complete) {
    return std::unexpected("OpenRouter request failed: " +
                           std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  }

  const std::string body = chat_request_body(model, system_prompt, user_text);
  auto received = client.post(chat_endpoint(), headers.list, body, timeout);
  if (!received) return std::unexpected(received.error());  // transport errors name no header

  // A service that echoes the key back must not carry it into error texts and logs.
  auto fail = [key](std::string text) { return std::unexpected(redact(std::move(text), key)); };
  const std::string text = decode_body(received->body, received->content_type);
  const long status = received->status;
  if (status < 200 || status > 299) {
    if (auto message = read_api_error(text)) {
      return fail("OpenRouter " + status_text(status) + " — " + *message);
    }
    return fail("OpenRouter " + status_text(status) + ": " + text);
  }
  auto answer = read_chat_response(text);
  if (!answer) return fail("Bad OpenRouter response: " + answer.error() + " — body: " + text);
  if (!answer->has_value()) return fail("OpenRouter returned no choices");
  return std::string(trim_white_space(**answer));
}

namespace {

// Refinement and translation check their inputs alike; only the text of a missing key differs.
std::expected<std::string, std::string> checked_chat(const std::string& system_prompt,
                                                     std::string_view text, std::string_view model,
                                                     std::string_view api_key,
                                                     std::string_view key_error,
                                                     std::chrono::milliseconds timeout) {
  const std::string_view input = trim_white_space(text);
  if (input.empty()) return std::string();
  const std::string_view key = trim_white_space(api_key);
  if (key.empty()) return std::unexpected(std::string(key_error));
  const std::string cleaned_model = trim_leading_non_alphanumeric(trim_white_space(model));
  if (cleaned_model.empty()) return std::unexpected(std::string(kModelError));
  return complete_chat(system_prompt, input, cleaned_model, key, timeout);
}

}  // namespace

std::expected<std::string, std::string> refine_text(std::string_view text,
                                                    std::string_view language,
                                                    std::string_view glossary,
                                                    std::string_view level, std::string_view model,
                                                    std::string_view api_key,
                                                    std::chrono::milliseconds timeout) {
  return checked_chat(refinement_prompt(language, glossary, level), text, model, api_key,
                      kRefineKeyError, timeout);
}

std::expected<std::string, std::string> translate_text(std::string_view text,
                                                       std::string_view target_language,
                                                       std::string_view model,
                                                       std::string_view api_key,
                                                       std::chrono::milliseconds timeout) {
  return checked_chat(translation_prompt(target_language), text, model, api_key, kTranslateKeyError,
                      timeout);
}

}  // namespace vz::refinement
