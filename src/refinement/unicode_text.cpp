/*
 * Case-maps UTF-8 text in the root locale by way of ICU's UTF-16, classifies code points, and
 * decodes charset bytes to UTF-8. Each conversion calls ICU twice: first with no buffer to learn
 * the length, then, after sizing the buffer and resetting the status, to fill it. Bad input
 * becomes U+FFFD instead of failing.
 */
#include "refinement/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace vz::refinement {
namespace {

// ICU counts in int32_t; texts this program handles are far below that.
std::int32_t icu_length(std::string_view s) {
  return s.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
             ? std::numeric_limits<std::int32_t>::max()
             : static_cast<std::int32_t>(s.size());
}

std::u16string utf8_to_utf16(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t needed = 0;
  u_strFromUTF8WithSub(nullptr, 0, &needed, s.data(), icu_length(s), 0xFFFD, nullptr, &status);
  std::u16string out(static_cast<std::size_t>(needed), u'\0');
  // The sizing call leaves U_BUFFER_OVERFLOW_ERROR, and ICU calls do nothing while the status is a
  // failure, so the status must be reset before the second call.
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), needed, &needed, s.data(), icu_length(s), 0xFFFD, nullptr,
                       &status);
  // The exact-size buffer gets no terminator, which ICU reports only as a warning; a real failure
  // gives an empty string.
  if (U_FAILURE(status)) return {};
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t needed = 0;
  const auto len = static_cast<std::int32_t>(s.size());
  u_strToUTF8WithSub(nullptr, 0, &needed, s.data(), len, 0xFFFD, nullptr, &status);
  std::string out(static_cast<std::size_t>(needed), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), needed, &needed, s.data(), len, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  return out;
}

// Closes the converter on every return path of decode_to_utf8.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

using CaseMapper = std::int32_t (*)(UChar*, std::int32_t, const UChar*, std::int32_t, const char*,
                                    UErrorCode*);

// Full case mapping in the root locale, so the result never depends on the user's language.
std::string map_case(std::string_view text, CaseMapper mapper) {
  const std::u16string wide = utf8_to_utf16(text);
  UErrorCode status = U_ZERO_ERROR;
  const auto len = static_cast<std::int32_t>(wide.size());
  const std::int32_t needed = mapper(nullptr, 0, wide.data(), len, "", &status);
  // Mapping can change the length: upper-casing "ﬁ" (one UTF-16 unit) gives "FI" (two units).
  std::u16string mapped(static_cast<std::size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  mapper(mapped.data(), needed, wide.data(), len, "", &status);
  // When mapping fails, the input comes back unchanged rather than empty.
  if (U_FAILURE(status)) return std::string(text);
  return utf16_to_utf8(mapped);
}

}  // namespace

std::string to_lower(std::string_view text) {
  return map_case(text, u_strToLower);
}
std::string to_upper(std::string_view text) {
  return map_case(text, u_strToUpper);
}

bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  // The number categories add, for example, "7" and "²", while "_" and U+FFFD stay out.
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(cp)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::string decode_to_utf8(std::string_view bytes, std::string_view charset) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter;
  if (!charset.empty()) {
    converter.reset(ucnv_open(std::string(charset).c_str(), &status));
    // An unknown charset name fails here, and the UTF-8 converter below takes over.
    if (U_FAILURE(status)) converter.reset();
  }
  if (!converter) {
    status = U_ZERO_ERROR;
    converter.reset(ucnv_open("UTF-8", &status));
    if (U_FAILURE(status)) return {};
  }
  status = U_ZERO_ERROR;
  const std::int32_t needed =
      ucnv_toUChars(converter.get(), nullptr, 0, bytes.data(), icu_length(bytes), &status);
  // The sizing pass normally ends in U_BUFFER_OVERFLOW_ERROR, which is expected; any other failure
  // gives an empty string.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  std::u16string wide(static_cast<std::size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  // Clears the state that the sizing pass left in the converter, so the second pass decodes from
  // the start.
  ucnv_reset(converter.get());
  ucnv_toUChars(converter.get(), wide.data(), needed, bytes.data(), icu_length(bytes), &status);
  if (U_FAILURE(status)) return {};
  return utf16_to_utf8(wide);
}

}  // namespace vz::refinement
