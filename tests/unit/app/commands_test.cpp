/*
 * Tests for `dispatch_command`: exact command names, argument error texts, the small commands, the
 * tray, link opening, permissions, the system pane, updates, and how the task runtime behaves when
 * many calls are blocked. `CommandsTest` dispatches into a `test::FakeApp` and runs the queued
 * task with `fake.runtime.drain()`. This shows that commands reply from a task and not from inside
 * the handler. `SilentPeerRuntime` uses a real `shell::TaskPool` and points the chat client,
 * through an environment variable, at a loopback listener that never answers. `test_openrouter`
 * calls then stay blocked until the test hangs up.
 */
#include "app/commands.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

#include "config/app_config.h"
#include "core/app.h"
#include "hotkey/hotkey.h"
#include "models/models.h"
#include "refinement/chat_wire.h"
#include "shell/runtime.h"
#include "support/fake_tray.h"
#include "support/fakes.h"
#include "support/scratch_dir.h"
#include "tray/tray.h"

namespace vz {
namespace {

// Records each target instead of opening it, so tests can check that refused calls opened nothing
// and accepted ones passed the exact text.
class RecordingOpener : public platform::Opener {
 public:
  void open(const std::string& target) override { opened.push_back(target); }
  std::vector<std::string> opened;
};

// Consent for `Scope::DesktopPrograms` is whatever `desktop` holds, which is nullopt until a test
// sets it. Every other scope answers "Allow". `opened` counts settings openings.
class FakeConsent : public platform::MicrophoneConsent {
 public:
  std::optional<std::string> value(Scope scope) override {
    return scope == Scope::DesktopPrograms ? desktop : std::optional<std::string>("Allow");
  }
  void open_settings() override { ++opened; }
  std::optional<std::string> desktop;
  int opened = 0;
};

// Holds a single entry, so `disable` fails when nothing is enabled. `SystemPaneCommands` expects
// that error text to reach the reply.
class OneEntryAutostart : public platform::Autostart {
 public:
  std::expected<bool, std::string> is_enabled() override { return on; }
  std::expected<void, std::string> enable() override {
    on = true;
    return {};
  }
  std::expected<void, std::string> disable() override {
    if (!on) return std::unexpected(std::string("no entry to remove"));
    on = false;
    return {};
  }
  bool on = false;
};

class CommandsTest : public ::testing::Test {
 protected:
  // The recorder is wired into the ports, so `open_url` and `open_log_folder` land in
  // `opener.opened`.
  CommandsTest() { fake.app.ports.opener = &opener; }

  // Dispatches and runs the task; returns the reply (nullopt when the name was not a command).
  std::shared_ptr<test::CapturedReply> call(std::string name, shell::Request::Payload payload,
                                            std::map<std::string, std::string> headers = {}) {
    auto reply = std::make_shared<test::CapturedReply>();
    shell::Request req{std::move(name), std::move(payload), std::move(headers), "main", reply};
    // A false return means the name matched no command, and the test gets nullptr rather than a
    // reply.
    if (!dispatch_command(fake.app, std::move(req))) return nullptr;
    EXPECT_FALSE(reply->done) << "commands run as tasks, not inside the handler";
    fake.runtime.drain();
    EXPECT_TRUE(reply->done);
    return reply;
  }

  test::FakeApp fake;
  RecordingOpener opener;
};

TEST_F(CommandsTest, NamesMatchExactly) {
  // Case, surrounding spaces, a newline and the empty name are all rejected, so a match must be
  // byte for byte.
  for (const char* name :
       {"Get_config", "get_config ", " get_config", "getConfig", "", "get_config\n"})
    EXPECT_EQ(call(name, Json::object()), nullptr) << '"' << name << '"';
}

TEST_F(CommandsTest, ArgumentErrors) {
  struct Case {
    const char* command;
    Json payload;
    const char* error;
  } cases[] = {
      {"set_recording_hotkey", Json{{"isRecording", 1}},
       "invalid args `isRecording` for command `set_recording_hotkey`: invalid type: integer `1`, "
       "expected a boolean"},
      {"log_message", Json::object(),
       "invalid args `msg` for command `log_message`: command log_message missing required key "
       "msg"},
      {"open_url", nullptr,
       "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"copy_to_clipboard", Json{{"text", Json::array()}},
       "invalid args `text` for command `copy_to_clipboard`: invalid type: sequence, expected a "
       "string"},
      {"emit_audio_level", Json{{"level", "0.5"}},
       "invalid args `level` for command `emit_audio_level`: invalid type: string \"0.5\", "
       "expected "
       "f64"},
  };
  // The flag is set first, so a refused `set_recording_hotkey` that still changed it would fail
  // the check at 392.
  HOTKEY_CAPTURE_ACTIVE = true;
  for (const auto& c : cases) {
    auto reply = call(c.command, c.payload);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->err.value_or("(no error)"), c.error);
  }
  EXPECT_TRUE(HOTKEY_CAPTURE_ACTIVE) << "a refused call leaves the flag alone";
  EXPECT_TRUE(fake.events.sent.empty());
  EXPECT_TRUE(fake.clipboard.writes.empty());

