/*
 * Drives run_transcription end to end against fake recogniser, refinement, translation and paste
 * services. Each fake records a tag in calls and returns a reply that the test can change, so a
 * test checks the returned JSON, the order of the service calls, the events sent, the overlay
 * states, the history entries and the log lines. Each test gets its own data folder holding a tiny
 * model file, and a config with auto-paste, a prompt and keepModelLoaded switched on. A test
 * changes single config fields through config(). The mode-rule and prompt-building helpers are
 * also checked here as plain functions.
 */
#include "transcription/transcription_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "history/history.h"
#include "paste/paste.h"
#include "shell/log.h"
#include "support/fakes.h"
#include "system/diagnostics.h"

namespace vz {
namespace {

using Text = TranscriptionServices::Text;

class DictationTest : public ::testing::Test {
 protected:
  DictationTest() {
    // The folder name joins the process id and the test name, so concurrent test processes and
    // separate tests never share a folder. remove_all first clears anything a crashed earlier run
    // left behind.
    dir = std::filesystem::temp_directory_path() /
          ("vz-dictation-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "vozelle" / "models");
    // For the "tiny" model to be found, its ggml-tiny.bin file has to exist under
    // data_home/vozelle/models. EarlyOutcomes shows that any other name is reported as not found.
    std::ofstream(dir / "vozelle" / "models" / "ggml-tiny.bin") << "model";
    fake.app.ports.folders.data_home = dir;
    AppConfig c;
    c.model = "tiny";
    c.language = "pt";
    c.prompt = "Prompt.";
    // With keepModelLoaded on, recognition goes to services.server first. The tests that switch it
    // off see only the cli service called.
    c.keepModelLoaded = true;
    c.autoPaste = true;
    c.historyDays = 7;
    c.targetLanguage = "en";
    c.overlayPosition = "top-right";
    fake.state.config.replace(c);

    // The server fake records the audio size and the prompt, so a test can prove that the whole
    // body and the built prompt reached the recogniser.
    services.server = [this](App&, const RecognitionRequest& r) {
      calls.push_back("server:" + std::to_string(r.audio.size()) + ":" + r.prompt);
      return server_reply;
    };
    services.cli = [this](App&, const RecognitionRequest& r) {
      calls.push_back("cli:" + std::to_string(r.audio.size()));
      return cli_reply;
    };
    services.refine = [this](const std::string& t, const AppConfig&) {
      calls.push_back("refine:" + t);
      return refine_reply;
    };
    services.translate = [this](const std::string& t, const AppConfig&) {
      calls.push_back("translate:" + t);
      return translate_reply;
    };
    services.paste = [this](App&, const std::string& t) -> std::expected<void, std::string> {
      // Counts the transcription events already sent at the moment of pasting, which shows whether
      // the event goes out before delivery.
      events_at_paste = fake.events.named("transcription").size();
      calls.push_back("paste:" + t);
      return paste_reply;
    };
  }
  ~DictationTest() override { std::filesystem::remove_all(dir); }

  // Mutates the shared config in place, so a change lasts for the rest of the test.
  void config(void (*f)(AppConfig&)) { fake.state.config.with(f); }

  // Sends a body of `bytes` zero bytes, adding the mode header only when a mode is given. It then
  // drains the fake runtime so that queued events, overlay states and history updates exist before
  // the test asserts.
  std::expected<Json, std::string> run(std::size_t bytes, std::optional<std::string> mode = {}) {
    std::map<std::string, std::string> headers;
    if (mode) headers["mode"] = *mode;
    auto r = run_transcription(fake.app, shell::Bytes(bytes, 0), headers, services);
    fake.runtime.drain();
    return r;
  }
  // Formats each overlay-state event as its state, followed by a space and the message when one is
  // present, e.g. "error A transcrição falhou".
  std::vector<std::string> overlay_states() {
    std::vector<std::string> out;
    for (auto& s : fake.events.named("overlay-state")) {
      std::string line = s.payload["state"].get<std::string>();
      if (s.payload.contains("message")) line += " " + s.payload["message"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  std::filesystem::path dir;
  test::FakeApp fake;
  TranscriptionServices services;
  std::vector<std::string> calls;
  // The leading space and trailing newline in the server reply let the tests show that the result
  // text is trimmed.
  Text server_reply = std::string(" olá mundo\n"), cli_reply = std::string(" olá cli");
  // An empty refinement reply leaves the recognised text in place; the first row of the kinds
  // table in RefinementTranslationAndDelivery relies on this.
  Text refine_reply = std::string(""), translate_reply = std::string("hello world");
  std::expected<void, std::string> paste_reply;
  // 99 is a sentinel: if paste were never called, the check on events_at_paste would fail.
  std::size_t events_at_paste = 99;
};

TEST_F(DictationTest, DeliveredText) {
  // 32044 bytes hold 32000 bytes of audio after the header, which is recorded in history as
  // audioSecs 1.0.
  auto r = run(32044);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(),
            R"({"text":"olá mundo","originalText":"olá mundo","translated":false,"isNoise":false,"mode":"transcribe"})");
  EXPECT_EQ(calls, (std::vector<std::string>{"server:32044:Prompt.", "paste:olá mundo"}));
  EXPECT_EQ(events_at_paste, 1u) << "the event goes out before delivery";
  EXPECT_EQ(fake.events.named("transcription")[0].payload.dump(),
            R"({"text":"olá mundo","originalText":"olá mundo","translated":false,"mode":"transcribe","message":null,"error":false})");
  EXPECT_EQ(overlay_states(), (std::vector<std::string>{"pasted"}));
  // "olá mundo" is two words.
  EXPECT_EQ(fake.events.named("overlay-state")[0].payload["words"], 2);
  auto h = history_snapshot(fake.state.history);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].kind, "local");
  EXPECT_EQ(h[0].audioSecs, 1.0);
  EXPECT_EQ(fake.events.named("history-changed").size(), 1u);
}

TEST_F(DictationTest, EarlyOutcomes) {
  // Not convertible: nothing at all happens.
  auto bad = run_transcription(fake.app, Json{{"a", 1}}, {}, services);
  EXPECT_EQ(bad.error(), "invalid type: map, expected a sequence");
  auto bad_byte = run_transcription(fake.app, Json::array({1, 256}), {}, services);
  EXPECT_EQ(bad_byte.error(), "invalid value: integer `256`, expected u8");
  EXPECT_TRUE(fake.events.sent.empty());

  // An empty body is reported as noise, with the overlay state "nothing" and no transcription
  // event.
  auto empty = run(0);
  EXPECT_EQ(empty->dump(), R"({"text":"","isNoise":true,"mode":"transcribe"})");
  EXPECT_EQ(overlay_states(), (std::vector<std::string>{"nothing"}));
  EXPECT_TRUE(fake.events.named("transcription").empty());

  // 999 bytes is below the 1000-byte floor. The result is noise, the event carries the "too small"
  // message, and no recogniser is called.
  auto small = run(999, "translate");
  EXPECT_EQ(small->dump(), R"({"text":"","isNoise":true,"mode":"translate"})");
  EXPECT_EQ(fake.events.named("transcription")[0].payload.dump(),
            R"({"text":"","message":"Audio file too small, likely silence","error":false,"isNoise":true,"mode":"translate"})");
  EXPECT_TRUE(calls.empty()) << "no recogniser for a take under 1000 bytes";
  // Exactly 1000 bytes reaches the recogniser. It is the only one of these takes that adds a
  // history entry.
  run(1000);
  EXPECT_EQ(calls.front(), "server:1000:Prompt.");
  EXPECT_TRUE(history_snapshot(fake.state.history).size() == 1u);

  // A missing model wins over an empty body.
  config([](AppConfig& c) { c.model = "base"; });
  auto missing = run(0);
  EXPECT_EQ(missing.error(), "Modelo base não encontrado");
  EXPECT_EQ(overlay_states().back(), "error Modelo base não encontrado");
  // A model name containing path parts is reported as not found, even though its parts name the
  // existing file.
  config([](AppConfig& c) { c.model = "../vozelle/models/ggml-tiny"; });
  EXPECT_EQ(run(2000).error(), "Modelo ../vozelle/models/ggml-tiny não encontrado");
}

TEST_F(DictationTest, RecognitionErrorsAndFallback) {
  // When the server fails, the failure is logged and the cli takes over with the whole take.
  server_reply = std::unexpected(std::string("server exited"));
  testing::internal::CaptureStdout();
  auto r = run(5000);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[whisper] server failed (server exited) — falling back to whisper-cli"),
            std::string::npos);
  EXPECT_EQ((*r)["text"], "olá cli");
  EXPECT_EQ(calls[1], "cli:5000") << "the fallback gets the whole take";

