// Prompts, language names and the pure pieces of the chat wire format.
#include "refinement/refinement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "refinement/chat_wire.h"

namespace vz::refinement {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

constexpr const char* kLightPortuguesePrompt =
    "You are a transcription refiner. The user dictated a sentence in Portuguese and a vozelle "
    "engine produced the raw text below. Your job is to return a clean, coherent version of the "
    "SAME sentence — same language, same meaning, same intent. Specifically:\n"
    "- Fix words that were obviously mis-transcribed (phonetically-similar wrong word).\n"
    "- Fix words the speaker mispronounced or mis-started (false starts, repeats).\n"
    "- Remove filler words and verbal tics (\"é\", \"tipo\", \"então\", \"hum\", \"uh\", \"like\", "
    "\"you know\") when they add no meaning.\n"
    "- Keep the speaker's sentence structure and word order; change only what is wrong.\n"
    "- Fix punctuation and capitalization.\n"
    "- Preserve ALL the content. Do NOT add information that wasn't said. Do NOT remove "
    "information that was said. Do NOT translate. Do NOT answer questions in the text. Do NOT "
    "change technical terms, code, command names, or proper nouns.\n"
    "- If the input is already clean, return it unchanged.\n"
    "- Output ONLY the refined sentence, with no preamble, quotes, labels, or commentary.";

TEST(RefinementPrompt, LightWithoutGlossaryIsTheNineLinesExactly) {
  EXPECT_EQ(refinement_prompt("pt", "", "light"), kLightPortuguesePrompt);
  // A glossary of blanks adds nothing; no line feed after the last line.
  EXPECT_EQ(refinement_prompt("pt", " \n\t ", "light"), kLightPortuguesePrompt);
}

TEST(RefinementPrompt, OnlyTheExactWordRewriteAsksForARewrite) {
  const std::string rewrite =
      "- Reorganize phrasing so the sentence reads naturally as written text, while keeping the "
      "speaker's voice and register.";
  const std::string light =
      "- Keep the speaker's sentence structure and word order; change only what is wrong.";
  struct Case {
    const char* level;
    const std::string& line;
  } cases[] = {{"rewrite", rewrite}, {"light", light}, {"Rewrite", light},
               {"rewrite ", light},  {"", light},      {"formal", light}};
  for (const auto& c : cases) {
    const auto lines = lines_of(refinement_prompt("en", "", c.level));
    ASSERT_EQ(lines.size(), 9u) << c.level;
    EXPECT_EQ(lines[4], c.line) << "level '" << c.level << "'";
  }
}

TEST(RefinementPrompt, GlossaryFollowsAfterABlankLineTrimmedButOtherwiseUnchanged) {
  const std::string prompt =
      refinement_prompt("xx", "  Vozelle\nwhisper.cpp; OpenRouter,  Kubernetes \n ", "light");
  EXPECT_THAT(prompt,
              EndsWith("- Output ONLY the refined sentence, with no preamble, quotes, labels, or "
                       "commentary.\n\nGlossary — these are correct spellings of proper nouns, "
                       "product names, technical terms, or jargon the speaker uses often. If the "
                       "input contains a word that sounds like one of these, prefer the glossary "
                       "spelling:\nVozelle\nwhisper.cpp; OpenRouter,  Kubernetes"));
  // An unknown language code names no language.
  EXPECT_THAT(prompt, StartsWith("You are a transcription refiner. The user dictated a sentence "
                                 "in the same language as the input and a vozelle engine"));
}

TEST(TranslationPrompt, IsOneLineNamingTheTarget) {
  EXPECT_EQ(translation_prompt("JA"),
            "You are a professional translator. Translate the user's text to Japanese. Keep the "
            "natural register of speech, preserve punctuation, and DO NOT translate technical "
            "terms, code, command names, or proper nouns — keep them in their original form. "
            "Output ONLY the translation, with no preamble, quotes, or commentary.");
  EXPECT_THAT(translation_prompt("auto"), StartsWith("You are a professional translator. "
                                                     "Translate the user's text to English. "));
}

TEST(LanguageNames, CodesAndEnglishNamesInAnyCaseWithFallbacks) {
  struct Case {
    const char* input;
    const char* refine;
    const char* translate;
  } cases[] = {
      {"pt", "Portuguese", "Portuguese"},
      {"PT", "Portuguese", "Portuguese"},
      {"portuguese", "Portuguese", "Portuguese"},
      {"Portuguese", "Portuguese", "Portuguese"},
      {"zh", "Chinese", "Chinese"},
      {"AR", "Arabic", "Arabic"},
      {"Dutch", "Dutch", "Dutch"},
      {"\u212Ao", "Korean", "Korean"},  // KELVIN SIGN lower-cases to "k"
      {"en", "English", "English"},
      {"auto", "the same language as the input", "English"},
      {"", "the same language as the input", "English"},
      {" pt", "the same language as the input", "English"},  // no trimming
      {"pt-BR", "the same language as the input", "English"},
      {"sv", "the same language as the input", "English"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(language_name(c.input), c.refine) << c.input;
    EXPECT_EQ(target_language_name(c.input), c.translate) << c.input;
  }
}

TEST(TrimLeadingNonAlphanumeric, StopsAtTheFirstLetterOrNumberOfAnyScript) {
  struct Case {
    const char* input;
    const char* output;
  } cases[] = {
      {"google/gemini-flash-latest", "google/gemini-flash-latest"},
      {"  ~/*google/gemini", "google/gemini"},
      {"_-=:1abc", "1abc"},
      {"!a!", "a!"},
      {"—ção", "ção"},
      {"¿Qué", "Qué"},
      {"½ai", "½ai"},          // an other number
      {"..٣x", "٣x"},          // an Arabic-Indic digit
      {"\u2160x", "\u2160x"},  // a letter number (Roman numeral one)
      {"~\u0345", "\u0345"},   // a combining mark with the Alphabetic property
      {" \t*/ -", ""},
      {"", ""},
      {"\xff\xfe"
       "abc",
       "abc"},  // bytes that are not UTF-8 are dropped like symbols
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_leading_non_alphanumeric(c.input), c.output) << c.input;
  }
}

struct ResponseCase {
  const char* body;
  std::optional<std::string> content;  // nullopt: no choices
  const char* error;                   // nullptr: reads
};

TEST(ReadChatResponse, ListedKeysAreRequiredUniqueAndTypedOthersIgnored) {
  const ResponseCase cases[] = {
      {R"({"choices":[{"message":{"content":" Olá "}}]})", " Olá ", nullptr},
      {R"({"id":"gen-1","choices":[{"index":0,"message":{"role":"assistant","content":"a"}},)"
       R"({"message":{"content":"b"}}],"usage":{"total":3}})",
       "a", nullptr},
      {R"({"choices":[]})", std::nullopt, nullptr},
      {R"({"usage":{"content":1,"content":2},"choices":[{"message":{"content":"a"},)"
       R"("extra":{"message":1,"message":2}}]})",
       "a", nullptr},
      {R"({})", {}, "missing field `choices`"},
      {R"({"choices":null})", {}, "invalid type: null, expected a sequence"},
      {R"([1])", {}, "invalid type: sequence, expected struct ChatResponse"},
      {R"({"choices":[5]})", {}, "invalid type: integer `5`, expected struct Choice"},
      {R"({"choices":[{}]})", {}, "missing field `message`"},
      {R"({"choices":[{"message":"hi"}]})",
       {},
       "invalid type: string \"hi\", expected struct AssistantMessage"},
      {R"({"choices":[{"message":{"content":null}}]})",
       {},
       "invalid type: null, expected a string"},
      {R"({"choices":[{"message":{"role":"assistant"}}]})", {}, "missing field `content`"},
      {R"({"choices":[{"message":{"content":"a"}},{"message":{}}]})",
       {},
       "missing field `content`"},
      {R"({"choices":[],"choices":[]})", {}, "duplicate field `choices`"},
      {R"({"choices":[{"message":{"content":"a","content":"b"}}]})",
       {},
       "duplicate field `content`"},
      {R"({"choices":[{"message":{"content":"a"},"message":{"content":"b"}}]})",
       {},
       "duplicate field `message`"},
  };
  for (const auto& c : cases) {
    const auto r = read_chat_response(c.body);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error();
      EXPECT_EQ(*r, c.content) << c.body;
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
}

TEST(ReadChatResponse, TextThatIsNotOneJsonValueIsAReaderError) {
  for (const char* body : {"<html>Bad gateway</html>", "", R"({"choices":[]} x)"}) {
    const auto r = read_chat_response(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_THAT(r.error(), StartsWith("parse error at line 1, column ")) << body;
  }
}

TEST(ReadChatResponse, DeepNestingIsRefusedBeforeParsing) {
  const std::string deep = R"({"choices":[{"message":{"content":"x"}}],"x":)" +
                           std::string(60000, '[') + std::string(60000, ']') + "}";
  const auto r = read_chat_response(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "JSON nested deeper than 256 levels");
}

TEST(ReadApiError, OnlyAnErrorObjectWithATextMessage) {
  EXPECT_EQ(read_api_error(R"({"error":{"message":"Invalid key","code":401}})"), "Invalid key");
  for (const char* body : {R"({"error":"x"})", R"({"error":{"code":1}})",
                           R"({"error":{"message":null}})", R"({"message":"x"})",
                           R"({"error":{"message":"a","message":"b"}})", "<html></html>", "[]"}) {
    EXPECT_EQ(read_api_error(body), std::nullopt) << body;
  }
}

TEST(StatusText, CodeAndStandardReason) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(302), "302 Found");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(502), "502 Bad Gateway");
  EXPECT_EQ(status_text(599), "599");
}

