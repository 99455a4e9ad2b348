/*
 * Checks encode_wav, which writes a 44-byte header followed by two zero bytes per requested
 * sample, and quoted_text, which wraps a string in double quotes and escapes backslashes, quotes,
 * control characters and invalid UTF-8 bytes.
 */
#include <gtest/gtest.h>

#include "transcription/text.h"
#include "transcription/wav.h"

namespace vz {
namespace {

// Assembles a little-endian 32-bit value from the four bytes starting at i. The top byte is cast
// before its shift so that a byte of 128 or more is not shifted into the sign bit of an int.
std::uint32_t u32_at(const shell::Bytes& b, std::size_t i) {
  return b[i] | b[i + 1] << 8 | b[i + 2] << 16 | static_cast<std::uint32_t>(b[i + 3]) << 24;
}

TEST(EncodeWav, HeaderThenSilence) {
  const shell::Bytes expected_header = {'R', 'I', 'F',  'F',  42,  0,   0,    0,    'W', 'A', 'V',
                                        'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                                        1,   0,   0x80, 0x3E, 0,   0,   0x00, 0x7D, 0,   0,   2,
                                        0,   16,  0,    'd',  'a', 't', 'a',  6,    0,   0,   0};
  const auto three = encode_wav(3);
  ASSERT_EQ(three.size(), 50u);
  EXPECT_EQ(shell::Bytes(three.begin(), three.begin() + 44), expected_header);
  EXPECT_EQ(shell::Bytes(three.begin() + 44, three.end()), shell::Bytes(6, 0));

  // 16000 samples give 32000 data bytes, so the file is 44 + 32000 = 32044 bytes, and the field at
  // offset 4 counts everything after the first 8 bytes: 36 + 32000.
  const auto second = encode_wav(16000);
  ASSERT_EQ(second.size(), 32044u);
  EXPECT_EQ(u32_at(second, 4), 36u + 32000u);
  EXPECT_EQ(u32_at(second, 40), 32000u);
}

TEST(QuotedText, EscapesLikeADebugString) {
  EXPECT_EQ(quoted_text("/tmp/a b/model.bin"), "\"/tmp/a b/model.bin\"");
  EXPECT_EQ(quoted_text("C:\\Users\\x \"q\""), "\"C:\\\\Users\\\\x \\\"q\\\"\"");
  EXPECT_EQ(quoted_text("a\nb\tc\x01"), "\"a\\nb\\tc\\u{1}\"");
  // The valid two-byte é passes through unchanged, while the lone 0xFF byte becomes the escape
  // \xff.
  EXPECT_EQ(quoted_text("caf\xC3\xA9\xFF"), "\"caf\xC3\xA9\\xff\"");
}

}  // namespace
}  // namespace vz
