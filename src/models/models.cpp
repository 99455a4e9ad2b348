/*
 * Lists the catalogue's models with their files on disk, and downloads one model with libcurl.
 * download_model registers a cancel flag under the model's name in the shared downloads map, fills
 * a Transfer and lets libcurl drive on_header and on_body on its own thread. on_header follows
 * each response head of a redirect chain and opens the part file only when a 2xx head ends;
 * on_body writes into that file, checks the cancel flag and emits progress. Afterwards the
 * recorded cancel, I/O error or refused status picks the failure text, and only a complete,
 * flushed and synced part file is renamed over the model file.
 */
#include "models/models.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "shell/http_status.h"
#include "shell/log.h"
#include "shell/loopback_url.h"
#include "shell/utf8.h"
#include "core/tray_requests.h"

namespace vz {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vozelle_lib::models";

// Text of an errno value as the operating system words it; this is the failure text for opening,
// writing, syncing and closing the part file.
std::string os_error_text(int err) {
  return std::system_category().message(err);
}

// Used both for a status that on_header refused and for the code libcurl last saw when no response
// was accepted.
std::string status_failure(long code) {
  return "Failed to download: " + shell::http_status_display(code);
}

// Only `line` is lower-cased (ASCII A-Z), so `prefix` must already be lower case: "Content-Length:
// 5" matches "content-length:".
bool iequals_prefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a =
        line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] - 'A' + 'a') : line[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

// Also strips CR and LF at the end, because libcurl hands each header line over with its line
// break: " 42\r\n" becomes "42".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// curl_global_init runs once per process, before the first easy handle, even when two downloads
// start at the same time.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One transfer's state, shared with libcurl's callbacks.
struct Transfer {
  // Source of the event sink for progress events.
  App* app = nullptr;
  std::string name;
  // Where the body goes until it is complete.
  fs::path part_path;
  // Shared with the downloads map; cancel_model_download sets it from another thread, and on_body
  // checks it before each block.
  std::shared_ptr<std::atomic<bool>> cancel;

  // The response whose head is being read. libcurl reports every response of a redirect chain.
  long status = 0;
  // Reset at each status line, so a redirect's length never counts for the final body.
  std::optional<std::uint64_t> content_length;
  // A 3xx head with a non-empty Location is taken as a redirect that libcurl follows.
  bool has_location = false;

  // Non-null only once a 2xx head has ended; on_body refuses any body while it is null.
  std::FILE* file = nullptr;
  // The accepted response's announced length, 0 when none: then neither progress events nor the
  // completeness check happen.
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;

  // Outcomes recorded by the callbacks. Aborting from a callback only gives libcurl a generic
  // write error, so download_model checks these first.
  bool cancelled = false;
  std::optional<long> refused_status;
  std::optional<std::string> io_error;

  // Closes a file still open when the Transfer goes out of scope without discard.
  ~Transfer() {
    if (file) std::fclose(file);
  }

  // O_TRUNC makes a part file left by an earlier attempt start again from zero. A failure fills
  // io_error, which makes on_header abort the transfer. Errors from create_directories are
  // ignored, because the open reports them.
  bool open_part() {
    std::error_code ec;
    fs::create_directories(part_path.parent_path(), ec);
    const int fd = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      io_error = os_error_text(errno);
      return false;
    }
    // When fdopen fails the raw descriptor is closed here, since no FILE owns it.
    file = ::fdopen(fd, "wb");
    if (!file) {
      io_error = os_error_text(errno);
      ::close(fd);
      return false;
    }
    return true;
  }

  // Closes without keeping anything.
  void discard() {
    if (file) {
      std::fclose(file);
      file = nullptr;
    }
    // The part file may not exist (nothing accepted yet), so the error is ignored.
    std::error_code ec;
    fs::remove(part_path, ec);
  }
};

// libcurl calls this for each header line, including the status line and the blank line that end
// every head. Returning anything other than n aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  // A status line starts a new response, so the per-response state is cleared. "HTTP/1.1 302
  // Found" gives 302; a code that cannot be read stays 0 and is refused when the head ends.
  if (line.starts_with("HTTP/")) {
    t.status = 0;
    t.content_length.reset();
    t.has_location = false;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      const auto code = line.substr(sp + 1);
      std::from_chars(code.data(), code.data() + code.size(), t.status);
    }
    return n;
  }
  if (trim(line).empty()) {
    // End of one response head.
    if (t.status >= 100 && t.status < 200) return n;
    if (t.status >= 300 && t.status < 400 && t.has_location) return n;  // followed
    // Anything else outside 2xx is recorded and aborts, e.g. 404, or a 3xx without a Location.
    if (t.status < 200 || t.status > 299) {
      t.refused_status = t.status;
      return 0;
    }
    // Opening the part file only now means that a refused or redirecting response never creates or
    // truncates it.
    t.total = t.content_length.value_or(0);
    t.downloaded = 0;
    if (!t.open_part()) return 0;
    return n;
  }
  if (iequals_prefix(line, "content-length:")) {
    // 15 is the length of "content-length:". Only an all-digit value is kept: "12abc" or an empty
    // value leaves the length unknown.
    const auto v = trim(line.substr(15));
    std::uint64_t len = 0;
    const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), len);
    if (ec == std::errc() && p == v.data() + v.size()) t.content_length = len;
  } else if (iequals_prefix(line, "location:")) {
    // 9 is the length of "location:".
    t.has_location = !trim(line.substr(9)).empty();
  }
  return n;
}

