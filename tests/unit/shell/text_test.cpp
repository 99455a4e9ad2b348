// UTF-8 decoding and Unicode White_Space handling, shared by every component that reads outside
// text: recogniser output, paths, ".env" values, shortcut texts and chat answers.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "shell/unicode.h"
#include "shell/utf8.h"

namespace vz {
namespace {

TEST(DecodeUtf8, CodePointAndLengthOfEachSequence) {
  struct Case {
    std::string in;
    char32_t code_point;
    std::size_t size;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{
           {"A", U'A', 1, true},
           {"\xC3\xA1", 0xE1, 2, true},
           {"\xE2\x80\xAF", 0x202F, 3, true},
           {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
           {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
           {"\xE2\x82", 0xFFFD, 2, false},          // truncated
           {"\xE2\x28\xA1", 0xFFFD, 1, false},      // broken off by a byte that is no continuation
           {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
           {"\x80", 0xFFFD, 1, false},
       }) {
    const Utf8Char got = decode_utf8(c.in, 0);
    EXPECT_EQ(got.code_point, c.code_point) << c.in;
    EXPECT_EQ(got.size, c.size) << c.in;
    EXPECT_EQ(got.valid, c.valid) << c.in;
  }
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  for (const auto& c : std::vector<Case>{
           {"ol\xC3\xA1 mundo", "ol\xC3\xA1 mundo"},
           {"ol\xE1", "ol" + R},                        // Latin-1 byte
           {"a\xE2\x82", "a" + R},                      // truncated three-byte sequence: one mark
           {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},  // four-byte sequence kept
           {"\xC0\xAF", R + R},                         // overlong form: two marks
           {"\xED\xA0\x80", R + R + R},                 // surrogate
           {"\xFF\xFE", R + R},
       }) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(is_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(TrimWhiteSpace, UsesTheUnicodeWhiteSpaceProperty) {
  EXPECT_EQ(trim_white_space("\u00A0\u3000 \t\n Olá \u2028\u202F\r"), "Olá");
  EXPECT_EQ(trim_white_space(" \u00A0 "), "");
  // Zero-width space is not white space.
  EXPECT_EQ(trim_white_space("\u200B x"), "\u200B x");
}

TEST(IsWhiteSpace, MatchesTheUnicodeProperty) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c)
    ASSERT_EQ(is_white_space(static_cast<char32_t>(c)), static_cast<bool>(u_isUWhiteSpace(c)))
        << std::hex << c;
}

TEST(TrimWhiteSpace, EveryWhiteSpaceCharacterAndNoOther) {
  const std::string all =
      "\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009"
      "\u200A\u2028\u2029\u202F\u205F\u3000";
  EXPECT_EQ(trim_white_space(all + "x" + all), "x");
  const std::string pair = "a" + all + "b";
  EXPECT_EQ(split_white_space(pair), (std::vector<std::string_view>{"a", "b"}));
  // Near misses: ASCII separators, the former Mongolian vowel separator, the byte order mark.
  for (const std::string kept : {"\x1C", "\x1F", "\u180E", "\uFEFF", "\u200B"}) {
    const std::string text = kept + "x" + kept;
    EXPECT_EQ(trim_white_space(text), text);
  }
}

TEST(TrimWhiteSpace, IllFormedBytesAreNotWhiteSpace) {
  // Overlong forms of U+0020 and U+00A0, and a lone continuation byte.
  for (const std::string bad : {"\xC0\xA0", "\xE0\x82\xA0", "\xA0"}) {
    const std::string inner = bad + "x" + bad;
    EXPECT_EQ(trim_white_space(" " + inner + " "), inner) << bad;
    const std::string word = "a" + bad + "b", spaced = " " + word + "\u3000";
    EXPECT_EQ(split_white_space(spaced), (std::vector<std::string_view>{word})) << bad;
  }
}

}  // namespace
}  // namespace vz
