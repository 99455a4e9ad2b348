#pragma once
// The local recognition server: whisper.cpp's `whisper-server` as a child process that stays up
// while the model stays the same, reached over HTTP on a Unix-domain socket in the private
// temporary folder. Only this user can enter that folder, so nobody else can reach the server,
// load a model into it or put a listener of their own where the program looks for it.
//
// The slot lock covers only the check and start of the server; requests run after it is released,
// so overlapping dictations may reach one server at the same time. Every start first ends a
// server left over from an earlier run, named in the pid file of the private temporary folder.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "shell/services.h"
#include "transcription/recognition.h"

namespace vz {

inline constexpr std::string_view kServerLogTarget = "vozelle_lib::whisper_server";
inline constexpr std::string_view kServerProgram = "whisper-server";
inline constexpr std::string_view kServerPidFile = "vozelle-whisper-server.pid";
inline constexpr std::string_view kServerSocketFile = "vozelle-whisper-server.sock";
inline constexpr std::string_view kVadModelFile = "ggml-silero-v6.2.0.bin";
inline constexpr std::chrono::milliseconds kServerStartLimit{90'000};
inline constexpr std::chrono::milliseconds kServerProbeInterval{100};
inline constexpr std::chrono::milliseconds kInferenceLimit{120'000};

// One part of a multipart form. `data` refers to memory the caller keeps alive.
struct FormPart {
  std::string name;
  std::string_view data;
  std::string filename;      // empty: a plain field
  std::string content_type;  // empty: none
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// HTTP over a Unix-domain socket of this machine. It ignores every proxy setting of the
// environment, so no audio can leave through a proxy, and has no overall timeout of its own: each
// request brings its limit. Its connections stay open between requests for the next one to reuse;
// requests may run at the same time from several threads.
class LoopbackClient {
 public:
  LoopbackClient();
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Fails with the client's error text when nothing came back. When the status line arrived but
  // the body could not be read, the error carries the status (see transcribe_with_server).
  struct Failure {
    long status = 0;  // 0: no response at all
    std::string text;
  };
  // The parts' data is sent from where it lies, never copied.
  std::expected<HttpResponse, Failure> post_form(const std::filesystem::path& socket,
                                                 std::string_view path,
                                                 const std::vector<FormPart>& parts,
                                                 std::chrono::milliseconds limit);

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

struct RunningServer {
  std::filesystem::path model_path;
  std::shared_ptr<shell::Child> child;
  std::shared_ptr<std::atomic<bool>> alive;  // cleared by drain_server_events when it ends
  std::filesystem::path socket;              // where it listens
  bool has_vad = false;
};

struct ServerState {
  LoopbackClient client;
  std::mutex slot_lock;
  std::optional<RunningServer> slot;  // under slot_lock; filled once a server is ready
  // The pid of the most recently started server; 0 = none. Only stop_whisper_server clears it.
  std::atomic<std::uint32_t> server_pid{0};
};

// An error means the loopback HTTP client could not be built (the program cannot run then).
std::expected<std::shared_ptr<ServerState>, std::string> new_server_state();

// Recognises one take, starting (or restarting) the server when needed.
std::expected<std::string, std::string> transcribe_with_server(ServerState& state, App& app,
                                                               const RecognitionRequest& request);

// Warms the server for `model`: starts it and recognises one second of silence. Task body.
void preload_server_task(App& app, std::shared_ptr<ServerState> state, std::filesystem::path model);

// Starts preload_server_task on the runtime for app.state->server and returns at once; used at
// set-up when `keepModelLoaded` is set and after settings changes.
void spawn_server_preload(App& app, std::filesystem::path model);

// Ends the server without waiting for the slot lock: through the slot when the lock is free,
// otherwise by the recorded pid (the starter then sees its server end).
void stop_whisper_server(ServerState& state, App& app);

// Reads the server's events until it ends, then clears `alive`. Task body.
void drain_server_events(std::shared_ptr<shell::Child> child,
                         std::shared_ptr<std::atomic<bool>> alive);

// Ends a server named in the pid file, if one is still running, and deletes the file.
void kill_stale_server(App& app);
// Ends `pid` only when it is a whisper-server of this user; anything else is left alone.
void end_server_process(App& app, std::uint32_t pid);
void write_server_pid(App& app, std::uint32_t pid);
std::filesystem::path server_pid_path(App& app);
std::filesystem::path server_socket_path(App& app);
// The pid file's content: an unsigned 32-bit decimal number with white space around it.
std::optional<std::uint32_t> parse_server_pid(std::string_view text);

// The voice-activity model in the program's resources folder, when its file can be read.
std::optional<std::filesystem::path> vad_model_path(App& app);

std::vector<std::string> server_args(const std::filesystem::path& model,
                                     const std::filesystem::path& socket,
                                     const std::optional<std::filesystem::path>& vad_model);
// The "/inference" form; the voice-activity fields only when both flags are set.
std::vector<FormPart> inference_form(const RecognitionRequest& request, bool server_has_vad);
// The text of a reply, whatever its status, or the error text for the caller.
std::expected<std::string, std::string> read_inference_reply(long status, std::string_view body);

}  // namespace vz
