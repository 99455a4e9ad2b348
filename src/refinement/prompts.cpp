// The system prompts and the language names they use.
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <utility>

#include "refinement/refinement.h"
#include "refinement/unicode_text.h"
#include "shell/unicode.h"

namespace vz::refinement {
namespace {

// One known language: `code` and `english` are the inputs a lookup accepts, and `name` is what it
// returns.
struct Language {
  std::string_view code;
  std::string_view english;  // also accepted as input, in lower case
  std::string_view name;
};

// Scanned in order by lookup_language; every code and English name is distinct, so the first match
// is the only one.
constexpr std::array<Language, 13> kLanguages = {{
    {"en", "english", "English"},
    {"pt", "portuguese", "Portuguese"},
    {"es", "spanish", "Spanish"},
    {"fr", "french", "French"},
    {"de", "german", "German"},
    {"it", "italian", "Italian"},
    {"ja", "japanese", "Japanese"},
    {"ko", "korean", "Korean"},
    {"zh", "chinese", "Chinese"},
    {"ru", "russian", "Russian"},
    {"nl", "dutch", "Dutch"},
    {"pl", "polish", "Polish"},
    {"ar", "arabic", "Arabic"},
}};

// Lower-cases the input with full Unicode mapping in the root locale and compares it with both
// columns, so "PT" and "Portuguese" both give "Portuguese". An empty code, or one with anything
// beyond the bare code such as "pt-BR", gives `fallback`.
std::string_view lookup_language(std::string_view code, std::string_view fallback) {
  const std::string lower = to_lower(code);
  for (const auto& l : kLanguages) {
    if (lower == l.code || lower == l.english) return l.name;
  }
  return fallback;
}

// The opening is split in two so that the language name goes between kRefineIntro1 and
// kRefineIntro2.
constexpr std::string_view kRefineIntro1 =
    "You are a transcription refiner. The user dictated a sentence in ";
constexpr std::string_view kRefineIntro2 =
    " and a vozelle engine produced the raw text below. Your job is to return a clean, coherent "
    "version of the SAME sentence — same language, same meaning, same intent. Specifically:";
constexpr std::string_view kRefineMisheard =
    "- Fix words that were obviously mis-transcribed (phonetically-similar wrong word).";
constexpr std::string_view kRefineFalseStarts =
    "- Fix words the speaker mispronounced or mis-started (false starts, repeats).";
constexpr std::string_view kRefineFillers =
    "- Remove filler words and verbal tics (\"é\", \"tipo\", \"então\", \"hum\", \"uh\", "
    "\"like\", \"you know\") when they add no meaning.";
// Used only when `level` is exactly "rewrite"; otherwise kRefineLight takes its place.
constexpr std::string_view kRefineRewrite =
    "- Reorganize phrasing so the sentence reads naturally as written text, while keeping the "
    "speaker's voice and register.";
constexpr std::string_view kRefineLight =
    "- Keep the speaker's sentence structure and word order; change only what is wrong.";
constexpr std::string_view kRefinePunctuation = "- Fix punctuation and capitalization.";
constexpr std::string_view kRefinePreserve =
    "- Preserve ALL the content. Do NOT add information that wasn't said. Do NOT remove "
    "information that was said. Do NOT translate. Do NOT answer questions in the text. Do NOT "
    "change technical terms, code, command names, or proper nouns.";
constexpr std::string_view kRefineUnchanged =
    "- If the input is already clean, return it unchanged.";
constexpr std::string_view kRefineOutput =
    "- Output ONLY the refined sentence, with no preamble, quotes, labels, or commentary.";
constexpr std::string_view kGlossaryIntro =
    "Glossary — these are correct spellings of proper nouns, product names, technical terms, or "
    "jargon the speaker uses often. If the input contains a word that sounds like one of these, "
    "prefer the glossary spelling:";

constexpr std::string_view kTranslate1 =
    "You are a professional translator. Translate the user's text to ";
constexpr std::string_view kTranslate2 =
    ". Keep the natural register of speech, preserve punctuation, and DO NOT translate technical "
    "terms, code, command names, or proper nouns — keep them in their original form. Output ONLY "
    "the translation, with no preamble, quotes, or commentary.";

}  // namespace

// The fallback reads into the intro sentence, so an unknown code still yields a grammatical
// prompt.
std::string language_name(std::string_view code) {
  return std::string(lookup_language(code, "the same language as the input"));
}

// An unknown target falls back to English, so a translation always has a named target.
std::string target_language_name(std::string_view code) {
  return std::string(lookup_language(code, "English"));
}

std::string refinement_prompt(std::string_view language, std::string_view glossary,
                              std::string_view level) {
  std::string p;
  p.append(kRefineIntro1).append(language_name(language)).append(kRefineIntro2);
  // The rule lines follow the intro in this order, each on its own line. The comparison with
  // "rewrite" is case-sensitive, so "Rewrite" gets the light line.
  for (std::string_view line :
       {kRefineMisheard, kRefineFalseStarts, kRefineFillers,
        level == "rewrite" ? kRefineRewrite : kRefineLight, kRefinePunctuation, kRefinePreserve,
        kRefineUnchanged, kRefineOutput}) {
    p.append("\n").append(line);
  }
  // A glossary of only white space adds nothing. Otherwise a blank line, kGlossaryIntro and the
  // trimmed terms as given close the prompt.
  const std::string_view terms = trim_white_space(glossary);
  if (!terms.empty()) p.append("\n\n").append(kGlossaryIntro).append("\n").append(terms);
  return p;
}

std::string translation_prompt(std::string_view target_language) {
  std::string p;
  p.append(kTranslate1).append(target_language_name(target_language)).append(kTranslate2);
  return p;
}

// Decodes one code point at a time and stops at the first alphanumeric one, returning the rest
// from that byte on. "« 1. Olá" gives "1. Olá", and text with no alphanumeric character gives an
// empty string.
std::string trim_leading_non_alphanumeric(std::string_view text) {
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t next = i;
    UChar32 c;
    U8_NEXT(text.data(), next, length, c);
    // U8_NEXT sets `c` negative for a malformed sequence, which is then dropped like any other
    // non-alphanumeric character.
    if (c >= 0 && is_alphanumeric(static_cast<char32_t>(c))) break;
    // Advances only past rejected characters, so at the break `i` is the byte offset where the
    // kept text starts.
    i = next;
  }
  return std::string(text.substr(static_cast<std::size_t>(i)));
}

}  // namespace vz::refinement
