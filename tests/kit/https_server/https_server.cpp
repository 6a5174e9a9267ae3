#include "kit/https_server/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <format>
#include <stdexcept>

namespace vocarin::testing {

namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("https_server: ") + what); }

// Owns one key and frees it on scope exit, also when a later step throws. It must not be copied,
// since both copies would free the same key.
struct KeyPtr {
  EVP_PKEY* p = nullptr;
  ~KeyPtr() { EVP_PKEY_free(p); }
};
struct CertPtr {
  X509* p = nullptr;
  ~CertPtr() { X509_free(p); }
};

// The caller owns the returned key.
EVP_PKEY* make_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) fail("key generation failed");
  return key;
}

// `issuer` and `cert` go into the context because the values "hash" and "keyid" are computed from
// them: the first from the subject's public key, the second from the issuer's key identifier.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("certificate extension refused");
  // -1 appends, so extensions keep the order of the calls. The certificate takes a copy, which is
  // why `ext` is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer_key` (itself when no issuer).
X509* make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
  X509* cert = X509_new();
  if (!cert) fail("certificate allocation failed");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial is encoded in at most eight bytes, without a leading zero
  // byte to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  // 86400 - 3600 = 82800 seconds ahead; with the hour behind, the certificate spans exactly one
  // day and tolerates a slightly slow clock.
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400 - 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  // A self-signed certificate takes its own subject as issuer, so the subject name must be filled
  // in before this point.
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (!issuer) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The authority "keyid" of a server certificate is taken from this identifier, so the CA needs
    // it, and the public key must already be set for the hash.
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "CA:FALSE");
    add_ext(cert, signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    // Clients that connect to an address compare it with the IP entries here; the common name does
    // not stand in for them.
    add_ext(cert, signer, NID_subject_alt_name, "IP:127.0.0.1");
    add_ext(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // The signature covers all the fields above, so signing comes last.
  if (X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) == 0) fail("certificate signing failed");
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // `tolower` is undefined for negative values other than EOF, hence the casts for bytes above
    // 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// One connection's byte stream, TLS or plain.
class Stream {
 public:
  // Borrows both handles; `serve` shuts down and frees them after the last write. A null `ssl`
  // selects plain TCP.
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  long read(char* buf, int n) { return ssl_ ? SSL_read(ssl_, buf, n) : ::recv(fd_, buf, n, 0); }
  // Sends everything or returns false. Both calls may take fewer bytes than offered, so the view
  // advances by what was accepted; 150000 bytes go out as 65536, 65536 and 18928 when nothing is
  // cut short. An empty view succeeds without a call.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 16));
      const long n = ssl_ ? SSL_write(ssl_, bytes.data(), chunk) : ::send(fd_, bytes.data(), chunk, MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

}  // namespace

// ------------------------------------------------------------------ gate

void Gate::release() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a waiter cannot test the flag and then miss the notification. It is
    // never cleared: later waits return at once.
    released_ = true;
  }
  changed_.notify_all();
}

bool Gate::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

bool Gate::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return released_; });
}

bool Gate::wait_reached(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return reached_; });
}

// Called by the connection thread just before it waits, which lets a test act while the response
// is known to be held.
void Gate::mark_reached() {
  {
    std::lock_guard lock(mutex_);
    reached_ = true;
  }
  changed_.notify_all();
}

// ----------------------------------------------------------------- routes

Route Route::ok(std::string body, std::string content_type) {
  Route r;
  // The length is read before the next line moves the body away.
  r.headers = {"Content-Type: " + content_type, std::format("Content-Length: {}", body.size())};
  r.body_parts = {std::move(body)};
  return r;
}

Route Route::status(int code, std::string reason) {
  Route r;
  r.status_line = std::format("HTTP/1.1 {} {}", code, reason);
  // The newline counts towards the length: "Not Found" gives a body of 10 bytes.
  std::string body = reason + "\n";
  r.headers = {"Content-Type: text/plain", std::format("Content-Length: {}", body.size())};
  r.body_parts = {std::move(body)};
  return r;
}

Route Route::redirect(int code, std::string location) {
  Route r = status(code, "Redirect");
  r.headers.push_back("Location: " + location);
  return r;
}

// The first matching line wins, whatever its case. A header with an empty value gives an empty
// string, a missing one gives nullopt; lines without a colon are skipped.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& line : headers) {
    const auto colon = line.find(':');
    if (colon != std::string::npos && iequals(std::string_view(line).substr(0, colon), name)) {
      std::string_view v = std::string_view(line).substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
  }
  return std::nullopt;
}

