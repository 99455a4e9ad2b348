#pragma once
// minisign signatures: Ed25519 over the BLAKE2b-512 hash of the file ("ED", minisign's default)
// or over the file itself ("Ed", the legacy form), with a trusted comment that a second, global
// signature binds to the first.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vz::updates {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Strict standard Base64 (padding required, no white space); nothing on a malformed text.
std::expected<std::string, std::string> decode_base64(std::string_view text);

// A public-key file: an untrusted comment line, then the Base64 key line.
std::expected<PublicKey, std::string> read_public_key_file(std::string_view text);
// The build setting: the Base64 of such a file.
std::expected<PublicKey, std::string> read_public_key_setting(std::string_view base64);

// Checks `signature_file` (the text of a .minisig file) over `message` with `key` and gives its
// trusted comment. Every failure is a refusal; there is no way to skip the check.
std::expected<std::string, std::string> verify_signature(std::span<const std::uint8_t> message,
                                                         std::string_view signature_file,
                                                         const PublicKey& key);

}  // namespace vz::updates
