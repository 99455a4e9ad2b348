/*
 * Checks the whisper-server side of recognition: argument and form building, reply reading,
 * pid-file parsing and the server lifecycle. The ServerLifecycle fixture wires a private temporary
 * folder, a fake clock, a fake launcher, a fake process table and a real TaskPool into an App, and
 * creates a fresh ServerState. Tests drive transcribe_with_server, kill_stale_server,
 * stop_whisper_server and the preload functions. They then inspect the state's slot and
 * server_pid, the pid file, the launcher's calls and the logged lines. The destructor kills every
 * spawned child before shutting the pool down, so a holding child cannot keep a pool task waiting.
 */
#include "transcription/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "recognition_fakes.h"
#include "support/fakes.h"
#include "transcription/wav.h"

namespace vz {
namespace {

using test::ended;
using test::FakeChild;
using test::FakeLauncher;
using test::FakeProcessTable;

using test::read_file;
using test::write_file;

TEST(ServerArgs, UnixSocketAndVoiceActivityModelOnlyWhenPresent) {
  using Args = std::vector<std::string>;
  const std::filesystem::path sock = "/run/u/vozelle/vozelle-whisper-server.sock";
  // The socket goes into the host argument as "unix:" followed by the path, with port "1".
  // "--vad-model" is appended only when a path is given.
  EXPECT_EQ(server_args("/m/ggml-base.bin", sock, std::nullopt),
            (Args{"-m", "/m/ggml-base.bin", "--host", "unix:" + sock.string(), "--port", "1"}));
  EXPECT_EQ(server_args("/m/ggml-base.bin", sock, std::filesystem::path("/r/vad.bin")),
            (Args{"-m", "/m/ggml-base.bin", "--host", "unix:" + sock.string(), "--port", "1",
                  "--vad-model", "/r/vad.bin"}));
  // Bytes that are not UTF-8 are replaced rather than passed on.
  EXPECT_EQ(server_args("/m/\xFF.bin", sock, std::nullopt)[1], "/m/\xEF\xBF\xBD.bin");
}

TEST(InferenceForm, FieldsInOrderAndVoiceActivityOnlyWhenBothAsk) {
  RecognitionRequest r{encode_wav(4), "/m.bin", "pt", "Glossário: Vozelle.", true};
  const std::vector<std::pair<std::string, std::string>> base = {
      {"language", "pt"},          {"prompt", "Glossário: Vozelle."},
      {"response_format", "json"}, {"no_timestamps", "true"},
      {"beam_size", "5"},          {"best_of", "5"}};
  const std::vector<std::pair<std::string, std::string>> vad = {
      {"vad", "true"},
      {"vad_threshold", "0.35"},
      {"vad_min_speech_duration_ms", "100"},
      {"vad_speech_pad_ms", "200"}};
  struct Case {
    bool server_has_vad, request_vad, expect_vad;
  };
  // Voice-activity fields are added only when the server has the model and the request asks for
  // them; the other three combinations give the base fields.
  for (auto c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false},
                 Case{false, false, false}}) {
    r.vad = c.request_vad;
    const auto parts = inference_form(r, c.server_has_vad);
    // The file part always comes first and carries the audio byte for byte. Every later part is a
    // plain field with no filename and no content type.
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(parts[0].name, "file");
    EXPECT_EQ(parts[0].filename, "audio.wav");
    EXPECT_EQ(parts[0].content_type, "audio/wav");
    EXPECT_EQ(shell::Bytes(parts[0].data.begin(), parts[0].data.end()), r.audio);
    std::vector<std::pair<std::string, std::string>> fields;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      EXPECT_TRUE(parts[i].filename.empty() && parts[i].content_type.empty());
      fields.emplace_back(parts[i].name, std::string(parts[i].data));
    }
    auto expected = base;
    if (c.expect_vad) expected.insert(expected.end(), vad.begin(), vad.end());
    EXPECT_EQ(fields, expected) << c.server_has_vad << c.request_vad;
  }
}

