/*
 * Address checks here rest on libcurl's own parse: ParsedUrl owns a libcurl URL handle and hands
 * out its parts as strings. loopback_with_scheme needs a successful parse, an allowed scheme and a
 * loopback host; loopback_base_url also refuses credentials, options, query, fragment and port 0,
 * limits the path, and requires libcurl's rewritten text to match the input.
 */
#include "shell/loopback_url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace vz::shell {
namespace {

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// The parts of an address that libcurl's URL parser gives, by its own names.
class ParsedUrl {
 public:
  // ok_ is true only when the handle exists, the text holds no NUL and libcurl accepts the whole
  // text; callers check ok() before get().
  explicit ParsedUrl(std::string_view text) : url_(curl_url(), curl_url_cleanup) {
    // A NUL would end the text early for libcurl but not for the caller.
    ok_ = url_ && text.find('\0') == std::string_view::npos &&
          curl_url_set(url_.get(), CURLUPART_URL, std::string(text).c_str(), 0) == CURLUE_OK;
  }
  bool ok() const { return ok_; }
  std::optional<std::string> get(CURLUPart part) const {
    CurlText out;
    // A part the address lacks gives nullopt, which is how loopback_base_url tells that user,
    // query and the rest are absent.
    if (curl_url_get(url_.get(), part, &out.text, 0) != CURLUE_OK || !out.text) return std::nullopt;
    return std::string(out.text);
  }

 private:
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url_;
  bool ok_ = false;
};

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

bool loopback_with_scheme(const ParsedUrl& url, std::initializer_list<std::string_view> schemes) {
  if (!url.ok()) return false;
  const auto scheme = url.get(CURLUPART_SCHEME);
  const auto host = url.get(CURLUPART_HOST);
  return scheme && host && std::ranges::find(schemes, *scheme) != schemes.end() &&
         is_loopback_host(*host);
}

std::string_view without_final_slash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_loopback_url(std::string_view url, std::initializer_list<std::string_view> schemes) {
  return loopback_with_scheme(ParsedUrl(url), schemes);
}

std::optional<std::string> loopback_base_url(std::string_view value,
                                             std::initializer_list<std::string_view> schemes,
                                             bool path_allowed) {
  const ParsedUrl url(value);
  if (!loopback_with_scheme(url, schemes)) return std::nullopt;
  for (CURLUPart part :
       {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    if (url.get(part)) return std::nullopt;
  // An absent port is nullopt, which never equals "0", so addresses without a port pass.
  if (url.get(CURLUPART_PORT) == "0") return std::nullopt;
  if (!path_allowed && url.get(CURLUPART_PATH) != "/") return std::nullopt;
  const auto written = url.get(CURLUPART_URL);
  if (!written || without_final_slash(*written) != without_final_slash(value)) return std::nullopt;
  return std::string(without_final_slash(value));
}

}  // namespace vz::shell
