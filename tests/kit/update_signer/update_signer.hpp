// Test keys and signatures in the update texts' form: key pairs with random
// key ids, the Base64 key text, and "ED" (BLAKE2b-512 prehash) or "Ed"
// signatures with a trusted comment, plus the mutations tests need. Keys are
// made at test time; none is ever committed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vocarin::testing {

struct SignOptions {
  bool prehash = true;  // "ED"; false: "Ed"
  std::string trusted_comment = "timestamp:1700000000\tfile:policy.json";
  // Sign with the key but name another key id.
  bool other_key_id = false;
  // Flip a bit of the global signature.
  bool tamper_global = false;
  bool crlf = false;
  bool final_line_feed = true;
};

class UpdateSigner {
 public:
  UpdateSigner();

  // Base64 of "untrusted comment: …\n" + Base64("Ed" + key id + key) + "\n".
  std::string key_text(bool crlf = false, bool final_line_feed = true) const;
  // The same two lines as minisign writes its public key file.
  std::string minisign_public_key_file() const;
  // Base64 of the four-line signature text.
  std::string sign(std::string_view data, const SignOptions& options = {}) const;
  // The four lines as minisign writes a signature file.
  std::string minisign_signature_file(std::string_view data, const SignOptions& options = {}) const;

  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

 private:
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

std::string base64(std::string_view bytes);

// Key text and signature text from minisign's own files (wrapped in the
// Base64 text form).
std::string wrap_text(std::string_view file_text);

}  // namespace vocarin::testing