  // A bytes payload where JSON is expected gets its own message, distinct from a missing key.
  auto raw = call("open_url", shell::Bytes{1, 2, 3});
  ASSERT_TRUE(raw);
  EXPECT_EQ(
      raw->err.value_or(""),
      "invalid args `url` for command `open_url`: command open_url expected a value for key url "
      "but the IPC call used a bytes payload");
  EXPECT_TRUE(opener.opened.empty());
}

TEST_F(CommandsTest, SmallBodies) {
  // Extra members are ignored; the flag follows isRecording.
  EXPECT_EQ(call("set_recording_hotkey", Json{{"isRecording", true}, {"x", 1}})->value,
            Json(nullptr));
  EXPECT_TRUE(HOTKEY_CAPTURE_ACTIVE);
  call("set_recording_hotkey", Json{{"isRecording", false}});
  EXPECT_FALSE(HOTKEY_CAPTURE_ACTIVE);

  // Out-of-range levels such as -1 and 3.5 are forwarded unchanged: the event payload dumps
  // exactly like the input.
  for (Json level : {Json(-1), Json(3.5), Json(0.25)}) {
    EXPECT_EQ(call("emit_audio_level", Json{{"level", level}})->value, Json(nullptr));
    auto sent = fake.events.named("audio-level");
    EXPECT_EQ(sent.back().label, "");
    EXPECT_EQ(sent.back().payload.dump(), level.dump());
  }

  EXPECT_EQ(call("copy_to_clipboard", Json{{"text", "olá"}})->value, Json(true));
  EXPECT_EQ(fake.clipboard.text, "olá");
  // The fake fails the next write with this text, and the command returns it as the reply error.
  fake.clipboard.fail_write = "clipboard unavailable";
  EXPECT_EQ(call("copy_to_clipboard", Json{{"text", "x"}})->err, "clipboard unavailable");

  // One call is one line on standard output: a page cannot forge a line of its own there.
  const struct {
    const char* msg;
    const char* line;
  } logs[] = {
      {"página pronta", "[Renderer Log] página pronta\n"},
      {"ok\n2026-01-01T00:00:00 [vozelle_lib] [ERROR] forged",
       "[Renderer Log] ok\\n2026-01-01T00:00:00 [vozelle_lib] [ERROR] forged\n"},
      {"a\r\nb\rc\n", "[Renderer Log] a\\r\\nb\\rc\\n\n"},
      {"", "[Renderer Log] \n"},
  };
  for (const auto& l : logs) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(call("log_message", Json{{"msg", l.msg}})->value, Json(nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), l.line);
    // The pages get the text itself; it travels as JSON there.
    EXPECT_EQ(fake.events.named("log").back().payload, Json(l.msg));
  }

  // In this fixture no pane, not even "microphone", sends anything through the opener.
  for (const char* pane : {"microphone", "", "inicio"})
    EXPECT_EQ(call("open_settings", Json{{"pane", pane}})->value, Json(nullptr));
  EXPECT_TRUE(opener.opened.empty());
}

