/*
 * Runs and talks to a long-lived whisper-server listening on a Unix-domain socket in the private
 * temporary folder. transcribe_with_server keeps one RunningServer in ServerState's slot under
 * slot_lock. It reuses that server while the model matches and the drain task reports it alive;
 * otherwise start_server kills the earlier server, spawns a new one, records its pid in a file and
 * polls the socket until that process answers. Each take is posted as a multipart form through
 * LoopbackClient, whose pooled curl handles keep connections, and the JSON reply is decoded
 * strictly. The pid file lets a later run or stop_whisper_server end a server left behind.
 */
#include "transcription/server.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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

// whisper-server ignores the port when it listens on a Unix-domain socket, but wants one that is
// not 0.
constexpr std::string_view kUnixSocketPort = "1";

bool fits_socket_address(const std::filesystem::path& socket) {
  // sun_path must also hold the terminating zero, hence strictly less than its size: with Linux's
  // 108 bytes, a 107-byte path fits and a 108-byte one does not.
  return socket.native().size() < sizeof(sockaddr_un::sun_path);
}

// Ready once a connection to the socket reaches `server` itself: a listener that anyone else
// left at that path is never taken for it.
bool socket_accepts(const std::filesystem::path& socket, std::int64_t server) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most size minus one bytes; the zeroed struct supplies the terminator.
  socket.native().copy(addr.sun_path, sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) {
    ucred peer{};
    socklen_t len = sizeof peer;
    // SO_PEERCRED names the listening process, so a listener left by another process fails the pid
    // comparison.
    ok = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid == server;
  }
  ::close(fd);
  return ok;
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
  // Every byte is accepted; returning less than size*count would make curl abort the transfer.
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string curl_error_text(CURLcode code, const char* detail) {
  // Prefers curl's per-request detail buffer and falls back to the generic text for the code when
  // it is empty.
  return detail && *detail ? std::string(detail) : std::string(curl_easy_strerror(code));
}

// A part's data, read by the HTTP library straight from the caller's memory.
struct PartReader {
  std::string_view data;
  std::size_t at = 0;

  static std::size_t read(char* out, std::size_t size, std::size_t count, void* arg) {
    auto& r = *static_cast<PartReader*>(arg);
    // Hands over what is left, at most the buffer size; returning 0 once at reaches the end
    // signals end of data.
    const std::size_t n = std::min(size * count, r.data.size() - r.at);
    std::memcpy(out, r.data.data() + r.at, n);
    r.at += n;
    return n;
  }
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto& r = *static_cast<PartReader*>(arg);
    // When curl rewinds a part, only absolute offsets within the data are accepted; anything else
    // reports that it cannot seek.
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > r.data.size())
      return CURL_SEEKFUNC_CANTSEEK;
    r.at = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

