// Download routes for the loopback server: a file served whole or by its
// "Range: bytes={start}-" header, with every fault a download must
// survive scripted on top (a wrong Content-Range or length, a range
// ignored, a chunked body longer than the file, a held head or body), and
// answers that change from one request to the next.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/https_server/https_server.hpp"

namespace vocarin::testing {

// `size` bytes that depend only on `seed`.
std::string seeded_body(std::size_t size, std::uint32_t seed);

// SHA-256 of the bytes, in lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes);

struct FileServing {
  std::shared_ptr<const std::string> body;
  // A Range request gets 206 with the rest of the file; otherwise 200.
  bool honour_range = true;
  // The Content-Range value of a 206 in place of the true one; "" leaves
  // the header out.
  std::optional<std::string> content_range;
  // The Content-Length value in place of the true one; "" leaves it out.
  std::optional<std::string> content_length;
  // Transfer-Encoding: chunked, no Content-Length, with these bytes sent
  // after the file's.
  bool chunked = false;
  std::string chunked_tail;
  std::shared_ptr<Gate> before_head;
  std::shared_ptr<Gate> after_body;
  std::size_t hold_after_bytes = 0;
};

// The file served as it is; held before its head; held after `bytes`
// bytes of its body.
FileServing whole_file(std::shared_ptr<const std::string> body);
FileServing held_head(std::shared_ptr<const std::string> body, std::shared_ptr<Gate> gate);
FileServing held_body(std::shared_ptr<const std::string> body, std::shared_ptr<Gate> gate, std::size_t bytes);

// The response to one request for the file.
Route serve_file(const FileServing& file, const LoggedRequest& request);

// The start of a "Range: bytes={start}-" header, when the request has one.
std::optional<std::uint64_t> requested_start(const LoggedRequest& request);

// Request i gets answer i; the last answer repeats.
Handler in_turn(std::vector<Handler> answers);
Handler always(Route route);
Handler file_handler(FileServing file);

}  // namespace vocarin::testing