TEST(InferenceReply, Rules) {
  struct Case {
    long status;
    std::string body;
    std::expected<std::string, std::string> result;
  };
  const auto fail = [](std::string s) { return std::unexpected(std::move(s)); };
  // The table shows the rules. A string "error" wins even with status 200 and a text present,
  // while a null error is ignored, and so are unknown keys. A missing or null text gives "returned
  // no text". The array form is read by position as [text, error]. A wrong type, a top-level
  // duplicate or a wrong array length becomes a bad response naming the status line. Duplicate
  // keys inside nested objects do not count.
  for (const auto& c : std::vector<Case>{
           {200, R"({"text":" olá mundo\n"})", " olá mundo\n"},
           {200, R"({"text":"x","error":"model busy"})", fail("whisper-server: model busy")},
           {500, R"({"error":"failed to read audio"})",
            fail("whisper-server: failed to read audio")},
           {200, R"({"error":null,"text":"x","t_ms":12})", "x"},
           {200, "{}", fail("whisper-server returned no text")},
           {200, R"({"text":null})", fail("whisper-server returned no text")},
           {200, R"(["x", null])", "x"},
           {200, R"([null, "e"])", fail("whisper-server: e")},
           {200, R"({"text":"a","inner":{"text":1,"text":2}})", "a"},
           {200, R"({"text":1})",
            fail("whisper-server bad response (200 OK): invalid type: integer `1`, expected a "
                 "string")},
           {200, R"({"text":"a","text":"b"})",
            fail("whisper-server bad response (200 OK): duplicate field `text`")},
           {200, R"(["x"])",
            fail("whisper-server bad response (200 OK): invalid length 1, expected struct "
                 "InferenceResponse with 2 elements")},
           // Refused before it is parsed: copying such a value would exhaust the stack.
           {200,
            R"({"text":"x","inner":)" + std::string(60000, '[') + std::string(60000, ']') + "}",
            fail("whisper-server bad response (200 OK): JSON nested deeper than 256 levels")},
       }) {
    EXPECT_EQ(read_inference_reply(c.status, c.body), c.result) << c.body;
  }
  // Whatever the status, a body that is not JSON is a bad response carrying the status.
  for (auto [status, line] : {std::pair{200L, "200 OK"},
                              {500L, "500 Internal Server Error"},
                              {599L, "599 <unknown status code>"}}) {
    auto r = read_inference_reply(status, "<html>busy</html>");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(std::string("whisper-server bad response (") + line + "): "))
        << r.error();
    // The text after the status must be more than 20 characters, so the parser's own message is
    // appended rather than dropped.
    EXPECT_GT(r.error().size(), std::string("whisper-server bad response (): ").size() + 20);
  }
}

TEST(ServerPidFile, ParsesTrimmedUnsigned32) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
  };
  // Whitespace around the number is trimmed and a leading "+" is accepted. 4294967295 is the
  // largest value kept. One more than that, a minus sign, an inner space, letters, a bare "+" and
  // empty text all give none.
  for (const auto& c : std::vector<Case>{{" 1234 \n", 1234},
                                         {"+77", 77},
                                         {"4294967295", 4294967295u},
                                         {"4294967296", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"12 34", std::nullopt},
                                         {"abc", std::nullopt},
                                         {"+", std::nullopt},
                                         {"", std::nullopt}})
    EXPECT_EQ(parse_server_pid(c.text), c.pid) << c.text;
}

// App wiring over fakes, a private temporary folder and a real task pool for the drain task.
class ServerLifecycle : public ::testing::Test {
 protected:
  ServerLifecycle()
      : pool(
            4, [](std::function<void()> fn) { fn(); }, [] { return false; }) {
    std::filesystem::create_directories(tmp.path() / "exe");
    app.runtime = &pool;
    app.clock = &clock;
    app.launcher = &launcher;
    app.ports.processes = &table;
    app.ports.folders.temp = tmp.path();
    app.ports.folders.exe_dir = tmp.path() / "exe";
    state = std::move(*new_server_state());
  }
  ~ServerLifecycle() override {
    for (auto& c : launcher.children) c->kill();
    pool.shutdown();
  }
  std::filesystem::path pid_file() { return tmp.path() / "vozelle-whisper-server.pid"; }
  // The model path lies in the scratch folder; only the preload tests create that file.
  RecognitionRequest request() { return {encode_wav(1600), tmp.path() / "m.bin", "pt", "", true}; }

