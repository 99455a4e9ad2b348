/*
 * Checks the command-line recogniser: both the argument list built for whisper-cli and a full run
 * through a fake launcher. The CliRun fixture points the app at a scratch temporary folder and at
 * a FakeLauncher whose make hook captures the arguments. That hook also reads the take file named
 * by the fourth argument while it still exists. It then returns a FakeChild that replays a script
 * of output, error and termination events. Standard error is captured around each run, so the
 * printed diagnostic can be compared exactly.
 */
#include "transcription/cli.h"

#include <gtest/gtest.h>

#include <fstream>

#include "recognition_fakes.h"
#include "support/fakes.h"
#include "transcription/wav.h"

namespace vz {
namespace {

using test::ended;
using test::err_line;
using test::FakeChild;
using test::out_line;
using Args = std::vector<std::string>;

TEST(CliArgs, VoiceActivityArgumentsNeedTheModelAndTheFlag) {
  // The last field is the vad flag, which each case below overwrites; the empty prompt still
  // appears as an empty argument after "--prompt".
  RecognitionRequest r{{}, "/m/ggml-small.bin", "pt", "", false};
  const Args base{"-m", "/m/ggml-small.bin", "-f", "/run/t.wav", "-l",
                  "pt", "--prompt",          "",   "-nt",        "--no-prints"};
  const std::filesystem::path vad = "/r/ggml-silero-v6.2.0.bin";
  Args with_vad = base;
  for (auto a :
       {"--vad", "-vm", "/r/ggml-silero-v6.2.0.bin", "-vt", "0.35", "-vspd", "100", "-vp", "200"})
    with_vad.push_back(a);
  struct Case {
    bool model_present, flag;
    Args expected;
  };
  // Voice-activity arguments are appended only when the VAD model path is given and the request
  // asks for them. The other three combinations all give the base list.
  for (const auto& c : std::vector<Case>{{true, true, with_vad},
                                         {true, false, base},
                                         {false, true, base},
                                         {false, false, base}}) {
    r.vad = c.flag;
    EXPECT_EQ(cli_args(r, "/run/t.wav", c.model_present ? std::optional(vad) : std::nullopt),
              c.expected)
        << c.model_present << c.flag;
  }
}

class CliRun : public ::testing::Test {
 protected:
  CliRun() {
    app.launcher = &launcher;
    app.ports.folders.temp = tmp.path();
    app.ports.folders.exe_dir = tmp.path() / "exe";
  }
  // Runs with a tool that reports `script`; records what the tool would have seen.
  std::expected<std::string, std::string> run(std::vector<shell::ChildEvent> script) {
    // The script is captured by value, so every run replays it from its start. The take file is
    // read inside the hook because it no longer exists once the run returns.
    launcher.make = [this, script](auto&, const Args& args) {
      seen_args = args;
      std::ifstream in(args.at(3), std::ios::binary);
      seen_audio = shell::Bytes(std::istreambuf_iterator<char>(in), {});
      return std::make_shared<FakeChild>(99, script);
    };
    ::testing::internal::CaptureStderr();
    auto r = run_whisper_cli(app, request);
    printed = ::testing::internal::GetCapturedStderr();
    return r;
  }
  bool temp_is_empty() { return std::filesystem::is_empty(tmp.path()); }