TEST_F(CommandsTest, TrayCommands) {
  test::FakeTray tray;
  fake.app.tray = &tray;
  // Config and the global microphone list are reset before `setup_tray`. `menus` is read after the
  // drain, so one `refresh_tray` shows as exactly +1.
  fake.state.config.replace(default_config());
  TRAY_MICROPHONES.replace({});
  ASSERT_TRUE(setup_tray(fake.app));
  fake.runtime.drain();
  const int menus = tray.menus_set;
  EXPECT_EQ(call("refresh_tray", Json::object())->value, Json(nullptr));
  EXPECT_EQ(tray.menus_set, menus + 1);

  // Mixes the object form, whose extra "kind" is ignored, with the `[id, label]` pair form; both
  // read as a `Microphone`.
  const Json list =
      Json::array({Json{{"deviceId", "a"}, {"label", "Mic A"}, {"kind", "audioinput"}},
                   Json::array({"b", "Mic B"})});
  EXPECT_EQ(call("set_microphones", Json{{"microphones", list}})->value, Json(nullptr));
  EXPECT_EQ(TRAY_MICROPHONES.copy(), (std::vector<Microphone>{{"a", "Mic A"}, {"b", "Mic B"}}));
  ASSERT_NE(tray.find("mic:b"), nullptr);
  EXPECT_EQ(tray.find("mic:b")->label, "Mic B");

  // An entry without a label is an argument error, and the tray keeps its list.
  auto refused =
      call("set_microphones", Json{{"microphones", Json::array({Json{{"deviceId", "c"}}})}});
  // The whole call is refused, so `TRAY_MICROPHONES` still holds the two entries from the accepted
  // call.
  EXPECT_TRUE(refused->err.value_or("").starts_with(
      "invalid args `microphones` for command `set_microphones`: "))
      << refused->err.value_or("(no error)");
  EXPECT_EQ(TRAY_MICROPHONES.copy().size(), 2u);
  // `TRAY_MICROPHONES` is global, so it is emptied for the tests that follow.
  TRAY_MICROPHONES.replace({});
}

TEST_F(CommandsTest, OpenUrlOnlyHttps) {
  for (const char* url :
       {"http://example.org", "HTTPS://example.org", "ftp://x", "", " https://x"}) {
    EXPECT_EQ(call("open_url", Json{{"url", url}})->err, "only https links") << url;
  }
  EXPECT_TRUE(opener.opened.empty());
  EXPECT_EQ(call("open_url", Json{{"url", "https://"}})->value, Json(nullptr));
  EXPECT_EQ(call("open_url", Json{{"url", "https://example.org/a b"}})->value, Json(nullptr));
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"https://", "https://example.org/a b"}));
}

TEST_F(CommandsTest, PermissionCommands) {
  FakeConsent consent;
  fake.app.ports.microphone = &consent;
  // With `desktop` unset, the microphone counts as granted and `allGranted` is true.
  EXPECT_EQ(
      call("check_permissions", Json::object())->value->dump(),
      R"({"platform":"linux","microphone":"granted","accessibility":true,)"
      R"("accessibilityRequired":false,"session":null,"missingPasteTool":null,"allGranted":true})");
  EXPECT_EQ(call("request_permissions", Json::object())->value->at("microphone"), "granted");
  EXPECT_EQ(consent.opened, 0) << "nothing to grant, nothing opened";

  // "Deny" reads as denied. `request_permissions` then opens the settings once, while
  // `check_permissions` never does.
  consent.desktop = "Deny";
  auto denied = call("request_permissions", Json::object());
  EXPECT_EQ(denied->value->at("microphone"), "denied");
  EXPECT_EQ(denied->value->at("allGranted"), false);
  EXPECT_EQ(consent.opened, 1);
  EXPECT_EQ(call("check_permissions", Json::object())->value->at("microphone"), "denied");
  EXPECT_EQ(consent.opened, 1) << "checking opens nothing";

  // Only the exact pane name "microphone" reaches the consent port.
  for (const char* pane : {"Microphone", "", "microphone "})
    EXPECT_EQ(call("open_settings", Json{{"pane", pane}})->value, Json(nullptr));
  EXPECT_EQ(consent.opened, 1);
  EXPECT_EQ(call("open_settings", Json{{"pane", "microphone"}})->value, Json(nullptr));
  EXPECT_EQ(consent.opened, 2);
}

