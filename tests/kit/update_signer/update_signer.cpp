/*
 * Makes an Ed25519 key pair with a random key id and writes keys and signatures as minisign texts.
 * Signing has two layers: the first signature covers the data or its digest, the second covers the
 * first signature and the trusted comment. key_text and sign wrap the whole text in one more
 * Base64 layer. The mutations touch local copies, so one signer can give both matching and broken
 * texts.
 */
#include "kit/update_signer/update_signer.hpp"

#include <sodium.h>

#include <stdexcept>

namespace vocarin::testing {

namespace {

std::string bytes_of(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

std::string join_lines(std::initializer_list<std::string> lines, bool crlf, bool final_line_feed) {
  std::string out;
  std::size_t i = 0;
  for (const auto& line : lines) {
    out += line;
    // Line ends go between lines; the last line gets one, of the same kind, only with
    // final_line_feed.
    if (++i < lines.size() || final_line_feed) out += crlf ? "\r\n" : "\n";
  }
  return out;
}

}  // namespace

std::string base64(std::string_view bytes) {
  // The macro's length includes the terminating zero: 3 bytes need 5 characters here, and 4 remain
  // after the resize.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string wrap_text(std::string_view file_text) { return base64(file_text); }

UpdateSigner::UpdateSigner() {
  // A repeated sodium_init returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

std::string UpdateSigner::minisign_public_key_file() const {
  // 2 + 8 + 32 = 42 bytes, which Base64 turns into 56 characters without padding.
  std::string key = "Ed" + bytes_of(key_id_.data(), 8) + bytes_of(public_key_.data(), 32);
  return "untrusted comment: minisign public key\n" + base64(key) + "\n";
}

std::string UpdateSigner::key_text(bool crlf, bool final_line_feed) const {
  std::string key = "Ed" + bytes_of(key_id_.data(), 8) + bytes_of(public_key_.data(), 32);
  return base64(join_lines({"untrusted comment: minisign public key", base64(key)}, crlf, final_line_feed));
}

std::string UpdateSigner::minisign_signature_file(std::string_view data, const SignOptions& o) const {
  std::array<std::uint8_t, 64> sig{};
  if (o.prehash) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    // The 64-byte digest is signed as an ordinary message, not through libsodium's own multi-part
    // prehash mode.
    crypto_sign_detached(sig.data(), nullptr, digest, sizeof digest, secret_key_.data());
  } else {
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         secret_key_.data());
  }
  std::array<std::uint8_t, 8> id = key_id_;
  // XOR with a non-zero value is sure to change the byte, so the id differs while the signature
  // still fits the key.
  if (o.other_key_id) id[0] ^= 0x5a;
  std::string line2 = std::string(o.prehash ? "ED" : "Ed") + bytes_of(id.data(), 8) + bytes_of(sig.data(), 64);
  // Covers the bare signature and the comment's text, without the "trusted comment: " label, the
  // algorithm letters or the key id.
  std::string global_data = bytes_of(sig.data(), 64) + o.trusted_comment;
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_data.data()),
                       global_data.size(), secret_key_.data());
  // Done after signing, so the data signature on the second line stays valid.
  if (o.tamper_global) global[10] ^= 0x01;
  return join_lines({"untrusted comment: signature from the test signer", base64(line2),
                     "trusted comment: " + o.trusted_comment, base64(bytes_of(global.data(), 64))},
                    o.crlf, o.final_line_feed);
}

std::string UpdateSigner::sign(std::string_view data, const SignOptions& options) const {
  return base64(minisign_signature_file(data, options));
}

}  // namespace vocarin::testing