std::string exit_text(const std::optional<int>& code) {
  // The same Some(n) or None form as the command-line diagnostic.
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

std::int64_t elapsed_ms(App& app, std::int64_t t0) {
  return app.clock->monotonic_ms() - t0;
}

// The check-and-start phase of transcribe_with_server; the caller holds the slot lock.
std::expected<RunningServer, std::string> start_server(ServerState& s, App& app,
                                                       const std::filesystem::path& model) {
  // Any server already in the slot is killed first, even one for another model, so a state keeps
  // at most one in its slot.
  if (s.slot) {
    s.slot->child->kill();
    s.slot.reset();
  }
  // A server named in the pid file by an earlier run is ended too, before its socket path is
  // reused.
  kill_stale_server(app);
  const auto socket = server_socket_path(app);
  if (!fits_socket_address(socket))
    return std::unexpected("whisper-server socket path too long: " + path_text(socket));
  // Whatever an earlier server left at the path would keep the new one from listening there.
  std::error_code ec;
  // Removal errors, a missing file included, are ignored.
  std::filesystem::remove(socket, ec);

  const std::int64_t t0 = app.clock->monotonic_ms();
  auto vad = vad_model_path(app);
  if (!vad)
    log::warn(kServerLogTarget,
              "[whisper-server] VAD model not found \xE2\x80\x94 silence may be transcribed");
  const std::string program(kServerProgram);
  if (auto found = app.launcher->resolve(program); !found)
    return std::unexpected("whisper-server sidecar not found: " + found.error());
  auto spawned = app.launcher->spawn(program, server_args(model, socket, vad));
  if (!spawned) return std::unexpected("Failed to spawn whisper-server: " + spawned.error());
  std::shared_ptr<shell::Child> child = std::move(*spawned);

  // The pid goes into memory and into the pid file before readiness, so stop_whisper_server and a
  // later kill_stale_server can reach a server that is still starting.
  const auto pid = static_cast<std::uint32_t>(child->pid());
  s.server_pid.exchange(pid);
  write_server_pid(app, pid);
  auto alive = std::make_shared<std::atomic<bool>>(true);
  // The drain task holds its own copies of both shared pointers and clears alive when the child
  // ends; this loop and later reuse checks read that flag.
  app.runtime->spawn([child, alive] { drain_server_events(child, alive); });

  // Polls until the socket answers from this child, the child exits, or kServerStartLimit passes;
  // only the timeout kills the child here.
  for (;;) {
    if (!alive->load()) return std::unexpected("whisper-server exited during startup");
    if (socket_accepts(socket, child->pid())) break;
    if (elapsed_ms(app, t0) > kServerStartLimit.count()) {
      child->kill();
      return std::unexpected("whisper-server startup timed out");
    }
    std::this_thread::sleep_for(kServerProbeInterval);
  }
  log::info(kServerLogTarget,
            fmt::format("[whisper-server] {} ready on {} in {}ms", path_text(model),
                        path_text(socket), elapsed_ms(app, t0)));
  // has_vad records whether the server got a VAD model, which inference_form needs before sending
  // VAD fields.
  return RunningServer{model, std::move(child), std::move(alive), socket, vad.has_value()};
}

const std::set<std::string>& allowed_reply_keys() {
  // Only these two keys are read from a reply; other keys are ignored.
  static const std::set<std::string> keys{"text", "error"};
  return keys;
}

std::expected<std::optional<std::string>, std::string> optional_text(const Json& v) {
  // A JSON null counts as no value; any type other than a string is an error.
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
    // Depth 1 limits the check to keys of the top-level object, so nested objects may repeat keys.
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      // Only the first duplicated allowed key is reported; repeats of other keys are not checked.
      if (allowed_reply_keys().contains(key) && !seen.insert(key).second && !duplicate)
        duplicate = key;
    }
    // Returning true keeps every parsed value.
    return true;
  };
  // The nesting check runs first, so an overly deep body is refused before the parser sees it.
  if (nests_deeper_than(body)) return std::unexpected(too_deep_error());
  Json v;
  try {
    v = Json::parse(body.begin(), body.end(), watch);
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    // Strips the library's bracketed exception prefix, leaving only its description of the parse
    // error.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != what.npos)
      what.erase(0, close + 2);
    return std::unexpected(what);
  }
  if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
  InferenceResponse r;
  // An object may lack either key; missing keys stay unset.
  if (v.is_object()) {
    for (auto& [key, value] : v.items()) {
      if (!allowed_reply_keys().contains(key)) continue;
      auto t = optional_text(value);
      if (!t) return std::unexpected(t.error());
      (key == "text" ? r.text : r.error) = std::move(*t);
    }
    return r;
  }
  // The array form holds exactly two elements, text then error, each a string or null, e.g. ["hi",
  // null] gives text "hi".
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

// Idle handles keep their connections; a request takes one (or makes one when all are busy) and
// gives it back when done, so consecutive requests reuse one connection.
struct LoopbackClient::Handles {
  std::mutex m;
  std::vector<CURL*> idle;
  // One header list shared by every handle, built in the constructor and freed in the destructor.
  curl_slist* headers = nullptr;

