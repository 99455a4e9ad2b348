/*
 * Fetches the update manifest and package over https with libcurl, checks the package's signature
 * against the build's public key, and installs it. build_updater_config fills an UpdaterConfig
 * from build info and, only when the built-in endpoint is loopback, from test environment
 * variables. Updater::build refuses a config without an https endpoint or with a malformed key.
 * Callers check for a Release, download it, then install the bytes; download hands bytes back only
 * after the signature verifies and its signed version matches the release. fetch is the single GET
 * behind both, capping the body and ending early when the stop flag is set.
 */
#include "updates/updater.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "core/build_info.h"
#include "shell/http_status.h"
#include "shell/log.h"
#include "shell/loopback_url.h"
#include "updates/package.h"

namespace vz::updates {
namespace {

// Appended to the loopback base address that a test run gives in place of the built-in feed.
constexpr std::string_view kManifestPath = "/tools/vozelle/latest.json";

// The authority of an https address ("127.0.0.1:8443"), or nothing for another scheme.
std::optional<std::string_view> https_authority(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  return url.substr(0, url.find_first_of("/?#"));
}

struct Fetched {
  long status = 0;
  std::vector<std::uint8_t> body;
};

// Handed to on_data through CURLOPT_WRITEDATA; `over` records that the cap, not the network, ended
// the transfer.
struct Sink {
  std::vector<std::uint8_t>* body;
  std::size_t cap;
  bool over = false;
};

// Returning fewer bytes than libcurl passed makes it fail the transfer. With the 1,048,576-byte
// manifest cap, a body at 1,048,000 bytes receiving 1,000 more reaches 1,049,000 and stops.
size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->body->size() + n > sink->cap) {
    sink->over = true;
    return 0;  // ends the transfer
  }
  sink->body->insert(sink->body->end(), data, data + n);
  return n;
}

// Returning non-zero makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which fetch reports as
// quitting.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;  // non-zero ends it
}

// One GET. Redirects are followed to https addresses only; the test CA applies to loopback
// addresses only, and they never go through a proxy.
std::expected<Fetched, std::string> fetch(const UpdaterConfig& config, const std::string& url,
                                          bool json, std::size_t cap, std::string_view what) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return std::unexpected("error sending request for url (" + url + "): no HTTP client");
  Fetched out;
  Sink sink{&out.body, cap};
  char error[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  if (json) headers = curl_slist_append(headers, "Accept: application/json");
  // The list must stay alive until curl_easy_perform returns, since CURLOPT_HTTPHEADER keeps only
  // the pointer.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          curl_slist_free_all);
  const std::string agent = "vozelle/" + config.current_version;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Both the first request and every redirect are limited to https.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer ends; a slow but moving one may take as long as it needs.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Below 1 byte a second for 60 seconds the transfer ends; there is no overall time limit.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (config.stop) {
    // Called about once a second even while nothing arrives.
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, config.stop);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  // Only loopback addresses skip any proxy and may use the test CA; others keep libcurl's default
  // CA and proxy settings.
  if (is_loopback_url(url)) {
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    if (!config.loopback_ca.empty())
      curl_easy_setopt(c, CURLOPT_CAINFO, config.loopback_ca.c_str());
  }
  const CURLcode rc = curl_easy_perform(c);
  // Checked before the return code, since the cap ends the transfer with a write error that would
  // otherwise read as a network failure.
  if (sink.over)
    return std::unexpected(std::string(what) + " is larger than the limit of " +
                           std::to_string(cap) + " bytes");
  if (rc == CURLE_ABORTED_BY_CALLBACK)
    return std::unexpected(std::string(what) + " request ended: the program is quitting");
  if (rc != CURLE_OK) {
    const std::string why = error[0] != 0 ? error : curl_easy_strerror(rc);
    return std::unexpected("error sending request for url (" + url + "): " + why);
  }
  // A non-2xx status still returns a Fetched; callers judge the status themselves.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

bool success(long status) {
  return status >= 200 && status < 300;
}

}  // namespace

