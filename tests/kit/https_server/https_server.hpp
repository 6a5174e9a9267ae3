// A small HTTP/1.1 server on 127.0.0.1 for tests of the HTTP layer and its
// users, over OpenSSL's TLS or plain TCP. Responses are byte-exact as the
// test scripts them (status line, raw header lines, body parts), so a test
// can serve what a general server never would: a head that never comes, a
// lying Content-Length, odd Date bytes. Gates hold a response before its
// head or after some body bytes until the test releases them.
//
// The CA and the server certificate (EC P-256, subjectAltName
// IP:127.0.0.1, valid from an hour ago for a day) are made in memory at
// start; `ca_pem()` goes to the test's client factory. Every wait in the
// kit is bounded, and `stop()` releases every gate and joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vocarin::testing {

// A latch the test opens; waits on it end at the latest after `limit`.
class Gate {
 public:
  void release();
  bool released() const;
  // true when released (or the server stops) before the limit.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Real time, at most `limit`, until a response is held at this gate.
  bool wait_reached(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  void mark_reached();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool released_ = false;
  bool reached_ = false;
};

struct Route {
  std::string status_line = "HTTP/1.1 200 OK";
  // Raw header lines without line ends; "Connection: close" is added.
  std::vector<std::string> headers;
  std::vector<std::string> body_parts;
  // Bytes [shared_offset, shared_offset + shared_length) of a body that many
  // responses share without copies (large downloads), sent after
  // `body_parts`.
  std::shared_ptr<const std::string> shared_body;
  std::size_t shared_offset = 0;
  std::size_t shared_length = 0;
  // Held before anything of the response is written.
  std::shared_ptr<Gate> before_head;
  // Held after the head and `hold_after_bytes` body bytes.
  std::shared_ptr<Gate> after_body;
  std::size_t hold_after_bytes = 0;

  // 200 with Content-Length and the body in one part.
  static Route ok(std::string body, std::string content_type = "application/octet-stream");
  // A status with a short text body and its length.
  static Route status(int code, std::string reason);
  // A redirect to `location`.
  static Route redirect(int code, std::string location);
};

struct LoggedRequest {
  std::string method;
  std::string path;
  std::vector<std::string> headers;
  std::optional<std::string> header(std::string_view name) const;
};

// Builds the response to one request (its number among this path's
// requests counts from 0).
using Handler = std::function<Route(const LoggedRequest& request, std::size_t index)>;

// A CA and a certificate it signed, for the server or for nothing at all.
struct TestCa {
  std::string ca_pem;
};
// A CA that signed nothing this server shows (the untrusted case).
TestCa unrelated_ca();

class HttpsServer {
 public:
  enum class Mode { tls, plain };
  explicit HttpsServer(Mode mode = Mode::tls);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Routes by exact path (query included); an unknown path answers 404.
  void route(const std::string& path, Route route);
  // Answers by a handler, called for every request of the path; replaces a
  // fixed route of the same path. The gates of the routes it makes are
  // released by `stop()` like those of fixed routes.
  void handle(const std::string& path, Handler handler);

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:{port}{path}" (or http in plain mode).
  std::string url(const std::string& path) const;
  const std::string& ca_pem() const { return ca_pem_; }

  std::vector<LoggedRequest> requests() const;
  std::size_t request_count() const;

  void stop();

 private:
  struct Tls;
  void accept_loop();
  void serve(int fd);
  std::optional<Route> find_route(const LoggedRequest& request);

  Mode mode_;
  std::unique_ptr<Tls> tls_;
  std::string ca_pem_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::size_t> handled_;
  std::vector<LoggedRequest> log_;
  std::vector<std::shared_ptr<Gate>> gates_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
  bool stopping_ = false;
};

}  // namespace vocarin::testing