  CURL* take() {
    {
      std::lock_guard lock(m);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    // The new handle is made outside the lock; it may be null, which post_form reports as a
    // failure.
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    std::lock_guard lock(m);
    // Handles are never freed while the client lives, so the pool grows to the largest number of
    // concurrent requests.
    idle.push_back(h);
  }
};

LoopbackClient::LoopbackClient() : handles_(std::make_unique<Handles>()) {
  // The server answers at once; waiting for "100 Continue" would only add a round trip.
  handles_->headers = curl_slist_append(nullptr, "Expect:");
}

LoopbackClient::~LoopbackClient() {
  // Each pooled handle is cleaned up before the header list they referenced is freed.
  for (CURL* h : handles_->idle) curl_easy_cleanup(h);
  curl_slist_free_all(handles_->headers);
}

std::expected<HttpResponse, LoopbackClient::Failure> LoopbackClient::post_form(
    const std::filesystem::path& socket, std::string_view path, const std::vector<FormPart>& parts,
    std::chrono::milliseconds limit) {
  CURL* h = handles_->take();
  if (!h) return std::unexpected(Failure{0, "cannot create an HTTP handle"});
  // Resetting keeps the handle's open connections.
  curl_easy_reset(h);
  // The reset above clears every option from earlier requests, so each one is set anew below.
  // detail must live through curl_easy_perform; it is detached before the handle returns to the
  // pool.
  char detail[CURL_ERROR_SIZE] = {};
  std::string body;
  // The host name only fills the request line; the connection itself goes to the Unix socket set
  // next.
  const std::string url = fmt::format("http://localhost{}", path);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  // Limiting protocols to http keeps the URL from selecting any other scheme.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // An explicitly empty proxy and a wildcard no-proxy list override every proxy variable.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // NOSIGNAL stops curl from using signals for timeouts, which matters when requests run on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The limit covers the whole transfer, upload of the take included.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, handles_->headers);

  std::vector<PartReader> readers;
  // Reserving first keeps every reader's address stable while the mime parts point at them during
  // the transfer.
  readers.reserve(parts.size());
  curl_mime* mime = curl_mime_init(h);
  for (const auto& p : parts) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, p.name.c_str());
    auto& reader = readers.emplace_back(PartReader{p.data});
    // The part size is given up front, and curl pulls the bytes through PartReader straight from
    // p.data, so parts must outlive the transfer.
    curl_mime_data_cb(part, static_cast<curl_off_t>(p.data.size()), PartReader::read,
                      PartReader::seek, nullptr, &reader);
    // An empty filename or content type makes a plain field, as the text fields of inference_form
    // use.
    if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
    if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
  }
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // The status is read even on failure, so a Failure can tell a received HTTP status from none
  // (0).
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Nothing of this request may stay referenced by the handle once it is idle.
  curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_mime_free(mime);
  handles_->give_back(h);
  // A Failure with status 0 means no response arrived; transcribe_with_server words its message by
  // that.
  if (rc != CURLE_OK) return std::unexpected(Failure{status, curl_error_text(rc, detail)});
  return HttpResponse{status, std::move(body)};
}

std::expected<std::shared_ptr<ServerState>, std::string> new_server_state() {
  // The trial handle confirms that handles can be made at all before any state is handed out.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return std::unexpected("the HTTP library cannot be initialised");
  CURL* probe = curl_easy_init();
  if (!probe) return std::unexpected("cannot create an HTTP handle");
  curl_easy_cleanup(probe);
  return std::make_shared<ServerState>();
}

std::expected<std::string, std::string> transcribe_with_server(ServerState& s, App& app,
                                                               const RecognitionRequest& r) {
  std::filesystem::path socket;
  bool has_vad = false;
  {
    std::lock_guard lock(s.slot_lock);
    // The slot is reused only for the same model and while its drain task has not seen it exit;
    // otherwise start_server replaces it.
    if (s.slot && s.slot->model_path == r.model_path && s.slot->alive->load()) {
      socket = s.slot->socket;
      has_vad = s.slot->has_vad;
    } else {
      auto started = start_server(s, app, r.model_path);
      if (!started) return std::unexpected(started.error());
      socket = started->socket;
      has_vad = started->has_vad;
      // Socket and VAD flag are copied out so that the request below runs after the lock is
      // released.
      s.slot = std::move(*started);
    }
  }

  auto reply =
      s.client.post_form(socket, "/inference", inference_form(r, has_vad), kInferenceLimit);
  if (!reply) {
    // Status 0 means the transfer failed without any HTTP response.
    if (reply.error().status == 0)
      return std::unexpected("whisper-server request failed: " + reply.error().text);
    return std::unexpected(fmt::format("whisper-server bad response ({}): {}",
                                       shell::http_status_display(reply.error().status),
                                       reply.error().text));
  }
  // A finished transfer with any HTTP status, error statuses included, goes to
  // read_inference_reply, which judges the body.
  return read_inference_reply(reply->status, reply->body);
}

std::expected<std::string, std::string> read_inference_reply(long status, std::string_view body) {
  auto decoded = decode_reply(body);
  if (!decoded)
    return std::unexpected(fmt::format("whisper-server bad response ({}): {}",
                                       shell::http_status_display(status), decoded.error()));
  // An error field wins over a text field when the reply has both.
  if (decoded->error) return std::unexpected("whisper-server: " + *decoded->error);
  if (!decoded->text) return std::unexpected("whisper-server returned no text");
  return std::move(*decoded->text);
}