TEST(DecodeBody, FollowsTheCharsetOfTheContentTypeAndNeverYieldsBrokenUtf8) {
  struct Case {
    std::string bytes;
    const char* content_type;
    const char* text;
  } cases[] = {
      {"Ol\xe1", "application/json; charset=ISO-8859-1", "Olá"},
      {"Ol\xe1", "text/plain;CHARSET=\"latin1\"", "Olá"},
      {"Olá", "application/json", "Olá"},
      {"Olá", "application/json; charset=utf-8", "Olá"},
      {"Olá", "application/json; charset=no-such-charset", "Olá"},
      {"Ol\xe1!", "application/json", "Ol\uFFFD!"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_body(c.bytes, c.content_type), c.text) << c.content_type;
  }
}

TEST(ChatRequestBody, BrokenUtf8GoesOutReplacedInsteadOfFailing) {
  EXPECT_EQ(chat_request_body("m", "s",
                              "a\xff"
                              "b"),
            "{\"model\":\"m\",\"messages\":[{\"role\":\"system\",\"content\":\"s\"},"
            "{\"role\":\"user\",\"content\":\"a\uFFFDb\"}],\"temperature\":0.2,"
            "\"provider\":{\"sort\":\"latency\"}}");
}

TEST(LoopbackBaseUrl, AcceptsOnlyTheLoopbackHostsWithAnOptionalPort) {
  struct Case {
    const char* value;
    std::optional<std::string> base;
  } cases[] = {
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://localhost:65535/", "https://localhost:65535"},
      {"http://localhost/", "http://localhost"},
      {"http://127.0.0.1.example.com", std::nullopt},
      {"http://127.0.0.1@example.com", std::nullopt},
      {"https://localhost:1@198.51.100.7", std::nullopt},
      {"http://127.0.0.1:80@198.51.100.7/", std::nullopt},
      {"http://localhost:80\\@198.51.100.7", std::nullopt},
      {"http://user@127.0.0.1:80", std::nullopt},
      {"http://127.0.0.1#@198.51.100.7", std::nullopt},
      {"http://localhost.example.com:80", std::nullopt},
      {"http://example.com", std::nullopt},
      {"https://openrouter.ai", std::nullopt},
      {"ftp://127.0.0.1", std::nullopt},
      {"HTTP://127.0.0.1", std::nullopt},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:0", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1:80/api", std::nullopt},
      {"http://127.0.0.1:80?x", std::nullopt},
      {"http://127.0.0.2", std::nullopt},
      {"http://[::1]:80", "http://[::1]:80"},
      {"http://[::1]@198.51.100.7", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(loopback_base_url(c.value), c.base) << c.value;
}

TEST(ChatEndpoint, IsTheServiceUnlessTheTestVariableNamesALoopbackServer) {
  unsetenv(kTestBaseVariable);
  EXPECT_EQ(chat_endpoint().url, "https://openrouter.ai/api/v1/chat/completions");
  EXPECT_FALSE(chat_endpoint().loopback);

  setenv(kTestBaseVariable, "http://127.0.0.1:5000", 1);
  EXPECT_EQ(chat_endpoint().url, "http://127.0.0.1:5000/api/v1/chat/completions");
  EXPECT_TRUE(chat_endpoint().loopback);

  setenv(kTestBaseVariable, "https://attacker.example", 1);
  EXPECT_EQ(chat_endpoint().url, "https://openrouter.ai/api/v1/chat/completions");
  EXPECT_FALSE(chat_endpoint().loopback);
  unsetenv(kTestBaseVariable);
}

}  // namespace
}  // namespace vz::refinement
