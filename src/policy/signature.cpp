/*
 * Reads minisign public keys and signatures and verifies data against them with libsodium. Each
 * arrives as Base64 of a whole minisign text: decode_base64_text undoes that outer layer, and
 * read_public_key or read_signature then takes the lines apart and decodes the Base64 inside them.
 * signature_matches needs both Ed25519 signatures to hold, the one over the data and the one over
 * the trusted comment. check_installer_signature runs these steps in order and stops at the first
 * error.
 */
#include "policy/signature.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "lib/base/wire/utf8.hpp"
#include "lib/base/crypto/sodium_start.hpp"
#include "text/unicode/unicode.hpp"

namespace vocarin::policy {

namespace {

// Strict Base64 of the whole text into bytes.
std::optional<std::string> base64_bytes(std::string_view text) {
  // Three bytes for each full group of four characters, plus three for a shorter tail: 56
  // characters get 45 bytes, enough for the 42 of a public key; resize then cuts to the decoded
  // length.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Given an end pointer, sodium_base642bin stops at a foreign character and still succeeds, so
  // the end has to be compared to refuse trailing text.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

// Lines separated by line feeds (the last may lack one), each without a
// carriage return just before its line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. One final line feed adds no empty line:
  // "a\nb\n" and "a\nb" both give two.
  std::vector<std::string_view> lines;
  const bool final_lf = text.ends_with('\n');
  if (final_lf) text.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if ((lf != std::string_view::npos || final_lf) && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

// Copies exactly N bytes without a check, so callers test the length first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

std::expected<std::string, std::string> decode_base64_text(std::string_view text) {
  if (!crypto::sodium_started()) return std::unexpected(std::string(crypto::kSodiumNotStarted));
  const std::string trimmed = settings::trim_white_space(text);
  auto bytes = base64_bytes(trimmed);
  if (!bytes) return std::unexpected(std::string(kBadBase64));
  if (!protocol::utf8_valid(*bytes)) return std::unexpected(std::string(kBadText));
  return std::move(*bytes);
}

std::optional<PublicKey> read_public_key(std::string_view decoded) {
  const auto lines = lines_of(decoded);
  if (lines.size() != 2 || !crypto::sodium_started()) return std::nullopt;
  auto bytes = base64_bytes(lines[1]);
  // 42 bytes: two for the algorithm, eight for the key id and 32 for the Ed25519 key. The comment
  // in the first line is not looked at.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D'))
    return std::nullopt;
  PublicKey key;
  copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_into(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

std::optional<Signature> read_signature(std::string_view decoded) {
  constexpr std::string_view prefix = "trusted comment: ";
  const auto lines = lines_of(decoded);
  if (lines.size() != 4 || !lines[2].starts_with(prefix) || !crypto::sodium_started()) return std::nullopt;
  auto sig = base64_bytes(lines[1]);
  auto global = base64_bytes(lines[3]);
  // 74 bytes: two for the algorithm, eight for the key id, 64 for the signature.
  if (!sig || !global || sig->size() != 74 || global->size() != 64) return std::nullopt;
  if ((*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) return std::nullopt;
  Signature out;
  // "ED" signs a BLAKE2b digest of the data, "Ed" the data itself.
  out.prehashed = (*sig)[1] == 'D';
  copy_into(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_into(out.signature, std::string_view(*sig).substr(10, 64));
  out.trusted_comment = std::string(lines[2].substr(prefix.size()));
  copy_into(out.global_signature, *global);
  return out;
}

bool signature_matches(const PublicKey& key, const Signature& sig, std::string_view data, bool allow_plain) {
  if (!crypto::sodium_started()) return false;
  if (sig.key_id != key.key_id) return false;
  if (!sig.prehashed && !allow_plain) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (sig.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
    if (crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data()) != 0) return false;
  } else if (crypto_sign_verify_detached(sig.signature.data(), bytes, data.size(), key.key.data()) != 0) {
    return false;
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // prefix, so a comment moved over from another signature fails.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  return crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                     global.size(), key.key.data()) == 0;
}

std::expected<void, std::string> check_installer_signature(std::string_view data, std::string_view signature_text,
                                                           std::string_view key_text) {
  auto key_decoded = decode_base64_text(key_text);
  if (!key_decoded) return std::unexpected(key_decoded.error());
  auto key = read_public_key(*key_decoded);
  if (!key) return std::unexpected(std::string("bad public key"));
  auto sig_decoded = decode_base64_text(signature_text);
  if (!sig_decoded) return std::unexpected(sig_decoded.error());
  auto sig = read_signature(*sig_decoded);
  if (!sig) return std::unexpected(std::string("bad signature"));
  if (!signature_matches(*key, *sig, data, true)) return std::unexpected(std::string("signature does not match"));
  return {};
}

}  // namespace vocarin::policy
