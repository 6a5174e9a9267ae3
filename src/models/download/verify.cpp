/*
 * Streams a file through libsodium's SHA-256 and compares the hex digest with the expected one.
 * `sha256_file` is the outer layer: it reports the phases and turns exceptions into error texts,
 * while `verify_download` does the hashing, logging and removal. Failures to open or read go
 * through `unreadable`, which removes the file as a mismatch does. A libsodium that did not start,
 * or an exception, leaves the file in place.
 */
#include "models/download/verify.hpp"

#include <sodium.h>

#include <exception>
#include <format>
#include <vector>

#include "lib/base/crypto/sodium_start.hpp"
#include "platform/log/log.hpp"

namespace vocarin::models {

namespace {

// Memory use stays at one block however large the model is.
constexpr std::size_t kBlock = 65536;

// The result of the removal is dropped on purpose, so that the caller learns why the file could
// not be read and not why it could not be deleted.
std::expected<void, std::string> unreadable(platform::files::FileSystem& files, const std::filesystem::path& path,
                                            std::string_view model_id, const std::string& reason) {
  (void)files.remove_file(path);
  return std::unexpected(std::format("Failed to verify download for model {}: {}. Please retry.", model_id, reason));
}

// The high half of each byte comes first: 0xa7 gives "a7". The letters are lower case, as the
// exact comparison with the catalog's digest requires.
std::string hex_of(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    hex.push_back(digits[bytes[i] >> 4]);
    hex.push_back(digits[bytes[i] & 0x0f]);
  }
  return hex;
}

}  // namespace

std::expected<void, std::string> verify_download(platform::files::FileSystem& files, const std::filesystem::path& path,
                                                 std::string_view expected_sha256, std::string_view model_id) {
  // Without a working digest nothing is known about the file: it stays for
  // the next attempt.
  if (!crypto::sodium_started()) return std::unexpected(std::string(crypto::kSodiumNotStarted));
  auto input = files.open_input(path);
  if (!input) return unreadable(files, path, model_id, input.error().message);
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<char> buffer(kBlock);
  for (;;) {
    auto n = (*input)->read(buffer);
    if (!n) {
      // The file is closed before it is removed, since some systems, such as Windows, refuse to
      // delete an open file. The error text lives in `n` and survives this.
      input->reset();
      return unreadable(files, path, model_id, n.error().message);
    }
    // A read of zero bytes means the end. An empty file therefore gets the digest of no data and
    // goes through the same comparison.
    if (*n == 0) break;
    // Only the `*n` bytes just read are hashed; after a short read the rest of the buffer still
    // holds old data.
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()), *n);
  }
  input->reset();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  const std::string actual = hex_of(digest, sizeof digest);
  if (actual == expected_sha256) {
    platform::log::info(kDownloadLogTarget, "SHA256 verified for model {}", model_id);
    return {};
  }
  platform::log::warn(kDownloadLogTarget, "SHA256 mismatch for model {}: expected {}, got {}", model_id,
                      expected_sha256, actual);
  (void)files.remove_file(path);
  return std::unexpected(
      std::format("Download verification failed for model {}: file is corrupt. Please retry.", model_id));
}

std::expected<void, std::string> sha256_file(platform::files::FileSystem& files, const std::filesystem::path& path,
                                             std::string_view expected_sha256, std::string_view model_id,
                                             const ReportFunction& report) {
  // The report calls stand outside the try block, so an exception from the callback itself reaches
  // the caller unchanged.
  if (report) report(DownloadPhase::Verifying());
  std::expected<void, std::string> verified;
  try {
    verified = verify_download(files, path, expected_sha256, model_id);
  } catch (const std::exception& e) {
    return std::unexpected(std::format("SHA256 task panicked: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("SHA256 task panicked: unknown failure"));
  }
  // A failed check returns here, so the last reported phase stays Verifying.
  if (!verified) return verified;
  if (report) report(DownloadPhase::Downloading());
  return {};
}

}  // namespace vocarin::models