// libcurl calls this for each piece of body; returning 0 aborts the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.file) {
    // A body that belongs to no accepted response (a redirect libcurl did not follow).
    t.refused_status = t.status;
    return 0;
  }
  // A cancel takes effect at the next block, not in the middle of one.
  if (t.cancel->load()) {
    t.cancelled = true;
    return 0;
  }
  t.downloaded += n;
  if (std::fwrite(data, 1, n, t.file) != n) {
    t.io_error = os_error_text(errno);
    return 0;
  }
  // Sent only when a length was announced and an event sink exists: 16384 of 65536 bytes gives
  // progress 25.0.
  if (t.total != 0 && t.app->events) {
    Json payload = Json::object();
    payload["downloaded"] = t.downloaded;
    payload["model"] = t.name;
    payload["progress"] = static_cast<double>(t.downloaded) / static_cast<double>(t.total) * 100.0;
    payload["total"] = t.total;
    t.app->events->emit_all("model-download-progress", payload);
  }
  return n;
}

}  // namespace

bool is_catalogue_model(std::string_view name) {
  // An exact, case-sensitive match: "Tiny" is not a catalogue model.
  return std::find(MODEL_NAMES.begin(), MODEL_NAMES.end(), name) != MODEL_NAMES.end();
}

bool is_plain_model_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The string_view is given length 3 so that the NUL belongs to the set; a plain C string would
  // end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

fs::path model_file_path(const platform::Folders& folders, std::string_view name) {
  // With data_home "/home/u/.local/share" and name "base", the result is
  // /home/u/.local/share/vozelle/models/ggml-base.bin. A failure to create the folder is ignored.
  fs::path base = !folders.data_home.empty() ? folders.data_home : folders.home;
  const fs::path dir = base / "vozelle" / "models";
  std::error_code ec;
  if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);
  return dir / ("ggml-" + std::string(name) + ".bin");
}

fs::path model_file_path(App& app, std::string_view name) {
  return model_file_path(app.ports.folders, name);
}

Json serialize_model_info(const ModelInfo& info) {
  Json j = Json::object();
  j["name"] = info.name;
  j["exists"] = info.exists;
  j["size"] = info.size;
  j["path"] = info.path;
  return j;
}