  test::ScratchDir tmp;
  test::FakeClock clock;
  FakeLauncher launcher;
  FakeProcessTable table;
  shell::TaskPool pool;
  App app;
  std::shared_ptr<ServerState> state;
};

TEST_F(ServerLifecycle, StaleServerEndedOnlyWhenOursAndNamedSo) {
  struct Case {
    std::string content;
    std::string name;
    std::uint32_t owner;
    bool killed, file_left;
  };
  // A kill is expected only when the file parses and the process is named whisper-server and owned
  // by the current uid, 1000. Once the file parses, it is removed whether or not anything was
  // killed. A file that does not parse is left in place.
  for (const auto& c : std::vector<Case>{{" 1234 \n", "whisper-server", 1000, true, false},
                                         {"1234", "firefox", 1000, false, false},
                                         {"1234", "whisper-server", 0, false, false},
                                         {"letters", "whisper-server", 1000, false, true},
                                         {"\xFF"
                                          "1234",
                                          "whisper-server", 1000, false, true}}) {
    table.procs.clear();
    table.killed.clear();
    table.add(1234, c.name, c.owner);
    write_file(pid_file(), c.content);
    kill_stale_server(app);
    EXPECT_EQ(table.killed,
              c.killed ? std::vector<std::int64_t>{1234} : std::vector<std::int64_t>{})
        << c.content << " " << c.name;
    EXPECT_EQ(std::filesystem::exists(pid_file()), c.file_left) << c.content;
  }
  std::filesystem::remove(pid_file());
  kill_stale_server(app);  // no file: nothing to do
  // Only the three files that parsed led to a lookup; the unparsable ones and the missing file
  // never reached the table.
  EXPECT_EQ(table.finds, 3);
}

TEST_F(ServerLifecycle, FailuresBeforeTheSpawnLeaveTheSlotEmpty) {
  launcher.resolve_error = "/opt/whisper-server: No such file or directory";
  EXPECT_EQ(
      transcribe_with_server(*state, app, request()),
      std::unexpected(std::string(
          "whisper-server sidecar not found: /opt/whisper-server: No such file or directory")));
  launcher.resolve_error.reset();
  launcher.spawn_error = "Permission denied";
  EXPECT_EQ(transcribe_with_server(*state, app, request()),
            std::unexpected(std::string("Failed to spawn whisper-server: Permission denied")));
  // Both failures come before any child exists, so no slot and no pid are recorded.
  EXPECT_FALSE(state->slot);
  EXPECT_EQ(state->server_pid.load(), 0u);
}

TEST_F(ServerLifecycle, SocketPathIsClearedBeforeTheStartAndMustFitAnAddress) {
  // Whatever an earlier server left at the path goes before the new one is started.
  write_file(tmp.path() / "vozelle-whisper-server.sock", "left over");
  // The hook runs at spawn time, so its check proves the old socket path was removed before the
  // start.
  launcher.make = [&](auto&, auto&) {
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "vozelle-whisper-server.sock"));
    return std::make_shared<FakeChild>(5150, std::vector{ended(1)});
  };
  EXPECT_FALSE(transcribe_with_server(*state, app, request()));
  ASSERT_EQ(launcher.calls.size(), 1u);
  // The fourth argument is the host value, pointing at the socket inside the app's temporary
  // folder.
  EXPECT_EQ(launcher.calls[0].args.at(3),
            "unix:" + (tmp.path() / "vozelle-whisper-server.sock").string());

  // A folder so deep that the socket's path does not fit a socket address: nothing is started.
  app.ports.folders.temp = tmp.path() / std::string(120, 'd');
  std::filesystem::create_directories(app.ports.folders.temp);
  EXPECT_EQ(transcribe_with_server(*state, app, request()),
            std::unexpected("whisper-server socket path too long: " +
                            (app.ports.folders.temp / "vozelle-whisper-server.sock").string()));
  // The too-long path is refused before any launch, so the launcher's count stays at one.
  EXPECT_EQ(launcher.calls.size(), 1u);
  EXPECT_FALSE(state->slot);
}