void preload_server_task(App& app, std::shared_ptr<ServerState> state,
                         std::filesystem::path model) {
  std::error_code ec;
  // A missing model, or one whose existence cannot be checked, skips the preload silently.
  if (!std::filesystem::exists(model, ec)) return;
  const std::int64_t t0 = app.clock->monotonic_ms();
  // The request only serves to start the server for this model; its text is discarded.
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
  // When another call holds the lock, the slot is left alone and the server is ended through its
  // recorded pid instead.
  std::unique_lock lock(s.slot_lock, std::try_to_lock);
  if (lock.owns_lock()) {
    if (s.slot) {
      RunningServer server = std::move(*s.slot);
      s.slot.reset();
      server.child->kill();
      // Clearing the pid keeps a later stop from ending that process number again.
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
    // Output lines are skipped; only termination is logged.
    if (event->kind != shell::ChildEvent::Kind::Terminated) continue;
    log::warn(kServerLogTarget, "[whisper-server] exited: code=" + exit_text(event->exit_code));
    break;
  }
  // alive is also cleared when events run out without a Terminated event.
  alive->store(false);
}

std::filesystem::path server_pid_path(App& app) {
  return app.ports.folders.temp / kServerPidFile;
}

std::filesystem::path server_socket_path(App& app) {
  return app.ports.folders.temp / kServerSocketFile;
}

std::optional<std::uint32_t> parse_server_pid(std::string_view text) {
  text = trim_white_space(text);
  // from_chars rejects a leading plus, so it is removed here: " +123\n" gives 123.
  if (text.starts_with('+')) text.remove_prefix(1);
  // The digit check rejects a minus sign and empty text; from_chars must then use every character,
  // so "12a" and values past 32 bits fail.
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
  // Unreadable or non-UTF-8 content leaves the file in place and ends nothing.
  if (!is_utf8(text)) return;
  const auto pid = parse_server_pid(text);
  if (!pid) return;
  std::error_code ec;
  // The pid file is removed before the process check, so a pid now naming another program is
  // dropped too.
  std::filesystem::remove(path, ec);
  end_server_process(app, *pid);
}

void end_server_process(App& app, std::uint32_t pid) {
  platform::ProcessTable* table = app.ports.processes;
  if (pid == 0 || !table) return;
  // A pid outlives its process: only a whisper-server of ours may be ended by number.
  auto info = table->find(pid);
  // The process must exist, carry the server program's name and belong to the current user.
  if (!info || info->name != kServerProgram || info->uid != table->current_uid()) return;
  table->kill(pid);
}

void write_server_pid(App& app, std::uint32_t pid) {
  const std::string path = server_pid_path(app).string();
  // O_NOFOLLOW refuses a symbolic link at the path and mode 0600 keeps a new file private; if
  // opening fails, no pid is recorded.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string digits = std::to_string(pid);
  // The pid is written as bare decimal digits with no line feed, the form parse_server_pid reads
  // back.
  [[maybe_unused]] ssize_t n = ::write(fd, digits.data(), digits.size());
  ::close(fd);
}

std::optional<std::filesystem::path> vad_model_path(App& app) {
  auto path = app.ports.folders.exe_dir / "resources" / kVadModelFile;
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // A status error counts as no model rather than as a failure.
  if (ec || !std::filesystem::exists(st)) return std::nullopt;
  return path;
}

std::vector<std::string> server_args(const std::filesystem::path& model,
                                     const std::filesystem::path& socket,
                                     const std::optional<std::filesystem::path>& vad_model) {
  // The unix: prefix makes the server listen on the socket; the port is required but unused.
  std::vector<std::string> args{"-m",     path_text(model),
                                "--host", "unix:" + path_text(socket),
                                "--port", std::string(kUnixSocketPort)};
  if (vad_model) {
    args.push_back("--vad-model");
    args.push_back(path_text(*vad_model));
  }
  return args;
}

std::vector<FormPart> inference_form(const RecognitionRequest& r, bool server_has_vad) {
  // The file part views r.audio's bytes, so the parts must not outlive r.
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
  // VAD fields are sent only when the server was started with a VAD model and the request asks for
  // detection, as in cli_args.
  if (server_has_vad && r.vad) {
    parts.push_back({"vad", "true", "", ""});
    parts.push_back({"vad_threshold", "0.35", "", ""});
    parts.push_back({"vad_min_speech_duration_ms", "100", "", ""});
    parts.push_back({"vad_speech_pad_ms", "200", "", ""});
  }
  return parts;
}

}  // namespace vz