  // When the cli also fails, the raw error is returned and also sent in the event with error true,
  // while the overlay shows only a generic failure message.
  cli_reply = std::unexpected(std::string("whisper.cpp failed: bad"));
  calls.clear();
  EXPECT_EQ(run(5000).error(), "whisper.cpp failed: bad");
  EXPECT_EQ(overlay_states().back(), "error A transcrição falhou");
  EXPECT_EQ(fake.events.named("transcription").back().payload.dump(),
            R"({"text":"","message":"whisper.cpp failed: bad","error":true,"isNoise":false,"mode":"transcribe"})");

  // With keepModelLoaded off, only the cli is called. Its "Audio file too small" error becomes a
  // noise result rather than an error.
  config([](AppConfig& c) { c.keepModelLoaded = false; });
  cli_reply = std::unexpected(std::string("Audio file too small"));
  calls.clear();
  EXPECT_EQ(run(5000)->dump(), R"({"text":"","isNoise":true,"mode":"transcribe"})");
  EXPECT_EQ(calls, (std::vector<std::string>{"cli:5000"}));
  EXPECT_EQ(overlay_states().back(), "nothing");
}

TEST_F(DictationTest, NoiseAndWords) {
  struct Case {
    const char* output;
    bool noise;
    const char* text;
  } cases[] = {
      {" [BLANK_AUDIO].", true, ""},
      {"\n  [ silence ] \n", true, ""},
      {" . .. ", true, ""},
      {"[Música de fundo]", true, ""},
      {"[music] obrigado", false, "[music] obrigado"},
      {"Olá.", false, "Olá."},
      {"um\n  dois\t três", false, "um dois três"},
  };
  // Bracketed tags on their own and punctuation-only output count as noise with empty text. A tag
  // alongside words is kept, and runs of whitespace collapse to single spaces.
  for (const auto& c : cases) {
    server_reply = std::string(c.output);
    auto r = run(4000);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["isNoise"], c.noise) << c.output;
    EXPECT_EQ((*r)["text"], c.text) << c.output;
  }
  // History is newest first: the back entry is the first case, a noise take of kind "nothing", and
  // the front entry is "um dois três", which has 3 words.
  auto h = history_snapshot(fake.state.history);
  EXPECT_EQ(h.back().kind, "nothing");
  EXPECT_EQ(h.front().words, 3u);
  // Only the three non-noise takes send history-changed.
  EXPECT_EQ(fake.events.named("history-changed").size(), 3u) << "none for noise entries";

