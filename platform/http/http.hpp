// The one HTTP client of the program, over libcurl: bounded requests whose
// response head, body chunks and wait slices reach the caller through
// callbacks, so that a caller can refuse a response by its status or its
// announced length before any body byte, stop at its own deadline, or be
// woken from another thread.
//
// Every address (and every redirect target, which the layer follows itself)
// is parsed and its scheme checked against the client's list before any
// connection. TLS peer and host verification are always on.
//
// Error texts carry fixed words that the updater's error classes look for:
// "error sending request for url (…)" for everything up to the response
// head, "operation timed out after … ms" for the time limits, "error reading
// the response body" after the head.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

struct LowSpeedLimit {
  std::uint64_t bytes_per_second = 0;
  std::chrono::seconds duration{0};
};

struct ClientOptions {
  // Lower-case schemes accepted for the address and for redirect targets.
  std::vector<std::string> allowed_schemes{"https"};
  // 0: a redirect is a response like any other; otherwise followed up to
  // this many times.
  int max_redirects = 0;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The whole request: connection, head and body.
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<LowSpeedLimit> low_speed;
  std::string user_agent;
  // Header lines ("Name: value") sent with every request.
  std::vector<std::string> headers;
  // Trust only this CA (PEM) instead of the system store.
  std::optional<std::string> ca_pem;
  // No proxy at all, whatever the environment says (tests).
  bool no_proxy = false;
};

// The final response's head: neither an interim 1xx nor a followed redirect.
struct ResponseHead {
  long status = 0;
  // Raw header lines without their line ends, status line excluded.
  std::vector<std::string> header_lines;
  // The address that answered (after followed redirects).
  std::string url;

  // The first value of a header, by case-insensitive name, trimmed of
  // spaces and tabs.
  std::optional<std::string> header(std::string_view name) const;
  // Content-Length when it is all digits and fits 64 bits.
  std::optional<std::uint64_t> content_length() const;
};

enum class Flow { proceed, stop };

struct Callbacks {
  std::function<Flow(const ResponseHead&)> on_head;
  std::function<Flow(std::string_view chunk)> on_body;
  // After every wait slice of at most 100 ms, and at once after `wake`.
  std::function<Flow()> on_tick;
};

struct Request {
  std::string url;
  // Extra header lines for this request only.
  std::vector<std::string> headers;
};

struct Outcome {
  // A callback asked to stop.
  bool stopped = false;
  // The final head, when one came.
  std::optional<ResponseHead> head;
};

class Client {
 public:
  virtual ~Client() = default;
  // Runs one GET request to its end, a stop or an error; one at a time.
  virtual std::expected<Outcome, std::string> perform(const Request& request, const Callbacks& callbacks) = 0;
  // Thread-safe: the running request's next tick comes at once.
  virtual void wake() = 0;
};

class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  virtual std::expected<std::unique_ptr<Client>, std::string> build(const ClientOptions& options) = 0;
};

// Clients over libcurl.
ClientFactory& system_client_factory();

// "server answered with status code {n} for url ({url})", for callers that
// treat 400 to 599 as errors.
std::string status_error_text(long status, std::string_view url);

// "error sending request for url ({url}): {reason}".
std::string sending_error_text(std::string_view url, std::string_view reason);

// A whole body in memory. `check_head` runs first and may refuse the
// response with a text (a status the caller treats as an error); then an
// announced length above `cap` is refused with `too_large` before any body
// byte, and so is a body that grows beyond it.
struct Document {
  ResponseHead head;
  std::string body;
};
using HeadCheck = std::function<std::optional<std::string>(const ResponseHead&)>;
std::expected<Document, std::string> fetch_capped(Client& client, const Request& request, std::uint64_t cap,
                                                  std::string_view too_large, const HeadCheck& check_head = {});

}  // namespace platform::http
