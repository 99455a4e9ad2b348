// Voice-activity detection with the model the set-up converts: the test model hears its phrase in
// any audio it is given, so text comes back only when the detector passed speech through.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "transcription/cli.h"
#include "recognition_env.h"

namespace vz::test {
namespace {

shell::Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::string s{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return shell::Bytes(s.begin(), s.end());
}

// A spoken take, and 4 s of low white noise, both 16 kHz mono 16-bit, made once for the suite.
class Vad : public RecognitionEnv {
 protected:
  static void SetUpTestSuite() {
    RecognitionEnv::SetUpTestSuite();
    takes = new ScratchDir("vz-vad-takes");
    const auto dir = takes->path().string();
    const std::string cmd =
        "espeak-ng -v pt -w '" + dir + "/raw.wav' 'bom dia, isto é um teste de voz' && "
        "sox '" + dir + "/raw.wav' -r 16000 -c 1 -b 16 '" + dir + "/speech.wav' && "
        "sox -n -r 16000 -c 1 -b 16 '" + dir + "/noise.wav' synth 4 whitenoise vol 0.02 && "
        "sox -n -r 16000 -c 1 -b 16 '" + dir + "/silence.wav' trim 0 3";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    delete takes;
    takes = nullptr;
    RecognitionEnv::TearDownTestSuite();
  }
  void SetUp() override {
    RecognitionEnv::SetUp();
    ASSERT_TRUE(vad_model_path(app)) << "the voice-activity model is missing from "
                                     << (kBinDir / "resources") << ": run scripts/vad_model";
  }
  RecognitionRequest request(const char* take, bool vad) {
    return {read_bytes(takes->path() / take), model(), "pt", "", vad};
  }
  static inline ScratchDir* takes = nullptr;
};

std::string trimmed(std::string s) {
  const auto b = s.find_first_not_of(" \n");
  return b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(" \n") - b + 1);
}

TEST_F(Vad, ServerPassesOnlySpeechAndStartsWithTheModel) {
  LogCapture logs;
  for (auto take : {"silence.wav", "noise.wav"}) {
    auto text = transcribe_with_server(*state, app, request(take, true));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(trimmed(*text), "") << take;
  }
  auto spoken = transcribe_with_server(*state, app, request("speech.wav", true));
  ASSERT_TRUE(spoken) << spoken.error();
  EXPECT_EQ(trimmed(*spoken), "olá mundo teste");

  // With the setting off the same server recognises silence as before.
  auto off = transcribe_with_server(*state, app, request("silence.wav", false));
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(trimmed(*off), "olá mundo teste");
  EXPECT_EQ(launcher.count("whisper-server"), 1);

  std::lock_guard l(logs.m);
  for (auto& r : logs.records)
    EXPECT_EQ(r.message.find("VAD model not found"), std::string::npos) << r.message;
}

TEST_F(Vad, CommandLinePassesOnlySpeech) {
  for (auto take : {"silence.wav", "noise.wav"}) {
    auto text = run_whisper_cli(app, request(take, true));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(trimmed(*text), "") << take;
  }
  auto spoken = run_whisper_cli(app, request("speech.wav", true));
  ASSERT_TRUE(spoken) << spoken.error();
  EXPECT_EQ(trimmed(*spoken), "olá mundo teste");

  auto off = run_whisper_cli(app, request("noise.wav", false));
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(trimmed(*off), "olá mundo teste");
}

// A companion run under strace, which with -ff writes one file for every task it follows: once the
// companion has ended, the files are the process and every thread it ever started, however short
// lived.
class TracedCompanion {
 public:
  TracedCompanion(const char* program, const std::vector<std::string>& args) {
    std::vector<std::string> a{"-ff", "-qq", "-e", "trace=none", "-o",
                               (files.path() / "task").string(), (kBinDir / program).string()};
    a.insert(a.end(), args.begin(), args.end());
    auto spawned = tools.spawn("strace", a);
    if (spawned) child = *spawned;
  }
  // strace and the companion share the process group the launcher gives its child; a companion
  // that strace let go of when it ended would run on.
  ~TracedCompanion() {
    if (child) ::kill(-static_cast<pid_t>(child->pid()), SIGKILL);
  }
  bool started() const { return child != nullptr; }
  // Waits for the end; false when the companion (or strace) failed, with its output in `output`.
  bool wait() {
    std::optional<int> code;
    while (auto event = child->next_event()) {
      if (event->kind == shell::ChildEvent::Kind::Terminated)
        code = event->exit_code;
      else
        output += event->line + "\n";
    }
    return code == 0;
  }
  int tasks() const {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(files.path())) ++n;
    return n;
  }
  std::string output;