  test::ScratchDir tmp;
  test::FakeLauncher launcher;
  App app;
  RecognitionRequest request{encode_wav(800), "/m/ggml-small.bin", "pt", "", true};
  Args seen_args;
  shell::Bytes seen_audio;
  std::string printed;
};

TEST_F(CliRun, OutputLinesEachEndWithALineFeed) {
  // Each stdout line gets its own "\n", including the last one. Standard error lines never become
  // part of the text.
  EXPECT_EQ(run({out_line(" olá"), err_line("loading"), out_line(" mundo"), ended(0)}),
            " olá\n mundo\n");
  EXPECT_EQ(seen_audio, request.audio);
  // The take file is written inside the app's temporary folder, not next to the executable or in
  // the working folder.
  EXPECT_EQ(std::filesystem::path(seen_args.at(3)).parent_path(), tmp.path());
  EXPECT_TRUE(temp_is_empty());  // the take file is gone
  EXPECT_EQ(printed, "");

  // Bytes that are not UTF-8 are replaced, not refused.
  EXPECT_EQ(run({out_line("ol\xE1"), ended(0)}), "ol\xEF\xBF\xBD\n");
}

TEST_F(CliRun, EveryCallWritesATakeFileOfItsOwn) {
  std::set<std::string> files;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(run({out_line("x"), ended(0)}));
    files.insert(seen_args.at(3));
  }
  // Three runs give three distinct file names, so no run reuses another run's take file.
  EXPECT_EQ(files.size(), 3u);
}

TEST_F(CliRun, FailuresCarryTheTrimmedErrorTextAndPrintADiagnostic) {
  struct Case {
    std::vector<shell::ChildEvent> script;
    std::string error, printed;
  };
  // The printed diagnostic repeats the model and the quoted take path. It then shows exit as
  // Some(n), or None when no code was reported. After that come the raw stdout and stderr, with
  // each collected line followed by "\n" and each block closed by one more "\n". The error text is
  // "whisper.cpp failed: " plus the standard error with surrounding spaces trimmed.
  const std::string head = "[whisper] model=\"/m/ggml-small.bin\" audio=";
  for (const auto& c : std::vector<Case>{
           {{ended(1)}, "whisper.cpp failed: ", "exit=Some(1)\nstdout=\nstderr=\n"},
           {{out_line("partial"), err_line("  ggml: out of memory "), ended(139)},
            "whisper.cpp failed: ggml: out of memory",
            "exit=Some(139)\nstdout=partial\n\nstderr=  ggml: out of memory \n\n"},
           // The streams closed without a termination report.
           {{out_line("text")}, "whisper.cpp failed: ", "exit=None\nstdout=text\n\nstderr=\n"},
           // Killed by a signal: no exit code.
           {{ended(std::nullopt)}, "whisper.cpp failed: ", "exit=None\nstdout=\nstderr=\n"},
           // Exit 0, nothing recognised and an error line: a failure, not an empty text.
           {{err_line("whisper_lang_id: unknown language 'xx'"),
             err_line("error: unknown language 'xx'"), ended(0)},
            "whisper.cpp failed: whisper_lang_id: unknown language 'xx'\nerror: unknown language "
            "'xx'",
            "exit=Some(0)\nstdout=\nstderr=whisper_lang_id: unknown language 'xx'\nerror: unknown "
            "language 'xx'\n\n"},
       }) {
    EXPECT_EQ(run(c.script), std::unexpected(c.error));
    // The take path is quoted in the diagnostic just as the model path is in the head.
    const std::string audio = "\"" + seen_args.at(3) + "\"";
    EXPECT_EQ(printed, head + audio + " " + c.printed);
    // The take file is removed on every failure path as well.
    EXPECT_TRUE(temp_is_empty());
  }
  // Exit 0 with an empty text and harmless standard error is an empty recognition.
  EXPECT_EQ(run({err_line("whisper_init: loading"), ended(0)}), "");
}

TEST_F(CliRun, LaunchFailures) {
  launcher.resolve_error = "/opt/whisper-cli: No such file or directory";
  // A resolve failure is prefixed with the sidecar name, and no take file is left behind.
  EXPECT_EQ(run({}),
            std::unexpected(std::string(
                "whisper-cli sidecar not found: /opt/whisper-cli: No such file or directory")));
  EXPECT_TRUE(temp_is_empty());
  launcher.resolve_error.reset();
  launcher.spawn_error = "Exec format error";
  EXPECT_EQ(run({}),
            std::unexpected(std::string("Failed to spawn whisper-cli: Exec format error")));
  EXPECT_TRUE(temp_is_empty());

  // A temporary folder that does not exist makes the write fail, and the error carries the
  // operating system's text.
  app.ports.folders.temp = tmp.path() / "gone";
  auto r = run({});
  EXPECT_EQ(r,
            std::unexpected(std::string("Failed to write audio file: No such file or directory")));

  // Without a temporary folder the take is not written relative to the working folder.
  for (const char* folder : {"", "relative"}) {
    // Both an empty folder and a relative folder are refused with the same text, before anything
    // is written.
    app.ports.folders.temp = folder;
    EXPECT_EQ(run({}), std::unexpected(
                           std::string("Failed to write audio file: no private temporary folder")));
  }
}

}  // namespace
}  // namespace vz