TEST_F(CommandsTest, SystemPaneCommands) {
  fake.state.config.replace(default_config());
  EXPECT_EQ(call("get_app_info", Json::object())->value->at("version"), "1.33.1");

  // Without `state_home`, both the log folder and diagnostics fail with "unknown path", and
  // nothing is opened.
  EXPECT_EQ(call("open_log_folder", Json::object())->err, "unknown path");
  EXPECT_EQ(call("get_diagnostics", Json::object())->err, "unknown path");
  EXPECT_TRUE(opener.opened.empty());
  fake.app.ports.folders.state_home = "/home/u/.local/state";
  EXPECT_EQ(call("open_log_folder", Json::object())->value, Json(nullptr));
  // The log folder is `state_home` plus "/app.vozelle/logs".
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"/home/u/.local/state/app.vozelle/logs"}));
  EXPECT_TRUE(
      call("get_diagnostics", Json::object())->value->get<std::string>().starts_with("Vozelle "));

  OneEntryAutostart autostart;
  fake.app.ports.autostart = &autostart;
  EXPECT_EQ(call("get_auto_launch", Json::object())->value, Json(false));
  // A string "true" is refused. Disabling with no entry returns the autostart port's own error.
  EXPECT_EQ(call("set_auto_launch", Json{{"enabled", "true"}})->err,
            "invalid args `enabled` for command `set_auto_launch`: invalid type: string \"true\", "
            "expected a boolean");
  EXPECT_EQ(call("set_auto_launch", Json{{"enabled", false}})->err, "no entry to remove");
  EXPECT_EQ(call("set_auto_launch", Json{{"enabled", true}})->value, Json(true));
  EXPECT_EQ(call("get_auto_launch", Json::object())->value, Json(true));
  // Enabling is written to the settings store, but the config in memory keeps its old
  // `autoLaunch`.
  EXPECT_EQ(fake.stores.saved["settings.json"]["autoLaunch"], Json(true));
  EXPECT_EQ(call("get_config", Json::object())->value->at("autoLaunch"), false)
      << "the settings in memory keep the value of the last start";
}

