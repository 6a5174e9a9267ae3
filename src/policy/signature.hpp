// The update key and signature texts and their checks. Both texts are
// Base64 of a small UTF-8 text: the key a comment line and the Base64 of
// tag "Ed" (or "ED"), an 8-byte key id and the 32-byte Ed25519 key; the
// signature a comment line, the Base64 of a 2-byte tag, the key id and the
// 64-byte signature, "trusted comment: …", and the Base64 of a global
// signature over the signature bytes and the trusted comment.
//
// Tag "ED" signs the BLAKE2b-512 digest of the data, tag "Ed" the data
// itself. The cryptography is libsodium's; the line readers are ours, as
// the texts have fixed rules no library reads.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vocarin::policy {

inline constexpr std::string_view kBadBase64 = "bad base64";
inline constexpr std::string_view kBadText = "bad text";

// White space trimmed at both ends, then strict Base64 (padding required,
// no stray bits, nothing outside the alphabet), then a UTF-8 check.
std::expected<std::string, std::string> decode_base64_text(std::string_view text);

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // tag "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The decoded two-line key text.
std::optional<PublicKey> read_public_key(std::string_view decoded);
// The decoded four-line signature text.
std::optional<Signature> read_signature(std::string_view decoded);

// Same key id, an accepted tag, the signature over the data (or its
// digest) and the global signature over signature and trusted comment.
bool signature_matches(const PublicKey& key, const Signature& sig, std::string_view data, bool allow_plain);

// The installer check: both tags accepted. Failures: the Base64 texts,
// "bad public key", "bad signature", "signature does not match".
std::expected<void, std::string> check_installer_signature(std::string_view data, std::string_view signature_text,
                                                           std::string_view key_text);

}  // namespace vocarin::policy
