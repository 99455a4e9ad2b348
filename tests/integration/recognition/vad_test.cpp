// Voice-activity detection with the model the set-up converts: the test model hears its phrase in
// any audio it is given, so text comes back only when the detector passed speech through.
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

}  // namespace
}  // namespace vz::test
