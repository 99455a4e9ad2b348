#include "transcription/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "shell/http_status.h"
#include "shell/json.h"
#include "shell/json_errors.h"
#include "shell/log.h"
#include "shell/unicode.h"
#include "shell/utf8.h"
#include "transcription/text.h"
#include "transcription/wav.h"

namespace vz {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in addr = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string curl_error_text(CURLcode code, const char* detail) {
  return detail && *detail ? std::string(detail) : std::string(curl_easy_strerror(code));
}

struct Easy {
  CURL* h = curl_easy_init();
  curl_mime* mime = nullptr;
  curl_slist* headers = nullptr;
  ~Easy() {
    if (mime) curl_mime_free(mime);
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

std::string exit_text(const std::optional<int>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

std::int64_t elapsed_ms(App& app, std::int64_t t0) {
  return app.clock->monotonic_ms() - t0;
}

// The check-and-start phase of transcribe_with_server; the caller holds the slot lock.
std::expected<RunningServer, std::string> start_server(ServerState& s, App& app,
                                                       const std::filesystem::path& model) {
  if (s.slot) {
    s.slot->child->kill();
    s.slot.reset();
  }
  kill_stale_server(app);
  auto port = find_free_port();
  if (!port) return std::unexpected(port.error());

  const std::int64_t t0 = app.clock->monotonic_ms();
  auto vad = vad_model_path(app);
  if (!vad)
    log::warn(kServerLogTarget,
              "[whisper-server] VAD model not found \xE2\x80\x94 silence may be transcribed");
  const std::string program(kServerProgram);
  if (auto found = app.launcher->resolve(program); !found)
    return std::unexpected("whisper-server sidecar not found: " + found.error());
  auto spawned = app.launcher->spawn(program, server_args(model, *port, vad));
  if (!spawned) return std::unexpected("Failed to spawn whisper-server: " + spawned.error());
  std::shared_ptr<shell::Child> child = std::move(*spawned);

  const auto pid = static_cast<std::uint32_t>(child->pid());
  s.server_pid.exchange(pid);
  write_server_pid(app, pid);
  auto alive = std::make_shared<std::atomic<bool>>(true);
  app.runtime->spawn([child, alive] { drain_server_events(child, alive); });

  for (;;) {
    if (!alive->load()) return std::unexpected("whisper-server exited during startup");
    if (port_accepts(*port)) break;
    if (elapsed_ms(app, t0) > kServerStartLimit.count()) {
      child->kill();
      return std::unexpected("whisper-server startup timed out");
    }
    std::this_thread::sleep_for(kServerProbeInterval);
  }
  log::info(kServerLogTarget, fmt::format("[whisper-server] {} ready on :{} in {}ms",
                                          path_text(model), *port, elapsed_ms(app, t0)));
  return RunningServer{model, std::move(child), std::move(alive), *port, vad.has_value()};
}

const std::set<std::string>& allowed_reply_keys() {
  static const std::set<std::string> keys{"text", "error"};
  return keys;
}

std::expected<std::optional<std::string>, std::string> optional_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(invalid_type(v, "a string"));
}

struct InferenceResponse {
  std::optional<std::string> text, error;
};

std::expected<InferenceResponse, std::string> decode_reply(std::string_view body) {
  // Keys named twice make the reply ambiguous: refuse it rather than pick one.
  std::optional<std::string> duplicate;
  std::set<std::string> seen;
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (allowed_reply_keys().contains(key) && !seen.insert(key).second && !duplicate)
        duplicate = key;
    }
    return true;
  };
  if (nests_deeper_than(body)) return std::unexpected(too_deep_error());
  Json v;
  try {
    v = Json::parse(body.begin(), body.end(), watch);
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != what.npos)
      what.erase(0, close + 2);
    return std::unexpected(what);
  }
  if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
  InferenceResponse r;
  if (v.is_object()) {
    for (auto& [key, value] : v.items()) {
      if (!allowed_reply_keys().contains(key)) continue;
      auto t = optional_text(value);
      if (!t) return std::unexpected(t.error());
      (key == "text" ? r.text : r.error) = std::move(*t);
    }
    return r;
  }
  if (v.is_array()) {
    if (v.size() != 2)
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct InferenceResponse with 2 elements", v.size()));
    auto text = optional_text(v[0]);
    if (!text) return std::unexpected(text.error());
    auto error = optional_text(v[1]);
    if (!error) return std::unexpected(error.error());
    return InferenceResponse{std::move(*text), std::move(*error)};
  }
  return std::unexpected(invalid_type(v, "struct InferenceResponse"));
}

}  // namespace