bool is_loopback_url(std::string_view url) {
  return shell::is_loopback_url(url, {"https"});
}

UpdaterConfig build_updater_config(const std::filesystem::path& app_dir,
                                   const std::string& executable) {
  const BuildInfo& info = build_info();
  UpdaterConfig config;
  config.endpoint = std::string(info.update_endpoint);
  config.public_key = std::string(info.update_pubkey);
  config.current_version = std::string(info.version);
  config.app_dir = app_dir;
  config.executable = executable;
  // A build whose endpoint is not loopback ignores both test variables.
  if (!is_loopback_url(config.endpoint)) return config;
  // An unset or empty variable leaves the endpoint alone; one that is not a loopback https base is
  // logged and ignored.
  if (const char* base = std::getenv(kTestBaseVariable); base != nullptr && *base != '\0') {
    if (auto b = shell::loopback_base_url(base, {"https"}, false)) {
      config.endpoint = *b + std::string(kManifestPath);
    } else {
      log::warn("vozelle_lib::updates", std::string(kTestBaseVariable) +
                                            " ignored: only https://127.0.0.1[:port], "
                                            "https://localhost[:port] or https://[::1][:port] may "
                                            "stand in for the feed");
    }
  }
  if (const char* ca = std::getenv(kTestCaVariable); ca != nullptr) config.loopback_ca = ca;
  return config;
}

// Order: an empty endpoint, then a non-https one, then a malformed key; the parsed key is stored
// for download to verify against.
std::expected<Updater, std::string> Updater::build(UpdaterConfig config) {
  if (config.endpoint.empty())
    return std::unexpected(std::string("Updater does not have any endpoints set."));
  if (!https_authority(config.endpoint))
    return std::unexpected("the updater endpoint is not https: " + config.endpoint);
  auto key = read_public_key_setting(config.public_key);
  if (!key) return std::unexpected("the updater public key is malformed: " + key.error());
  return Updater(std::move(config), *key);
}

std::expected<std::optional<Release>, std::string> Updater::check() const {
  // The manifest is small; a large answer is not one.
  auto got = fetch(config_, config_.endpoint, true, std::size_t{1} << 20, "the update manifest");
  if (!got) return std::unexpected(got.error());
  if (!success(got->status))
    return std::unexpected("Manifest request failed with status: " +
                           shell::http_status_display(got->status));
  const std::string_view body(reinterpret_cast<const char*>(got->body.data()), got->body.size());
  // Yields no Release, rather than an error, when the manifest offers nothing newer.
  return read_manifest(body, config_.current_version);
}

std::expected<std::vector<std::uint8_t>, std::string> Updater::download(
    const Release& release) const {
  auto got = fetch(config_, release.url, false, config_.max_package_bytes, "the update package");
  if (!got) return std::unexpected(got.error());
  if (!success(got->status))
    return std::unexpected("Download request failed with status: " +
                           shell::http_status_display(got->status));
  // On success the result is the signature's trusted comment, which signed_version reads next.
  auto trusted = verify_signature(got->body, release.signature, key_);
  if (!trusted) return std::unexpected(trusted.error());
  const auto version = signed_version(*trusted);
  if (!version)
    return std::unexpected("signature: the trusted comment names no version: " + *trusted);
  // An exact text comparison: a manifest version "v1.2.3" against a signed "1.2.3" is refused.
  if (*version != release.version)
    return std::unexpected("signature: the package is signed as version " + *version +
                           ", not as the offered " + release.version);
  return std::move(got->body);
}

std::expected<void, std::string> Updater::install(const Release&,
                                                  std::span<const std::uint8_t> bytes) const {
  // Hands over the bytes as given, so they should be the ones download returned after verifying
  // them.
  return install_package(bytes, config_.app_dir, config_.executable);
}

}  // namespace vz::updates