// A chat peer that takes connections into its backlog and never answers them.
class SilentPeer {
 public:
  SilentPeer() {
    // Port 0 lets the system pick a free port, which `getsockname` reads back. The 256 backlog
    // holds the waiting connections without accepting them early.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 256) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPeer() { hang_up(); }
  int port() const { return port_; }
  // Takes connections until `n` are open or 30 s pass; returns how many there were.
  std::size_t wait_for_connections(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (accepted_.size() < n && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) accepted_.push_back(::accept(fd_, nullptr, nullptr));
    }
    return accepted_.size();
  }
  // Closing every connection ends the requests that wait on them.
  void hang_up() {
    for (int c : accepted_) ::close(c);
    accepted_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// The program's task runtime and `count` connection tests that wait on a silent chat peer.
class SilentPeerRuntime : public ::testing::Test {
 protected:
  SilentPeerRuntime() {
    ::setenv(refinement::kTestBaseVariable,
             ("http://127.0.0.1:" + std::to_string(peer.port())).c_str(), 1);
    fake.app.runtime = &pool;
    fake.app.ports.folders.data_home = data.path();
    AppConfig config = default_config();
    config.openrouterApiKey = "sk-test";
    fake.state.config.replace(config);
    std::ofstream(model_file_path(fake.app, config.model)) << "model";
  }
  // The peer hangs up before the pool shuts down, so the blocked calls can end rather than keep
  // their threads.
  ~SilentPeerRuntime() override {
    peer.hang_up();
    pool.shutdown();
    ::unsetenv(refinement::kTestBaseVariable);
  }

  std::shared_ptr<test::CapturedReply> dispatch(std::string name, shell::Request::Payload payload) {
    auto reply = std::make_shared<test::CapturedReply>();
    EXPECT_TRUE(
        dispatch_command(fake.app, shell::Request{name, std::move(payload), {}, "main", reply}));
    return reply;
  }
  // Each `test_openrouter` call connects to the peer and waits for an answer that never comes.
  void block(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      waiting.push_back(dispatch("test_openrouter", Json::object()));
  }
  std::size_t answered() const {
    std::size_t n = 0;
    for (auto& r : waiting) {
      // Each reply is read under its own mutex because pool threads may complete it at the same
      // time.
      std::lock_guard lock(r->m);
      n += r->done;
    }
    return n;
  }
  // Ends the tests: each one fails once the peer hangs up.
  void release() {
    peer.hang_up();
    // Every blocked call must end within 60 s, and with an error.
    for (auto& r : waiting) EXPECT_TRUE(r->wait(std::chrono::seconds(60)) && r->err);
  }

  SilentPeer peer;
  test::ScratchDir data{"vz-runtime"};
  test::FakeApp fake;
  shell::TaskPool pool{shell::kTaskThreadCap, [](std::function<void()> fn) { fn(); },
                       [] { return false; }};
  std::vector<std::shared_ptr<test::CapturedReply>> waiting;
};

TEST_F(SilentPeerRuntime, CommandsTimersAndDictationsAnswerWhile64CommandsWaitOnASilentPeer) {
  constexpr std::size_t kBlocked = 64;
  // While 64 calls are blocked, a config read, an empty dictation and a 20 ms timer must still
  // complete.
  block(kBlocked);

  auto config_reply = dispatch("get_config", Json::object());
  auto dictation = dispatch("transcribe_audio_command", shell::Bytes{});
  std::promise<void> fired;
  pool.after(std::chrono::milliseconds(20), [&] { fired.set_value(); });

  EXPECT_TRUE(config_reply->wait(std::chrono::seconds(20)));
  EXPECT_EQ(config_reply->value.value_or(nullptr).value("openrouterApiKey", ""), "sk-test");
  EXPECT_TRUE(dictation->wait(std::chrono::seconds(20)));
  // An empty recording is answered as noise.
  EXPECT_EQ(dictation->value.value_or(nullptr).value("isNoise", false), true);
  EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // All 64 connections are open at once, so the blocked calls run side by side rather than one
  // after another.
  EXPECT_EQ(peer.wait_for_connections(kBlocked), kBlocked)
      << "every command waits at the same time";
  EXPECT_EQ(answered(), 0u) << "the peer has not answered anyone yet";
  release();
}

// Far more waiting calls than the runtime has threads (a user pressing the connection test again
// and again): what the pages read from memory still answers at once, not after blocked work.
TEST_F(SilentPeerRuntime, AnswersFromMemoryComeWhile1000CommandsWaitOnASilentPeer) {
  constexpr std::size_t kBlocked = 1000;
  static_assert(kBlocked > shell::kTaskThreadCap);
  block(kBlocked);
  // The blocked calls hold every task thread the runtime may make.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits up to 30 s for the pool to reach `kTaskThreadCap` threads, so every task thread is taken
  // by a blocked call before the timing starts.
  while (pool.threads() < shell::kTaskThreadCap && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const auto t0 = std::chrono::steady_clock::now();
  auto config_reply = dispatch("get_config", Json::object());
  EXPECT_TRUE(config_reply->wait(std::chrono::seconds(20)));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(config_reply->value.value_or(nullptr).value("openrouterApiKey", ""), "sk-test");
  std::printf("get_config with %zu calls waiting: %.3f s\n", kBlocked, took);
  // `get_config` got its answer while none of the blocked calls had ended.
  EXPECT_EQ(answered(), 0u) << "get_config must not wait for a blocked call to end";

  struct Quick {
    const char* name;
    Json payload;
    // With `reply` set, the value must match exactly. With nullopt, only the value's kind (an
    // object) is checked.
    std::optional<Json> reply;  // none: an object
  };
  const Quick quick[] = {
      {"get_history", Json::object(), Json::array()},
      {"get_app_info", Json::object(), std::nullopt},
      {"check_permissions", Json::object(), std::nullopt},
      {"emit_audio_level", Json{{"level", 0.5}}, Json(nullptr)},
      {"set_recording_hotkey", Json{{"isRecording", false}}, Json(nullptr)},
      {"cancel_download_model", Json{{"modelName", "tiny"}}, Json(false)},
  };
  for (const Quick& q : quick) {
    SCOPED_TRACE(q.name);
    auto reply = dispatch(q.name, q.payload);
    ASSERT_TRUE(reply->wait(std::chrono::seconds(20)));
    ASSERT_TRUE(reply->value) << reply->err.value_or("");
    if (q.reply)
      EXPECT_EQ(*reply->value, *q.reply);
    else
      EXPECT_TRUE(reply->value->is_object());
  }
  std::promise<void> fired;
  pool.after(std::chrono::milliseconds(20), [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(answered(), 0u) << "the peer has not answered anyone yet";
  release();
}

TEST_F(CommandsTest, UpdateCommands) {
  // install_update runs inside the handler: its reply is there before any task runs.
  auto reply = std::make_shared<test::CapturedReply>();
  // No drain here, so `done` being already true shows the reply was made inside
  // `dispatch_command`.
  ASSERT_TRUE(dispatch_command(
      fake.app, shell::Request{"install_update", Json::object(), {}, "main", reply}));
  EXPECT_TRUE(reply->done);
  EXPECT_EQ(reply->err, "nenhuma atualização baixada");

  auto status = call("check_for_updates", Json::object());
  ASSERT_TRUE(status && status->value);
  std::vector<std::string> keys;
  for (const auto& [k, v] : status->value->items()) keys.push_back(k);
  // The status object has exactly these keys, in this order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"current", "latest", "url", "newer", "ready", "error"}));
  EXPECT_EQ(status->value->at("current"), VZ_VERSION);
}

}  // namespace
}  // namespace vz