std::expected<HttpResponse, LoopbackClient::Failure> LoopbackClient::post_form(
    std::uint16_t port, std::string_view path, const std::vector<FormPart>& parts,
    std::chrono::milliseconds limit) const {
  Easy e;
  if (!e.h) return std::unexpected(Failure{0, "cannot create an HTTP handle"});
  char detail[CURL_ERROR_SIZE] = {};
  std::string body;
  const std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http");
  // An explicitly empty proxy and a wildcard no-proxy list override every proxy variable.
  curl_easy_setopt(e.h, CURLOPT_PROXY, "");
  curl_easy_setopt(e.h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &body);
  // The server answers at once; waiting for "100 Continue" would only add a round trip.
  e.headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);

  e.mime = curl_mime_init(e.h);
  for (const auto& p : parts) {
    curl_mimepart* part = curl_mime_addpart(e.mime);
    curl_mime_name(part, p.name.c_str());
    curl_mime_data(part, p.data.data(), p.data.size());
    if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
    if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
  }
  curl_easy_setopt(e.h, CURLOPT_MIMEPOST, e.mime);

  const CURLcode rc = curl_easy_perform(e.h);
  long status = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) return std::unexpected(Failure{status, curl_error_text(rc, detail)});
  return HttpResponse{status, std::move(body)};
}

std::expected<std::shared_ptr<ServerState>, std::string> new_server_state() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return std::unexpected("the HTTP library cannot be initialised");
  CURL* probe = curl_easy_init();
  if (!probe) return std::unexpected("cannot create an HTTP handle");
  curl_easy_cleanup(probe);
  return std::make_shared<ServerState>();
}

std::expected<std::string, std::string> transcribe_with_server(ServerState& s, App& app,
                                                               const RecognitionRequest& r) {
  std::uint16_t port = 0;
  bool has_vad = false;
  {
    std::lock_guard lock(s.slot_lock);
    if (s.slot && s.slot->model_path == r.model_path && s.slot->alive->load()) {
      port = s.slot->port;
      has_vad = s.slot->has_vad;
    } else {
      auto started = start_server(s, app, r.model_path);
      if (!started) return std::unexpected(started.error());
      port = started->port;
      has_vad = started->has_vad;
      s.slot = std::move(*started);
    }
  }

  auto reply = s.client.post_form(port, "/inference", inference_form(r, has_vad), kInferenceLimit);
  if (!reply) {
    if (reply.error().status == 0)
      return std::unexpected("whisper-server request failed: " + reply.error().text);
    return std::unexpected(fmt::format("whisper-server bad response ({}): {}",
                                       shell::http_status_display(reply.error().status),
                                       reply.error().text));
  }
  return read_inference_reply(reply->status, reply->body);
}

std::expected<std::string, std::string> read_inference_reply(long status, std::string_view body) {
  auto decoded = decode_reply(body);
  if (!decoded)
    return std::unexpected(fmt::format("whisper-server bad response ({}): {}",
                                       shell::http_status_display(status), decoded.error()));
  if (decoded->error) return std::unexpected("whisper-server: " + *decoded->error);
  if (!decoded->text) return std::unexpected("whisper-server returned no text");
  return std::move(*decoded->text);
}

void preload_server_task(App& app, std::shared_ptr<ServerState> state,
                         std::filesystem::path model) {
  std::error_code ec;
  if (!std::filesystem::exists(model, ec)) return;
  const std::int64_t t0 = app.clock->monotonic_ms();
  RecognitionRequest r{encode_wav(16000), model, "pt", "", false};
  auto text = transcribe_with_server(*state, app, r);
  if (text)
    log::info(kServerLogTarget, fmt::format("[whisper-server] preloaded {} in {}ms",
                                            path_text(model), elapsed_ms(app, t0)));
  else
    log::warn(kServerLogTarget, "[whisper-server] preload failed: " + text.error());
}