  // The voice test reports the recognised text and nothing else.
  fake.events.sent.clear();
  server_reply = std::string("[BLANK_AUDIO]");
  // Test mode returns the raw recognised text, even when it is noise, and sends no events and
  // writes no history.
  EXPECT_EQ(run(4000, "test")->dump(), R"({"text":"[BLANK_AUDIO]","isNoise":true,"mode":"test"})");
  EXPECT_TRUE(fake.events.sent.empty());
  EXPECT_EQ(history_snapshot(fake.state.history).size(), h.size());
}

TEST_F(DictationTest, RefinementTranslationAndDelivery) {
  // A refinement failure does not stop the dictation. Translation then starts from the recognised
  // text, and the overlay's last state tells the user that the text was pasted unrefined.
  config([](AppConfig& c) { c.refinementEnabled = true; });
  refine_reply = std::unexpected(std::string("HTTP 500"));
  auto r = run(4000, "translate");
  EXPECT_EQ(r->dump(),
            R"({"text":"hello world","originalText":"olá mundo","translated":true,"isNoise":false,"mode":"translate"})");
  EXPECT_EQ(calls, (std::vector<std::string>{"server:4000:Prompt.", "refine:olá mundo",
                                             "translate:olá mundo", "paste:hello world"}));
  EXPECT_EQ(overlay_states(), (std::vector<std::string>{"refining", "translating",
                                                        "error IA sem resposta · colado sem refinar"}));
  EXPECT_EQ(history_snapshot(fake.state.history)[0].kind, "local");
  EXPECT_EQ(fake.events.named("transcription")[0].payload["error"], true);

  struct Case {
    Text refine, translate;
    const char* mode;
    const char* kind;
    const char* text;
  } kinds[] = {
      {std::string(""), std::string(""), "transcribe", "refined", "olá mundo"},
      {std::string("Olá, mundo!"), std::string("x"), "transcribe", "refined", "Olá, mundo!"},
      {std::string("Olá, mundo!"), std::unexpected(std::string("t")), "translate", "local", "Olá, mundo!"},
      {std::string("Olá, mundo!"), std::string("Hello!"), "translate", "translated", "Hello!"},
  };
  // The history kind names the stage whose text was delivered. An empty refinement still counts as
  // "refined", with the original text. Translation is ignored in transcribe mode. A translation
  // failure in translate mode delivers the refined text under kind "local".
  for (const auto& k : kinds) {
    refine_reply = k.refine;
    translate_reply = k.translate;
    auto out = run(4000, k.mode);
    EXPECT_EQ((*out)["text"], k.text);
    EXPECT_EQ(history_snapshot(fake.state.history)[0].kind, k.kind) << k.text;
  }

  // Delivery failure does not fail the dictation; the overlay says whether the text is on the
  // clipboard for the user to paste by hand. Copying only still shows "pasted".
  config([](AppConfig& c) { c.refinementEnabled = false; });
  struct Failure {
    const char* what;
    bool written;
    const char* error;
    const char* overlay;
  } failures[] = {
      {"Ctrl+V blocked", true, "Ctrl+V could not be sent (SendInput was blocked)",
       "error Não colou · texto copiado"},
      {"the clipboard refused the text", false,
       "clipboard write failed: the X server left the clipboard with another owner",
       "error Não colou · texto não copiado"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    // The clipboard is first set to other content, so the overlay message can tell whether the
    // failed paste left the dictated text on the clipboard.
    fake.clipboard.copy_elsewhere("antes");
    services.paste = [&f](App& app, const std::string& t) -> std::expected<void, std::string> {
      if (f.written) (void)app.clipboard->write_text(t);
      return std::unexpected(std::string(f.error));
    };
    EXPECT_TRUE(run(4000));
    EXPECT_EQ(overlay_states().back(), f.overlay);
    // History keeps the dictated text in both failure cases.
    EXPECT_EQ(history_snapshot(fake.state.history)[0].text, "olá mundo");
  }
  // With auto-paste off, the text is only copied, and the overlay still shows "pasted".
  config([](AppConfig& c) { c.autoPaste = false; });
  EXPECT_TRUE(run(4000));
  EXPECT_EQ(fake.clipboard.text, "olá mundo");
  EXPECT_EQ(overlay_states().back(), "pasted");
  fake.clipboard.copy_elsewhere("antes");
  // If the copy itself fails, the overlay reports that the text was not copied.
  fake.clipboard.fail_write = "the X server left the clipboard with another owner";
  EXPECT_TRUE(run(4000));
  EXPECT_EQ(overlay_states().back(), "error Não colou · texto não copiado");
}

TEST_F(DictationTest, TestModeRecognitionErrorsReachTheVoiceTest) {
  config([](AppConfig& c) { c.keepModelLoaded = false; });
  struct Case {
    const char* error;
    std::expected<Json, std::string> reply;
    const char* event;
  } cases[] = {
      {"whisper.cpp failed: bad", std::unexpected(std::string("whisper.cpp failed: bad")),
       R"({"text":"","message":"whisper.cpp failed: bad","error":true,"isNoise":false,"mode":"test"})"},
      {"Audio file too small", Json::parse(R"({"text":"","isNoise":true,"mode":"test"})"),
       R"({"text":"","message":"Audio file too small","error":false,"isNoise":true,"mode":"test"})"},
  };
  for (const auto& c : cases) {
    fake.events.sent.clear();
    cli_reply = std::unexpected(std::string(c.error));
    // In test mode, a recogniser error comes back as an error, while "Audio file too small"
    // becomes a noise result. Either way exactly one transcription event carries the message, with
    // no overlay state and no history entry.
    EXPECT_EQ(run(5000, "test"), c.reply) << c.error;
    const auto events = fake.events.named("transcription");
    ASSERT_EQ(events.size(), 1u) << c.error;
    EXPECT_EQ(events[0].payload.dump(), c.event);
    EXPECT_TRUE(overlay_states().empty()) << "the voice test shows no overlay";
    EXPECT_TRUE(history_snapshot(fake.state.history).empty());
  }
}

// The lines a user reads in the log and the diagnostics text keeps: each as the sink writes it,
// with its target and level, and kept by the diagnostics filter.
TEST_F(DictationTest, LogLinesUsersAndTheDiagnosticsRelyOn) {
  // Each case acts, flushes the log and captures stdout. filter_server_log then has to keep a line
  // ending with the expected text, including its target and level.
  struct Case {
    const char* what;
    std::function<void()> act;
    std::string line;
  } cases[] = {
      {"server fails, command line takes over",
       [&] {
         server_reply = std::unexpected(std::string("server exited"));
         run(4000);
       },
       "[vozelle_lib::transcription] [WARN] [whisper] server failed (server exited) — falling back "
       "to whisper-cli"},
      {"refinement fails",
       [&] {
         config([](AppConfig& c) { c.refinementEnabled = true; });
         refine_reply = std::unexpected(std::string("HTTP 401 Unauthorized: No auth credentials"));
         run(4000);
       },
       "[vozelle_lib] [WARN] [refine] failed: HTTP 401 Unauthorized: No auth credentials"},
      {"translation fails",
       [&] {
         translate_reply = std::unexpected(std::string("request failed: Timeout was reached"));
         run(4000, "translate");
       },
       "[vozelle_lib] [WARN] [translate] failed: request failed: Timeout was reached"},
      {"paste fails",
       [&] {
         paste_reply =
             std::unexpected(std::string("Ctrl+V could not be sent (SendInput was blocked)"));
         run(4000);
       },
       "[vozelle_lib] [WARN] [paste] Ctrl+V could not be sent (SendInput was blocked)"},
      {"paste of the last dictation fails",
       [&] { paste_last_task(fake.app, "olá"); },  // no key port: Ctrl+V cannot be sent
       "[vozelle_lib] [WARN] [paste-last] Ctrl+V could not be sent (SendInput was blocked)"},
      {"a dictation ends",
       [&] {
         config([](AppConfig& c) { c.refinementEnabled = true; });
         // Whole milliseconds of each span, wherever inside a millisecond it starts.
         fake.clock.mono += std::chrono::microseconds(900);
         services.server = [&](App&, const RecognitionRequest&) -> Text {
           fake.clock.mono += std::chrono::microseconds(640'200);
           return std::string("olá mundo");
         };
         services.refine = [&](const std::string&, const AppConfig&) -> Text {
           fake.clock.mono += std::chrono::microseconds(310'500);
           return std::string("Olá, mundo.");
         };
         // 48044 bytes carry 48000 bytes of audio, logged as audio=1.5s.
         run(32044 + 16000);
       },
       "[vozelle_lib] [INFO] [timing] audio=1.5s stt=640ms llm=310ms total=950ms model=tiny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStdout();
    c.act();
    log::flush();
    const std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> kept;
    filter_server_log(out, kept);
    EXPECT_TRUE(std::ranges::any_of(kept, [&](const std::string& l) {
      return l.ends_with(c.line);
    })) << out;
  }
}

// read_mode defaults to transcribe when the header is absent, and also when the value has a
// non-ASCII character or a newline. An empty value, a tab and upper case are kept as given.
TEST(DictationRules, ModeHeaderAndPrompt) {
  struct ModeCase {
    std::optional<std::string> header;
    const char* mode;
  } modes[] = {{std::nullopt, "transcribe"}, {"", ""},           {"translate", "translate"},
               {"TEST", "TEST"},            {"tést", "transcribe"}, {"a\tb", "a\tb"},
               {"a\nb", "transcribe"}};
  for (const auto& m : modes) {
    std::map<std::string, std::string> h;
    if (m.header) h["mode"] = *m.header;
    EXPECT_EQ(read_mode(h), m.mode);
  }
  struct PromptCase {
    const char* prompt;
    const char* glossary;
    const char* want;
  } prompts[] = {
      {"  Frase técnica.  ", " React , TypeScript;\n\n Kubernetes ", "Frase técnica. React, TypeScript, Kubernetes."},
      {"", "React", " React."},
      {"  Intacto  ", " ,;\n ", "  Intacto  "},
  };
  for (const auto& p : prompts) {
    AppConfig c;
    c.prompt = p.prompt;
    c.refinementGlossary = p.glossary;
    EXPECT_EQ(build_whisper_prompt(c), p.want);
  }
}

}  // namespace
}  // namespace vz