TestCa unrelated_ca() {
  // The key is freed on return and just the PEM text survives, so nothing can be signed with this
  // CA afterwards.
  KeyPtr key{make_key()};
  CertPtr cert{make_cert(key.p, "Unrelated Test CA", nullptr, nullptr)};
  return TestCa{pem_of(cert.p)};
}

// ----------------------------------------------------------------- server

struct HttpsServer::Tls {
  // A null context is fine for `SSL_CTX_free`. `serve` takes the presence of the `Tls` object as
  // the sign to do a handshake.
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

// SIGPIPE is ignored for the whole process because `SSL_write` has no counterpart to the
// MSG_NOSIGNAL flag used on plain sockets.
HttpsServer::HttpsServer(Mode mode) : mode_(mode) {
  ::signal(SIGPIPE, SIG_IGN);
  if (mode_ == Mode::tls) {
    KeyPtr ca_key{make_key()};
    CertPtr ca{make_cert(ca_key.p, "Vocarin Test CA", nullptr, nullptr)};
    KeyPtr key{make_key()};
    CertPtr cert{make_cert(key.p, "127.0.0.1", ca.p, ca_key.p)};
    ca_pem_ = pem_of(ca.p);
    tls_ = std::make_unique<Tls>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (!tls_->ctx) fail("no TLS context");
    // The context keeps its own references, so the local owners may free the certificate and key
    // at the end of this block.
    if (SSL_CTX_use_certificate(tls_->ctx, cert.p) != 1 || SSL_CTX_use_PrivateKey(tls_->ctx, key.p) != 1)
      fail("server certificate refused");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("no socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which `getsockname` reads back below; servers in
  // parallel tests do not collide.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind failed");
  if (::listen(listen_fd_, 64) != 0) fail("listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the socket and TLS context set up above.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::route(const std::string& path, Route r) {
  std::lock_guard lock(mutex_);
  // Gates are listed before `r` is moved. Those of a replaced route stay listed, since a
  // connection may still be held at them.
  if (r.before_head) gates_.push_back(r.before_head);
  if (r.after_body) gates_.push_back(r.after_body);
  handlers_.erase(path);
  routes_[path] = std::move(r);
}

void HttpsServer::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  // `find_route` looks at fixed routes first, so one left here would hide the handler.
  routes_.erase(path);
  // Installing a handler restarts its numbering at 0, even for a path that had one before.
  handled_[path] = 0;
  handlers_[path] = std::move(handler);
}

std::string HttpsServer::url(const std::string& path) const {
  return std::format("{}://127.0.0.1:{}{}", mode_ == Mode::tls ? "https" : "http", port_, path);
}

std::vector<LoggedRequest> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t HttpsServer::request_count() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

std::optional<Route> HttpsServer::find_route(const LoggedRequest& request) {
  Handler handler;
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    if (auto it = routes_.find(request.path); it != routes_.end()) return it->second;
    auto it = handlers_.find(request.path);
    if (it == handlers_.end()) return std::nullopt;
    // Copied out so that it runs without the mutex: a handler may then call `requests()` or
    // `route()` without deadlock, and a slow one does not block other connections.
    handler = it->second;
    // Taken under the mutex, so simultaneous requests get different numbers: 0, then 1, and so on.
    index = handled_[request.path]++;
  }
  Route r = handler(request, index);
  // Either `stop()` copies the gate list after this block and finds the new gates in it, or
  // `stopping_` is already set and they are released below.
  std::lock_guard lock(mutex_);
  for (const auto& gate : {r.before_head, r.after_body}) {
    if (gate && std::find(gates_.begin(), gates_.end(), gate) == gates_.end()) gates_.push_back(gate);
  }
  // A gate made after `stop()` released the others must not hold either.
  if (stopping_) {
    if (r.before_head) r.before_head->release();
    if (r.after_body) r.after_body->release();
  }
  return r;
}

void HttpsServer::stop() {
  std::vector<std::shared_ptr<Gate>> gates;
  {
    std::lock_guard lock(mutex_);
    // A repeated call, such as the destructor's after an explicit `stop()`, ends here.
    if (stopping_ && !acceptor_.joinable()) return;
    stopping_ = true;
    gates = gates_;
  }
  for (auto& g : gates) g->release();
  // The acceptor goes first: once it has ended, no connection thread can be added behind the swap
  // below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so that the joins run without the mutex, which connection threads still need for
    // logging and for finding their route.
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

void HttpsServer::accept_loop() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit brings the loop back to the `stopping_` check even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Finished threads stay in the list until `stop()` joins them.
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpsServer::serve(int fd) {
  // Ten seconds for a socket read or write, so a silent client cannot keep `stop()` waiting for
  // ever.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    // A client that refuses the certificate ends here, before anything is logged, so it does not
    // count as a request.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  Stream stream(fd, ssl);
  std::string head;
  char buf[4096];
  // Reads up to the blank line, and starts no further read once 65536 bytes are in. Without a
  // blank line the connection closes with no log entry and no answer; a request body is not
  // interpreted.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1 << 16)) {
    const long n = stream.read(buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const auto end = head.find("\r\n\r\n");
  if (end != std::string::npos) {
    LoggedRequest req;
    std::size_t pos = 0;
    bool first = true;
    while (pos < end) {
      auto eol = head.find("\r\n", pos);
      if (eol == std::string::npos || eol > end) eol = end;
      std::string line = head.substr(pos, eol - pos);
      // Skips the CRLF. After the last header line `eol` equals `end`, so `pos` passes `end` and
      // the loop stops.
      pos = eol + 2;
      if (first) {
        first = false;
        const auto a = line.find(' ');
        const auto b = line.find(' ', a == std::string::npos ? a : a + 1);
        if (a != std::string::npos) {
          req.method = line.substr(0, a);
          // For "GET /a?x=1 HTTP/1.1", a = 3 and b = 10, so 6 characters from index 4 give
          // "/a?x=1". Without a second space the path runs to the end of the line.
          req.path = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
        }
      } else {
        req.headers.push_back(std::move(line));
      }
    }
    {
      std::lock_guard lock(mutex_);
      // Logged before the lookup and any gate, so a test sees the request while its response is
      // still held.
      log_.push_back(req);
    }
    Route r = find_route(req).value_or(Route::status(404, "Not Found"));
    bool ok = true;
    if (r.before_head) {
      r.before_head->mark_reached();
      // The result is ignored: when the gate's limit runs out, the response is sent anyway.
      r.before_head->wait();
    }
    std::string out = r.status_line + "\r\n";
    bool has_connection = false;
    for (const auto& h : r.headers) {
      out += h + "\r\n";
      if (h.size() >= 11 && iequals(std::string_view(h).substr(0, 11), "Connection:")) has_connection = true;
    }
    if (!has_connection) out += "Connection: close\r\n";
    out += "\r\n";
    ok = stream.write(out);
    // The views point into `r`, which must outlive the loop; a large shared body is thus sent
    // without a copy. `shared_offset` must not exceed that body's size, or `substr` throws.
    std::vector<std::string_view> pieces(r.body_parts.begin(), r.body_parts.end());
    if (r.shared_body) pieces.push_back(std::string_view(*r.shared_body).substr(r.shared_offset, r.shared_length));
    std::size_t sent = 0;
    bool held = false;
    for (std::string_view rest : pieces) {
      if (!ok) break;
      // Splits the piece that reaches the hold point. With pieces of 4 and 6 bytes and a hold
      // after 7, the first goes out whole, then 3 bytes of the second, the wait, and the last 3.
      // Until the hold, `sent` never exceeds `hold_after_bytes`, so the subtraction cannot wrap.
      if (r.after_body && !held && sent + rest.size() >= r.hold_after_bytes) {
        const std::size_t first_bytes = r.hold_after_bytes - sent;
        ok = stream.write(rest.substr(0, first_bytes));
        sent += first_bytes;
        rest.remove_prefix(first_bytes);
        held = true;
        r.after_body->mark_reached();
        r.after_body->wait();
      }
      if (ok) ok = stream.write(rest);
      sent += rest.size();
    }
    // A body shorter than the hold point, or none at all, is still held here with the connection
    // open.
    if (ok && r.after_body && !held) {
      r.after_body->mark_reached();
      r.after_body->wait();
    }
  }
  if (ssl) {
    // Sends the TLS close notice, so the client can tell a finished stream from a cut one; one
    // call does not wait for the client's own notice.
    SSL_shutdown(ssl);
    // `SSL_set_fd` leaves the descriptor with the caller, so it is closed separately below.
    SSL_free(ssl);
  }
  ::close(fd);
}

}  // namespace vocarin::testing