TEST_F(ServerLifecycle, ExitDuringStartupKeepsThePidAndWarnsOfTheMissingVadModel) {
  test::LogCapture logs;
  launcher.make = [](auto&, auto&) {
    return std::make_shared<FakeChild>(5150, std::vector{test::err_line("bind failed"), ended(1)});
  };
  EXPECT_EQ(transcribe_with_server(*state, app, request()),
            std::unexpected(std::string("whisper-server exited during startup")));
  EXPECT_FALSE(state->slot);
  // The pid survives the failed start, both in memory and in the pid file, so a later stop or
  // stale check can still find that process.
  EXPECT_EQ(state->server_pid.load(), 5150u);
  EXPECT_EQ(read_file(pid_file()), "5150");
  ASSERT_EQ(launcher.calls.size(), 1u);
  EXPECT_EQ(launcher.calls[0].program, "whisper-server");
  // Six arguments mean the "--vad-model" pair was left out because the model file was missing.
  EXPECT_EQ(launcher.calls[0].args.size(), 6u);  // no "--vad-model"

  auto lines = logs.with_target("vozelle_lib::whisper_server");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "WARN");
  EXPECT_EQ(lines[0].message, "[whisper-server] VAD model not found — silence may be transcribed");
  // The exit is logged with its code written as Some(1).
  EXPECT_EQ(lines[1].message, "[whisper-server] exited: code=Some(1)");

  // With the model file in the resources folder the server gets it and nothing is warned.
  std::filesystem::create_directories(tmp.path() / "exe/resources");
  write_file(tmp.path() / "exe/resources/ggml-silero-v6.2.0.bin", "vad");
  EXPECT_FALSE(transcribe_with_server(*state, app, request()));
  ASSERT_EQ(launcher.calls.size(), 2u);
  const auto& args = launcher.calls[1].args;
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[6], "--vad-model");
  EXPECT_EQ(args[7], (tmp.path() / "exe/resources/ggml-silero-v6.2.0.bin").string());
  // Three lines in all: the earlier two plus one new exit line, with no second warning.
  EXPECT_EQ(logs.with_target("vozelle_lib::whisper_server").size(), 3u);  // only the exit line
}