void spawn_server_preload(App& app, std::filesystem::path model) {
  // The task gets its own copy of the handle: the caller's may be gone when it runs.
  app.runtime->spawn([handle = app, state = app.state->server, model = std::move(model)]() mutable {
    preload_server_task(handle, std::move(state), std::move(model));
  });
}

void stop_whisper_server(ServerState& s, App& app) {
  std::unique_lock lock(s.slot_lock, std::try_to_lock);
  if (lock.owns_lock()) {
    if (s.slot) {
      RunningServer server = std::move(*s.slot);
      s.slot.reset();
      server.child->kill();
      s.server_pid.store(0);
      return;
    }
    lock.unlock();
  }
  // The recorded pid may name a server that has ended since; end_server_process checks first.
  if (const std::uint32_t old = s.server_pid.exchange(0); old != 0) end_server_process(app, old);
}

void drain_server_events(std::shared_ptr<shell::Child> child,
                         std::shared_ptr<std::atomic<bool>> alive) {
  while (auto event = child->next_event()) {
    if (event->kind != shell::ChildEvent::Kind::Terminated) continue;
    log::warn(kServerLogTarget, "[whisper-server] exited: code=" + exit_text(event->exit_code));
    break;
  }
  alive->store(false);
}

std::filesystem::path server_pid_path(App& app) {
  return app.ports.folders.temp / kServerPidFile;
}

std::optional<std::uint32_t> parse_server_pid(std::string_view text) {
  text = trim_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t pid = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return pid;
}

void kill_stale_server(App& app) {
  const auto path = server_pid_path(app);
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream content;
  content << in.rdbuf();
  in.close();
  const std::string text = content.str();
  if (!is_utf8(text)) return;
  const auto pid = parse_server_pid(text);
  if (!pid) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  end_server_process(app, *pid);
}

void end_server_process(App& app, std::uint32_t pid) {
  platform::ProcessTable* table = app.ports.processes;
  if (pid == 0 || !table) return;
  // A pid outlives its process: only a whisper-server of ours may be ended by number.
  auto info = table->find(pid);
  if (!info || info->name != kServerProgram || info->uid != table->current_uid()) return;
  table->kill(pid);
}

void write_server_pid(App& app, std::uint32_t pid) {
  const std::string path = server_pid_path(app).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string digits = std::to_string(pid);
  [[maybe_unused]] ssize_t n = ::write(fd, digits.data(), digits.size());
  ::close(fd);
}

std::expected<std::uint16_t, std::string> find_free_port() {
  const auto failure = [](int err) {
    return std::unexpected(std::string("No free port for whisper-server: ") + std::strerror(err));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure(errno);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return failure(err);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::optional<std::filesystem::path> vad_model_path(App& app) {
  auto path = app.ports.folders.exe_dir / "resources" / kVadModelFile;
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return std::nullopt;
  return path;
}

std::vector<std::string> server_args(const std::filesystem::path& model, std::uint16_t port,
                                     const std::optional<std::filesystem::path>& vad_model) {
  std::vector<std::string> args{"-m",        path_text(model), "--host",
                                "127.0.0.1", "--port",         std::to_string(port)};
  if (vad_model) {
    args.push_back("--vad-model");
    args.push_back(path_text(*vad_model));
  }
  return args;
}

std::vector<FormPart> inference_form(const RecognitionRequest& r, bool server_has_vad) {
  const std::string_view audio(reinterpret_cast<const char*>(r.audio.data()), r.audio.size());
  std::vector<FormPart> parts{
      {"file", audio, "audio.wav", "audio/wav"},
      {"language", r.language, "", ""},
      {"prompt", r.prompt, "", ""},
      {"response_format", "json", "", ""},
      {"no_timestamps", "true", "", ""},
      {"beam_size", "5", "", ""},
      {"best_of", "5", "", ""},
  };
  if (server_has_vad && r.vad) {
    parts.push_back({"vad", "true", "", ""});
    parts.push_back({"vad_threshold", "0.35", "", ""});
    parts.push_back({"vad_min_speech_duration_ms", "100", "", ""});
    parts.push_back({"vad_speech_pad_ms", "200", "", ""});
  }
  return parts;
}

}  // namespace vz