 private:
  ScratchDir files{"vz-vad-tasks"};
  shell::ProcessLauncher tools{"/usr/bin"};
  std::shared_ptr<shell::Child> child;
};

// The pid of whoever listens at `socket` once it accepts; 0 until then.
pid_t listener_pid(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socket.native().copy(addr.sun_path, sizeof addr.sun_path - 1);
  ucred peer{};
  socklen_t len = sizeof peer;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0;
  ::close(fd);
  return ok ? peer.pid : 0;
}

// The detector computes one small graph per 512-sample window. A worker thread started for each of
// those costs more than the work, and on a few busy cores turns seconds into a minute; so with
// detection on, a recogniser may start only a few threads more than with it off, far fewer than
// the take has windows.
class VadThreads : public Vad {
 protected:
  void SetUp() override {
    Vad::SetUp();
    if (std::system("strace -f -qq -e trace=none -o /dev/null true") != 0)
      GTEST_SKIP() << "strace cannot trace here (ptrace not permitted?)";
  }
  static std::size_t windows(const RecognitionRequest& r) {
    return (r.audio.size() - kWavHeaderBytes) / 2 / 512;
  }
  // Threads started by a whisper-server that answers the take once, through the program's form.
  int server_tasks(const RecognitionRequest& r) {
    const auto socket = tmp.path() / "traced.sock";
    std::filesystem::remove(socket);
    TracedCompanion server("whisper-server",
                           server_args(r.model_path, socket, vad_model_path(app)));
    EXPECT_TRUE(server.started());
    pid_t pid = 0;
    for (int i = 0; i < 600 && !(pid = listener_pid(socket)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(pid, 0) << "the traced server never listened";
    if (!pid) return -1;
    auto reply =
        state->client.post_form(socket, "/inference", inference_form(r, true), kInferenceLimit);
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : reply.error().text);
    if (reply) {
      auto text = read_inference_reply(reply->status, reply->body);
      EXPECT_TRUE(text && trimmed(*text) == "olá mundo teste") << (text ? *text : text.error());
    }
    ::kill(pid, SIGKILL);
    server.wait();
    return server.tasks();
  }
  int cli_tasks(const RecognitionRequest& r) {
    ScratchDir dir("vz-vad-cli");
    const auto take = dir.path() / "take.wav";
    write_file(take, std::string(r.audio.begin(), r.audio.end()));
    TracedCompanion cli("whisper-cli", cli_args(r, take, vad_model_path(app)));
    EXPECT_TRUE(cli.started());
    EXPECT_TRUE(cli.wait()) << cli.output;
    EXPECT_NE(cli.output.find("olá mundo teste"), std::string::npos) << cli.output;
    return cli.tasks();
  }
};

TEST_F(VadThreads, ServerDetectsWithoutAThreadPerWindow) {
  const int off = server_tasks(request("speech.wav", false));
  const int on = server_tasks(request("speech.wav", true));
  ASSERT_GT(off, 1);
  EXPECT_LT(on - off, static_cast<int>(windows(request("speech.wav", true))))
      << "threads without detection " << off << ", with it " << on;
}

TEST_F(VadThreads, CommandLineDetectsWithoutAThreadPerWindow) {
  const int off = cli_tasks(request("speech.wav", false));
  const int on = cli_tasks(request("speech.wav", true));
  ASSERT_GT(off, 1);
  EXPECT_LT(on - off, static_cast<int>(windows(request("speech.wav", true))))
      << "threads without detection " << off << ", with it " << on;
}

}  // namespace
}  // namespace vz::test
