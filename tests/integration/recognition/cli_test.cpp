/*
 * Runs run_whisper_cli on a two-second silent recording, first with the real whisper-cli from the
 * companions folder and the generated model, then with shell scripts written under that name into
 * a private folder. Each run must leave the temporary folder empty, so the recording written for
 * the tool is removed on success and on failure. Failures come back as "whisper.cpp failed: " plus
 * the tool's trimmed stderr, and a diagnostic with the exit code and both streams is printed to
 * stderr.
 */
#include "transcription/cli.h"

#include "recognition_env.h"

namespace vz::test {
namespace {

using RealCli = RecognitionEnv;

TEST_F(RealCli, RecognisesThePhraseAndRemovesTheTake) {
  EXPECT_EQ(run_whisper_cli(app, take(model())), "\n olá mundo teste\n");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(RealCli, ErrorReportedWithExitZeroIsAFailure) {
  auto r = take(model());
  // An unknown language makes the tool print an error yet exit with zero; the printed error must
  // still make the run fail.
  r.language = "xx";
  ::testing::internal::CaptureStderr();
  auto text = run_whisper_cli(app, r);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("whisper.cpp failed: ")) << text.error();
  EXPECT_NE(text.error().find("error: unknown language 'xx'"), std::string::npos) << text.error();
  EXPECT_NE(printed.find(" exit=Some(0)\nstdout=\nstderr="), std::string::npos) << printed;
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// Cases the real tool cannot produce, with a stand-in tool of the same name.
class StandInCli : public RecognitionEnv {
 protected:
  std::expected<std::string, std::string> run(const std::string& script) {
    write_file(bin.path() / "whisper-cli", "#!/bin/sh\n" + script, true);
    // A launcher rooted at the script's folder, swapped in for one run and restored before it goes
    // out of scope.
    shell::ProcessLauncher fake(bin.path());
    app.launcher = &fake;
    ::testing::internal::CaptureStderr();
    auto r = run_whisper_cli(app, take(model()));
    printed = ::testing::internal::GetCapturedStderr();
    app.launcher = &launcher;
    return r;
  }
  ScratchDir bin;
  std::string printed;
};

TEST_F(StandInCli, OutputRules) {
  // Every argument arrives as given (the empty prompt too); a last line without a line feed
  // still counts as a line.
  auto args = run("for a in \"$@\"; do printf '%s\\n' \"$a\"; done; printf 'tail'");
  ASSERT_TRUE(args) << args.error();
  EXPECT_TRUE(
      args->starts_with("-m\n" + model().string() + "\n-f\n" + tmp.path().string() + "/recording-"))
      << *args;
  EXPECT_TRUE(args->ends_with(".wav\n-l\npt\n--prompt\n\n-nt\n--no-prints\ntail\n")) << *args;

  // A byte that is not valid UTF-8 becomes the replacement character.
  EXPECT_EQ(run("printf 'ol\\341\\n'"), "ol\xEF\xBF\xBD\n");

  // A non-zero exit fails even when stdout has text; an empty stderr leaves nothing after the
  // prefix.
  EXPECT_EQ(run("echo partial; exit 1"), std::unexpected(std::string("whisper.cpp failed: ")));
  EXPECT_NE(printed.find(" exit=Some(1)\nstdout=partial\n\nstderr=\n"), std::string::npos)
      << printed;

  // Stderr is trimmed, and a death by signal prints exit=None.
  EXPECT_EQ(run("echo '  bad model ' >&2; kill -9 $$"),
            std::unexpected(std::string("whisper.cpp failed: bad model")));
  EXPECT_NE(printed.find(" exit=None\n"), std::string::npos) << printed;
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace vz::test