// Returns the scripted instants in turn, counting the reads.
class ScriptedClock : public shell::Clock {
 public:
  explicit ScriptedClock(std::vector<std::int64_t> v) : values(v.begin(), v.end()) {}
  // reads and values are mutable because monotonic() is const, yet each call consumes an instant
  // and counts itself.
  std::chrono::nanoseconds monotonic() const override {
    ++reads;
    // Once the script runs out, every read returns a far-off instant, so any loop still reading
    // ends at its deadline.
    if (values.empty()) return std::chrono::milliseconds(1'000'000'000);
    auto v = values.front();
    values.pop_front();
    return std::chrono::milliseconds(v);
  }
  std::int64_t wall_ms() const override { return 0; }
  mutable std::deque<std::int64_t> values;
  mutable int reads = 0;
};

TEST_F(ServerLifecycle, StartupWaitsThroughNinetySecondsThenGivesUp) {
  // t0, then a failed probe at exactly 90 s (one more wait), then one just past it.
  ScriptedClock scripted({0, 90'000, 90'001});
  app.clock = &scripted;
  launcher.make = [](auto&, auto&) {
    return std::make_shared<FakeChild>(6000, std::vector<shell::ChildEvent>{}, true);
  };
  EXPECT_EQ(transcribe_with_server(*state, app, request()),
            std::unexpected(std::string("whisper-server startup timed out")));
  // Exactly three reads show the wait stops only once more than 90000 ms have passed; a probe at
  // exactly 90000 ms still waits again.
  EXPECT_EQ(scripted.reads, 3);
  ASSERT_EQ(launcher.children.size(), 1u);
  // The hung child is killed when startup times out, and no slot is kept.
  EXPECT_TRUE(launcher.children[0]->killed());
  EXPECT_FALSE(state->slot);
}

TEST_F(ServerLifecycle, StopThroughTheSlotOrByCheckedPid) {
  // Never started: nothing is looked up or killed.
  stop_whisper_server(*state, app);
  // With no pid recorded, stop does not look anything up.
  EXPECT_EQ(table.finds, 0);

  // A ready server in the slot is killed through its handle.
  auto child = std::make_shared<FakeChild>(700, std::vector<shell::ChildEvent>{}, true);
  // A hand-built ready server in the slot, so stop can end it through its handle without the
  // process table.
  state->slot =
      RunningServer{"/m.bin", child, std::make_shared<std::atomic<bool>>(true), "/s.sock", false};
  state->server_pid = 700;
  stop_whisper_server(*state, app);
  EXPECT_TRUE(child->killed());
  EXPECT_FALSE(state->slot);
  EXPECT_EQ(state->server_pid.load(), 0u);
  EXPECT_EQ(table.finds, 0);

  // After a failed start the recorded pid now names another program: it is left alone.
  table.add(701, "bash", 1000);
  state->server_pid = 701;
  stop_whisper_server(*state, app);
  // One lookup finds the pid now named bash, so nothing is killed, yet the recorded pid is cleared
  // all the same.
  EXPECT_EQ(table.finds, 1);
  EXPECT_TRUE(table.killed.empty());
  EXPECT_EQ(state->server_pid.load(), 0u);

  // While a start holds the lock, the server is ended by its pid without waiting.
  table.add(702, "whisper-server", 1000);
  state->server_pid = 702;
  // Holding slot_lock stands in for a start in progress. Stop must not wait for it; it must end
  // the server by its checked pid through the table instead, or this test would hang.
  std::unique_lock busy(state->slot_lock);
  stop_whisper_server(*state, app);
  EXPECT_EQ(table.killed, std::vector<std::int64_t>{702});
  EXPECT_EQ(state->server_pid.load(), 0u);
}

// Holds the first task spawned on it and hands every later one to the real pool.
class HoldFirstRuntime : public shell::Runtime {
 public:
  explicit HoldFirstRuntime(shell::Runtime& real) : real_(real) {}
  // Only the first task is kept for the test to run by hand; every later task goes straight to the
  // real pool.
  void spawn(std::function<void()> fn) override {
    if (!held)
      held = std::move(fn);
    else
      real_.spawn(std::move(fn));
  }
  void after(std::chrono::milliseconds d, std::function<void()> fn) override { real_.after(d, fn); }
  void post_to_main(std::function<void()> fn) override { real_.post_to_main(fn); }
  void run_on_main(std::function<void()> fn) override { real_.run_on_main(fn); }
  bool on_main_thread() const override { return false; }
  std::function<void()> held;

 private:
  shell::Runtime& real_;
};

TEST_F(ServerLifecycle, PreloadRunsLaterAsATaskOnTheSharedState) {
  HoldFirstRuntime runtime(pool);
  AppState app_state;
  app_state.server = state;
  app.state = &app_state;
  app.runtime = &runtime;
  write_file(tmp.path() / "m.bin", "model");
  launcher.make = [](auto&, auto&) {
    return std::make_shared<FakeChild>(5150, std::vector{ended(1)});
  };
  spawn_server_preload(app, tmp.path() / "m.bin");
  // spawn_server_preload only queues work: nothing is launched until the held task runs.
  EXPECT_TRUE(launcher.calls.empty());  // nothing before the task runs
  ASSERT_TRUE(runtime.held);
  test::LogCapture logs;
  runtime.held();
  ASSERT_EQ(launcher.calls.size(), 1u);
  // The task starts the server with the given model path as the second argument.
  EXPECT_EQ(launcher.calls[0].args.at(1), (tmp.path() / "m.bin").string());
  EXPECT_EQ(state->server_pid.load(), 5150u);
  auto lines = logs.with_target("vozelle_lib::whisper_server");
  ASSERT_FALSE(lines.empty());
  // A failed preload is logged with a "preload failed:" prefix, while the pid of the dead server
  // stays recorded.
  EXPECT_EQ(lines.back().message,
            "[whisper-server] preload failed: whisper-server exited during startup");
}

TEST_F(ServerLifecycle, PreloadWithoutModelFileStartsNothing) {
  test::LogCapture logs;
  // When the model file is missing, the task starts nothing and logs nothing.
  preload_server_task(app, state, tmp.path() / "missing.bin");
  EXPECT_TRUE(launcher.calls.empty());
  EXPECT_TRUE(logs.with_target("vozelle_lib::whisper_server").empty());
}

}  // namespace
}  // namespace vz