// One entry per catalogue name, in catalogue order. A file whose status or size cannot be read is
// listed as absent with size 0. Through model_file_path, listing also creates the models folder.
std::vector<ModelInfo> list_models(App& app) {
  std::vector<ModelInfo> out;
  for (const auto name : MODEL_NAMES) {
    const fs::path path = model_file_path(app, name);
    ModelInfo info;
    info.name = std::string(name);
    info.path = lossy_utf8(path.native());
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (!ec && fs::exists(st)) {
      const auto size = fs::file_size(path, ec);
      if (!ec) {
        info.exists = true;
        info.size = size;
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

Json get_models(App& app) {
  Json list = Json::array();
  for (const auto& info : list_models(app)) list.push_back(serialize_model_info(info));
  return list;
}

std::string choose_model_repository(const char* env_value, std::string_view built_in) {
  auto strip = [](std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  };
  if (!env_value || !*env_value) return strip(std::string(built_in));
  if (auto base = shell::loopback_base_url(env_value, {"http", "https"}, true)) return *base;
  log::warn(kTarget, "VOZELLE_TEST_MODEL_REPOSITORY ignored, not a loopback address: " +
                         std::string(env_value));
  return strip(std::string(built_in));
}

std::string model_repository() {
  // Static, so the variable is read on the first call only; later changes to it are not seen.
  static const std::string repo =
      choose_model_repository(std::getenv("VOZELLE_TEST_MODEL_REPOSITORY"), VZ_MODEL_REPOSITORY);
  return repo;
}

std::string model_download_url(std::string_view repository, std::string_view name) {
  return std::string(repository) + "/resolve/main/ggml-" + std::string(name) + ".bin";
}

std::expected<std::string, std::string> download_model(App& app, const std::string& name) {
  // Defaults: model_repository(), 600 s for the whole transfer, redirects to https only, tray
  // rebuild on success.
  return download_model(app, name, DownloadOptions{});
}

std::expected<std::string, std::string> download_model(App& app, const std::string& name,
                                                       const DownloadOptions& options) {
  // Only the fixed catalogue names reach the file name and the URL.
  if (!is_catalogue_model(name)) return std::unexpected("Invalid model name: " + name);
  const fs::path path = model_file_path(app, name);
  const std::string url = model_download_url(options.repository, name);

  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto downloads = app.state->downloads;
  // Two writers of one part file would corrupt it; the first download goes on.
  const bool registered = downloads->with([&](auto& m) { return m.emplace(name, flag).second; });
  if (!registered) return std::unexpected("Download already in progress: " + name);
  // Removes this download's own entry only, whatever the outcome.
  struct Unregister {
    std::shared_ptr<CancelFlags> downloads;
    std::string name;
    std::shared_ptr<std::atomic<bool>> flag;
    // The flag is compared so that a later download registered under the same name keeps its
    // entry. It runs at every return through the destructor, and earlier through the explicit call
    // on success.
    void operator()() {
      downloads->with([&](auto& m) {
        const auto it = m.find(name);
        if (it != m.end() && it->second == flag) m.erase(it);
      });
    }
    ~Unregister() { (*this)(); }
  } unregister{downloads, name, flag};

  ensure_curl();
  // The handle is cleaned up on every return.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));

  Transfer t;
  t.app = &app;
  t.name = name;
  t.part_path = fs::path(path.native() + ".part");
  t.cancel = flag;

  // libcurl writes its detailed message here on failure; the zeroed buffer means none.
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // No signals for timeouts, since the transfer runs on a task thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Seconds to milliseconds: 600 s gives 600000 ms.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count() * 1000));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
  // The first address may be http or https; redirects go to https only unless the options allow
  // plain http.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                   options.allow_plain_redirects ? "http,https" : "https");
  // Without this, a proxy's answer to CONNECT would reach on_header as one more head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Fewer, larger socket reads; libcurl still hands the body over in pieces of at most 16 KiB.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  // Blocks until the transfer ends; both callbacks run on this thread.
  const CURLcode rc = curl_easy_perform(h);

  // discard closes and deletes the part file; the existing model file stays as it was.
  auto fail = [&](std::string text) -> std::expected<std::string, std::string> {
    t.discard();
    return std::unexpected(std::move(text));
  };
  if (t.cancelled) return fail("Download cancelled");
  if (t.io_error) return fail(*t.io_error);
  if (t.refused_status) return fail(status_failure(*t.refused_status));
  // libcurl's detailed message is preferred over the code's generic text.
  if (rc != CURLE_OK) return fail(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
  // The transfer ended without any accepted 2xx head, so the last code libcurl saw is reported.
  if (!t.file) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return fail(status_failure(code));
  }
  // Announced 1000 bytes, received 900: fail. Without an announced length (total 0) there is no
  // check.
  if (t.total != 0 && t.downloaded != t.total) {
    return fail("Download incomplete: received " + std::to_string(t.downloaded) + " of " +
                std::to_string(t.total) + " bytes");
  }
  // The model file is replaced only by a complete body that has reached the disk.
  if (std::fflush(t.file) != 0 || ::fsync(::fileno(t.file)) != 0) return fail(os_error_text(errno));
  // The pointer is cleared before fclose, so the discard in fail does not close it a second time
  // but still removes the part file.
  std::FILE* f = t.file;
  t.file = nullptr;
  if (std::fclose(f) != 0) return fail(os_error_text(errno));
  std::error_code ec;
  // The rename stays within the models folder and replaces an existing model file in one step.
  fs::rename(t.part_path, path, ec);
  if (ec) return fail(ec.message());

  // The entry is removed before the success callback runs, so by then the name is free for a new
  // download.
  unregister();
  std::string reply = lossy_utf8(path.native());
  if (options.on_success) {
    options.on_success(app);
  } else {
    rebuild_tray_menu(app);
  }
  return reply;
}

bool cancel_model_download(CancelFlags& downloads, const std::string& name) {
  // Only sets the flag, under the map's lock; the transfer sees it at its next body block.
  return downloads.with([&](auto& m) {
    const auto it = m.find(name);
    if (it == m.end()) return false;
    it->second->store(true);
    return true;
  });
}

bool cancel_download_model(App& app, const std::string& name) {
  return cancel_model_download(*app.state->downloads, name);
}

}  // namespace vz
