/*
 * Answers download requests from a body held in memory. serve_file combines a FileServing with the
 * request's Range header into a Route, sent either as a slice of the shared body or as ready-made
 * chunks. The held_ helpers add gates that pause an answer, and file_handler, always and in_turn
 * wrap answers as Handlers.
 */
#include "kit/https_server/file_routes.hpp"

#include <openssl/evp.h>

#include <format>
#include <stdexcept>

namespace vocarin::testing {

// The same seed gives the same bytes, and a shorter body is a prefix of a longer one. The seed
// changes only the low 32 bits of the state, so it can't become zero, where the shifts would stay
// stuck.
std::string seeded_body(std::size_t size, std::uint32_t seed) {
  std::string body(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    body[i] = static_cast<char>(x >> 24);
  }
  return body;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("file_routes: SHA-256 failed");
  std::string hex;
  // Two digits per byte keep leading zeros: 10 becomes "0a".
  for (unsigned int i = 0; i < length; ++i) hex += std::format("{:02x}", digest[i]);
  return hex;
}

// Accepts only the open form "bytes=N-". For "bytes=100-" the length is 10, so substr(6, 3) gives
// "100". A closed range such as "bytes=0-99" counts as no range, and stoull throws if the number
// exceeds 64 bits.
std::optional<std::uint64_t> requested_start(const LoggedRequest& request) {
  auto range = request.header("Range");
  if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) return std::nullopt;
  const std::string digits = range->substr(6, range->size() - 7);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(digits);
}

namespace {

// The size is in hex, so 65536 bytes start with "10000". Empty input would produce the end marker,
// so callers must not pass it.
std::string chunk(std::string_view bytes) { return std::format("{:x}\r\n", bytes.size()) + std::string(bytes) + "\r\n"; }

}  // namespace

FileServing whole_file(std::shared_ptr<const std::string> body) {
  FileServing file;
  file.body = std::move(body);
  return file;
}

FileServing held_head(std::shared_ptr<const std::string> body, std::shared_ptr<Gate> gate) {
  FileServing file = whole_file(std::move(body));
  file.before_head = std::move(gate);
  return file;
}

FileServing held_body(std::shared_ptr<const std::string> body, std::shared_ptr<Gate> gate, std::size_t bytes) {
  FileServing file = whole_file(std::move(body));
  file.after_body = std::move(gate);
  file.hold_after_bytes = bytes;
  return file;
}

Route serve_file(const FileServing& file, const LoggedRequest& request) {
  const std::size_t size = file.body->size();
  std::size_t start = 0;
  Route r;
  if (auto wanted = requested_start(request); wanted && file.honour_range) {
    // Also catches an empty body, for which size - 1 below would wrap around.
    if (*wanted >= size) {
      r = Route::status(416, "Range Not Satisfiable");
      r.headers.push_back(std::format("Content-Range: bytes */{}", size));
      r.before_head = file.before_head;
      return r;
    }
    start = static_cast<std::size_t>(*wanted);
    r.status_line = "HTTP/1.1 206 Partial Content";
    // With size 100 and start 40 this is "bytes 40-99/100". An override replaces the value, and an
    // empty one drops the header.
    const std::string range = file.content_range.value_or(std::format("bytes {}-{}/{}", start, size - 1, size));
    if (!range.empty()) r.headers.push_back("Content-Range: " + range);
  }
  r.headers.push_back("Content-Type: application/octet-stream");
  if (file.chunked) {
    r.headers.push_back("Transfer-Encoding: chunked");
    const std::string_view rest = std::string_view(*file.body).substr(start);
    // A rest of 150000 bytes becomes chunks of 65536, 65536 and 18928; an empty rest adds none.
    for (std::size_t at = 0; at < rest.size(); at += 65536) r.body_parts.push_back(chunk(rest.substr(at, 65536)));
    if (!file.chunked_tail.empty()) r.body_parts.push_back(chunk(file.chunked_tail));
    r.body_parts.push_back("0\r\n\r\n");
  } else {
    // An override changes only the announced length; the slice below stays the same.
    const std::string length = file.content_length.value_or(std::to_string(size - start));
    if (!length.empty()) r.headers.push_back("Content-Length: " + length);
    r.shared_body = file.body;
    r.shared_offset = start;
    r.shared_length = size - start;
  }
  r.before_head = file.before_head;
  r.after_body = file.after_body;
  r.hold_after_bytes = file.hold_after_bytes;
  return r;
}

Handler in_turn(std::vector<Handler> answers) {
  if (answers.empty()) throw std::invalid_argument("in_turn: no answers");
  return [answers = std::move(answers)](const LoggedRequest& request, std::size_t index) {
    // The last answer repeats: with two answers, index 2 and above use the second. The answer
    // still receives the real index.
    return answers[std::min(index, answers.size() - 1)](request, index);
  };
}

Handler always(Route route) {
  // Each request gets its own copy of the route.
  return [route = std::move(route)](const LoggedRequest&, std::size_t) { return route; };
}

Handler file_handler(FileServing file) {
  return [file = std::move(file)](const LoggedRequest& request, std::size_t) { return serve_file(file, request); };
}

}  // namespace vocarin::testing
