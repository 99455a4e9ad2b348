/*
 * Tests how `AppConfig` is written to and read from JSON. They cover the exact default text, a
 * round trip where every field is unusual, the values the reader accepts or rejects with their
 * error texts, and the two accepted shapes of a `Microphone`. `read_app_config_map` and
 * `read_microphone_map` return `std::expected`, so each refusal is checked by its exact message.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace vz {

// Lets gtest print a failing `AppConfig` as its JSON text.
void PrintTo(const AppConfig& c, std::ostream* os) {
  *os << app_config_to_json(c);
}

namespace {

using test::ScopedEnv;

// Each test starts with both OpenRouter variables held at nullopt through `ScopedEnv`.
class RecordTest : public testing::Test {
 protected:
  ScopedEnv key_{"OPENROUTER_API_KEY", std::nullopt};
  ScopedEnv model_{"OPENROUTER_MODEL", std::nullopt};
};

TEST_F(RecordTest, DefaultRecordAsJsonText) {
  EXPECT_EQ(
      app_config_to_json(default_config()),
      R"({"hotkey":"CommandOrControl+Shift+Space","triggerMode":"toggle","language":"pt",)"
      R"("prompt":"A frase pode conter termos técnicos em inglês, programação e )"
      R"(desenvolvimento de software. Pontuação e formatação corretas.","autoPaste":true,)"
      R"("model":"tiny","audioDevice":"default","selectedMicrophone":null,"autoLaunch":false,)"
      R"("translateHotkey":"CommandOrControl+Shift+T","translateEnabled":true,)"
      R"("targetLanguage":"en","openrouterModel":"google/gemini-flash-1.5-8b",)"
      R"("openrouterApiKey":"","refinementEnabled":false,"refinementGlossary":"",)"
      R"("overlayPosition":"top-right","refinementLevel":"light","escCancels":true,)"
      R"("sounds":false,"muteWhileDictating":false,"historyDays":7,"overlayShowText":true,)"
      R"("overlayShowTimer":true,"keepModelLoaded":true,"voiceDetection":true,"onboarded":false})");
  // `serialize_app_config` appends after text already in the string and leaves that text in place.
  std::string out = "prefix:";
  serialize_app_config(default_config(), out);
  EXPECT_EQ(out, "prefix:" + app_config_to_json(default_config()));
}

// Every field differs from its default, so a field the reader or writer dropped would show.
AppConfig unusual_record() {
  AppConfig c;
  c.hotkey = "Alt+K";
  c.triggerMode = "hold";
  c.language = "en";
  c.prompt = "p \"quoted\"\n";
  c.autoPaste = false;
  c.model = "base";
  c.audioDevice = std::nullopt;
  c.selectedMicrophone = "mic-1";
  c.autoLaunch = true;
  c.translateHotkey = "Alt+T";
  c.translateEnabled = false;
  c.targetLanguage = "es";
  c.openrouterModel = "m";
  c.openrouterApiKey = "k";
  c.refinementEnabled = true;
  c.refinementGlossary = "g";
  c.overlayPosition = "bottom-left";
  c.refinementLevel = "rewrite";
  c.escCancels = false;
  c.sounds = true;
  c.muteWhileDictating = true;
  c.historyDays = 4294967295u;
  c.overlayShowText = false;
  c.overlayShowTimer = false;
  c.keepModelLoaded = false;
  c.voiceDetection = false;
  c.onboarded = true;
  return c;
}

TEST_F(RecordTest, ObjectFormReadsBackToTheSameRecord) {
  const AppConfig c = unusual_record();
  auto value = app_config_to_value(c);
  ASSERT_TRUE(value);
  // The object holds all 27 fields, and the null `audioDevice` is kept as a JSON null rather than
  // dropped.
  ASSERT_EQ(value->size(), 27u);
  EXPECT_TRUE((*value)["audioDevice"].is_null());
  EXPECT_EQ(read_app_config_map(*value), c);
  // The text form parses to the same value as the object form.
  EXPECT_EQ(Json::parse(app_config_to_json(c)), *value);
}

// The reader checks types only. Any string is accepted for the mode, position and level fields,
// and `historyDays` accepts both ends of the u32 range.
TEST_F(RecordTest, ReaderTakesAnyValueOfTheRightType) {
  struct Case {
    const char* key;
    Json value;
    void (*expect)(AppConfig&);
  };
  const Case cases[] = {
      {"triggerMode", "anything", [](AppConfig& c) { c.triggerMode = "anything"; }},
      {"overlayPosition", "", [](AppConfig& c) { c.overlayPosition = ""; }},
      {"refinementLevel", "Rewrite", [](AppConfig& c) { c.refinementLevel = "Rewrite"; }},
      {"selectedMicrophone", nullptr, [](AppConfig& c) { c.selectedMicrophone = std::nullopt; }},
      {"audioDevice", nullptr, [](AppConfig& c) { c.audioDevice = std::nullopt; }},
      {"audioDevice", "", [](AppConfig& c) { c.audioDevice = ""; }},
      {"historyDays", 0, [](AppConfig& c) { c.historyDays = 0; }},
      {"historyDays", 4294967295u, [](AppConfig& c) { c.historyDays = 4294967295u; }},
      {"onboarded", true, [](AppConfig& c) { c.onboarded = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Json object = *app_config_to_value(default_config());
    object[c.key] = c.value;
    AppConfig want = default_config();
    c.expect(want);
    EXPECT_EQ(read_app_config_map(object), want);
  }
}

TEST_F(RecordTest, ReaderRefusesWrongTypesAndRanges) {
  struct Case {
    const char* key;
    Json value;
    const char* error;
  };
  // `historyDays` must be a JSON integer from 0 to 4294967295. Even 7.0 is rejected because it is
  // stored as floating point.
  const Case table[] = {
      {"hotkey", 5, "invalid type: integer `5`, expected a string"},
      {"hotkey", nullptr, "invalid type: null, expected a string"},
      {"autoPaste", "yes", "invalid type: string \"yes\", expected a boolean"},
      {"onboarded", nullptr, "invalid type: null, expected a boolean"},
      {"selectedMicrophone", 3, "invalid type: integer `3`, expected a string"},
      {"audioDevice", Json::array(), "invalid type: sequence, expected a string"},
      {"historyDays", -1, "invalid value: integer `-1`, expected u32"},
      {"historyDays", 4294967296u, "invalid value: integer `4294967296`, expected u32"},
      {"historyDays", 1.5, "invalid type: floating point `1.5`, expected u32"},
      {"historyDays", 7.0, "invalid type: floating point `7.0`, expected u32"},
      {"historyDays", "7", "invalid type: string \"7\", expected u32"},
      {"historyDays", true, "invalid type: boolean `true`, expected u32"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.key);
    Json object = *app_config_to_value(default_config());
    object[c.key] = c.value;
    auto read = read_app_config_map(object);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
  // A missing key fails with the field's name, and a non-object input fails as a whole.
  Json missing = *app_config_to_value(default_config());
  missing.erase("voiceDetection");
  EXPECT_EQ(read_app_config_map(missing).error(), "missing field `voiceDetection`");
  EXPECT_EQ(read_app_config_map(Json::array()).error(),
            "invalid type: sequence, expected struct AppConfig");
}

// A microphone reads from an object, where key order is free and extra keys such as groupId are
// ignored. It also reads from an array of exactly two strings, id then label, with separate
// messages for too few and too many elements.
TEST(MicrophoneTest, ReadsObjectsAndPairs) {
  struct Case {
    const char* json;
    std::expected<Microphone, std::string> want;
  };
  using std::unexpected;
  const Case cases[] = {
      {R"({"deviceId":"a","label":"b"})", Microphone{"a", "b"}},
      {R"({"label":"b","groupId":"g","deviceId":"a"})", Microphone{"a", "b"}},
      {R"({"deviceId":"a"})", unexpected("missing field `label`")},
      {R"({"label":"b"})", unexpected("missing field `deviceId`")},
      {R"({})", unexpected("missing field `deviceId`")},
      {R"({"deviceId":1,"label":"b"})", unexpected("invalid type: integer `1`, expected a string")},
      {R"({"deviceId":"a","label":null})", unexpected("invalid type: null, expected a string")},
      {R"(["a","b"])", Microphone{"a", "b"}},
      {R"(["a"])", unexpected("invalid length 1, expected struct Microphone with 2 elements")},
      {R"([])", unexpected("invalid length 0, expected struct Microphone with 2 elements")},
      {R"(["a","b","c"])", unexpected("invalid length 3, expected fewer elements in array")},
      {R"(["a",2])", unexpected("invalid type: integer `2`, expected a string")},
      {R"("a")", unexpected("invalid type: string \"a\", expected struct Microphone")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = read_microphone_map(Json::parse(c.json));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error());
    if (got)
      EXPECT_EQ(*got, *c.want);
    else
      EXPECT_EQ(got.error(), c.want.error());
  }
}

}  // namespace
}  // namespace vz
