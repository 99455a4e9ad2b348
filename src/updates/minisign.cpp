/*
 * Parses minisign public keys and signature files, and checks a message against them with
 * libsodium. decode_base64 underlies both readers: read_public_key_setting removes one more Base64
 * layer and hands the text to read_public_key_file, whose PublicKey then goes to verify_signature.
 * Verification checks the layout, the algorithm and the key id before any cryptography. It then
 * verifies the message signature and after that the global signature over the signature bytes and
 * the trusted comment, and only then returns that comment.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace vz::updates {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trusted prefix includes its space, so the returned comment starts right after it; the
// untrusted prefix has none.
constexpr std::string_view kTrusted = "trusted comment: ";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Splits off the next line (without its line feed and a carriage return before it).
std::string_view next_line(std::string_view& text) {
  // A text without a line feed yields all of itself and leaves text empty; an empty text yields an
  // empty line, which fails every prefix check.
  const auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

bool ensure_sodium() {
  // sodium_init runs only on the first call, since the language serialises the static's
  // initialisation, and a failure is remembered for every later call.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0)
    return std::unexpected(std::string("bad Base64 length"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // '=' is accepted only in the third or fourth place of the last group, and after one any
      // other character is rejected: "TQ==" gives one byte, "TWE=" two, and "T=Q=" fails.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = base64_value(c)) < 0)
        return std::unexpected(std::string("bad Base64 character"));
    }
    // Four 6-bit values fill 24 bits, emitted high byte first; each '=' drops one byte from the
    // end.
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

std::expected<PublicKey, std::string> read_public_key_file(std::string_view text) {
  const auto comment = next_line(text);
  if (!comment.starts_with(kUntrusted))
    return std::unexpected(std::string("public key: no untrusted comment line"));
  auto raw = decode_base64(next_line(text));
  // The key line decodes to 42 bytes: "Ed", an 8-byte key id, then the 32-byte Ed25519 key, copied
  // out below. Any lines after it are ignored.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return std::unexpected(std::string("public key: the key line is not an Ed25519 minisign key"));
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<PublicKey, std::string> read_public_key_setting(std::string_view base64) {
  auto file = decode_base64(base64);
  if (!file) return std::unexpected("public key: " + file.error());
  return read_public_key_file(*file);
}

std::expected<std::string, std::string> verify_signature(std::span<const std::uint8_t> message,
                                                         std::string_view signature_file,
                                                         const PublicKey& key) {
  if (!ensure_sodium()) return std::unexpected(std::string("signature: libsodium is unavailable"));
  std::string_view rest = signature_file;
  if (!next_line(rest).starts_with(kUntrusted))
    return std::unexpected(std::string("signature: no untrusted comment line"));
  auto sig = decode_base64(next_line(rest));
  // The signature line decodes to 74 bytes: a 2-byte algorithm tag, the 8-byte key id, then the
  // 64-byte signature read from offset 10.
  if (!sig || sig->size() != 74)
    return std::unexpected(std::string("signature: malformed signature line"));
  const std::string_view trusted_line = next_line(rest);
  if (!trusted_line.starts_with(kTrusted))
    return std::unexpected(std::string("signature: no trusted comment line"));
  const std::string_view trusted = trusted_line.substr(kTrusted.size());
  auto global = decode_base64(next_line(rest));
  if (!global || global->size() != crypto_sign_BYTES)
    return std::unexpected(std::string("signature: malformed trusted comment signature"));

  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed")
    return std::unexpected(std::string("signature: unsupported algorithm"));
  // The key id is compared before any cryptography, so a signature from another key gets its own
  // error.
  if (!std::equal(key.key_id.begin(), key.key_id.end(),
                  reinterpret_cast<const std::uint8_t*>(sig->data() + 2)))
    return std::unexpected(std::string("signature: made with another key (key id mismatch)"));
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  int bad;
  // "ED" signs the unkeyed 64-byte BLAKE2b hash of the message rather than the message itself.
  if (algorithm == "ED") {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(signature, hash.data(), hash.size(), key.key.data());
  } else {
    bad = crypto_sign_verify_detached(signature, message.data(), message.size(), key.key.data());
  }
  if (bad != 0)
    return std::unexpected(std::string("signature: the package does not match its signature"));

  // The global signature covers the 64 signature bytes followed by the trusted comment text, so a
  // changed comment, or one paired with another signature, fails here.
  std::vector<unsigned char> bound(signature, signature + crypto_sign_BYTES);
  bound.insert(bound.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  bound.data(), bound.size(), key.key.data()) != 0)
    return std::unexpected(
        std::string("signature: the trusted comment does not match its signature"));
  return std::string(trusted);
}

}  // namespace vz::updates
