/*
 * Runs GET requests through libcurl's multi interface, one transfer per hop. perform checks the
 * address, runs the transfer and follows redirects itself, so each target passes the same scheme
 * check. During a transfer on_header gathers lines and decides at the blank line whether the head
 * is interim, a redirect or final, and on_write hands over body chunks after a final head. Both
 * share a Transfer with run, which turns its flags and curl's result into an Outcome or an error
 * text. fetch_capped needs only the Client interface and collects a body under a size cap.
 */
#include "platform/http/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <format>
#include <mutex>

namespace platform::http {

namespace {

void global_init() {
  static std::once_flag once;
  // Clients may be built from several threads, so the process-wide setup goes through call_once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the casts for bytes above
    // 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Owns the curl handle; a copy would free it twice. The handle is null when allocation fails, so
// callers test h before using it.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  std::expected<std::string, std::string> get(CURLUPart part) const {
    char* out = nullptr;
    const CURLUcode rc = curl_url_get(h, part, &out, 0);
    if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
    // The text is copied because libcurl allocated it and it must be released with curl_free.
    std::string value(out);
    curl_free(out);
    return value;
  }
};

// The address checked against the allowed schemes; `base` resolves a
// relative redirect target.
std::expected<std::string, std::string> checked_url(const std::vector<std::string>& allowed, std::string_view url,
                                                    const std::string* base) {
  UrlHandle u;
  if (!u.h) return std::unexpected(sending_error_text(url, "out of memory"));
  if (base) {
    // Setting a second URL on the same handle resolves it against the first: with a base path of
    // /a/b, the target "c" becomes /a/c. The flag lets unknown schemes parse, so that the list
    // check below refuses them with its own text.
    if (const CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, base->c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK)
      return std::unexpected(sending_error_text(*base, std::string("URL rejected: ") + curl_url_strerror(rc)));
  }
  // curl needs a terminated string, which a string_view does not promise.
  const std::string text(url);
  if (const CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected(sending_error_text(url, std::string("URL rejected: ") + curl_url_strerror(rc)));
  auto scheme = u.get(CURLUPART_SCHEME);
  auto full = u.get(CURLUPART_URL);
  if (!scheme || !full) return std::unexpected(sending_error_text(url, "URL rejected: no scheme"));
  std::string lower = *scheme;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::ranges::find(allowed, lower) == allowed.end())
    return std::unexpected(sending_error_text(*full, std::format("URL scheme \"{}\" is not allowed", lower)));
  // The result is absolute even for a relative target, so it can serve as the base of the next
  // hop.
  return *full;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class CurlClient;

// One transfer's view, shared with curl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  // Borrowed from the caller of perform, which blocks until the transfer has ended.
  const Callbacks* callbacks = nullptr;
  bool follow = false;
  std::string url;
  std::vector<std::string> lines;
  bool head_done = false;
  // Both this flag and redirect go with a callback returning 0, which curl reports as a write
  // error. run reads the flags first to tell a deliberate end from a real failure.
  bool stopped = false;
  bool redirect = false;
  std::string location;
  ResponseHead head;
};

// curl passes one complete header line per call, and returning anything but n aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // A status line opens a new head, so lines left from an earlier one are dropped.
  if (line.starts_with("HTTP/")) {
    t.lines.clear();
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!line.empty()) {
    t.lines.emplace_back(line);
    return n;
  }
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  // The blank line ended an interim head such as 100; the real one is still to come.
  if (status >= 100 && status < 200) {
    t.lines.clear();
    return n;
  }
  ResponseHead head;
  head.status = status;
  head.header_lines = std::move(t.lines);
  head.url = t.url;
  t.lines.clear();
  // A redirect status without a Location header falls through and is delivered as the final
  // response.
  if (t.follow && is_followed_redirect(status)) {
    if (auto location = head.header("Location")) {
      t.redirect = true;
      t.location = *location;
      // Aborting here spares the download of the redirect's own body.
      return 0;
    }
  }
  t.head = std::move(head);
  t.head_done = true;
  if (t.callbacks->on_head && t.callbacks->on_head(t.head) == Flow::stop) {
    t.stopped = true;
    return 0;
  }
  return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Bytes without a final head are dropped but reported as consumed, since a smaller count would
  // fail the transfer.
  if (!t.head_done) return n;
  if (t.callbacks->on_body && t.callbacks->on_body(std::string_view(data, n)) == Flow::stop) {
    t.stopped = true;
    return 0;
  }
  return n;
}

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    // On failure curl returns null and leaves the old list valid, so the pointer is replaced only
    // on success and can still be freed.
    if (auto grown = curl_slist_append(list, line.c_str())) list = grown;
  }
};

class CurlClient final : public Client {
 public:
  // Takes over the multi handle. The schemes are joined into the form curl expects, for example
  // "https,http".
  CurlClient(ClientOptions options, CURLM* multi) : options_(std::move(options)), multi_(multi) {
    for (std::size_t i = 0; i < options_.allowed_schemes.size(); ++i) {
      if (i) protocols_ += ",";
      protocols_ += options_.allowed_schemes[i];
    }
  }
  ~CurlClient() override { curl_multi_cleanup(multi_); }

  // curl_multi_wakeup may be called from another thread; it ends the wait in curl_multi_poll
  // early.
  void wake() override { curl_multi_wakeup(multi_); }

  std::expected<Outcome, std::string> perform(const Request& request, const Callbacks& callbacks) override {
    auto url = checked_url(options_.allowed_schemes, request.url, nullptr);
    if (!url) return std::unexpected(url.error());
    for (int hop = 0;; ++hop) {
      // Each hop starts with a fresh Transfer, so no header or flag of a redirect reaches the
      // final response.
      Transfer t;
      t.callbacks = &callbacks;
      t.follow = options_.max_redirects > 0;
      t.url = *url;
      auto done = run(request, t);
      if (!done) return std::unexpected(done.error());
      if (!t.redirect) return *done;
      // With a limit of 2, the redirects at hops 0 and 1 are followed and one at hop 2 is an
      // error.
      if (hop >= options_.max_redirects)
        return std::unexpected(sending_error_text(*url, std::format("more than {} redirects", options_.max_redirects)));
      auto next = checked_url(options_.allowed_schemes, t.location, &*url);
      if (!next) return std::unexpected(next.error());
      url = std::move(next);
    }
  }

 private:
  std::expected<Outcome, std::string> run(const Request& request, Transfer& t) {
    CURL* easy = curl_easy_init();
    if (!easy) return std::unexpected(sending_error_text(t.url, "could not create a transfer"));
    t.easy = easy;
    // curl writes its detailed message here during the transfer, so the buffer must outlive the
    // easy handle. It stays empty when curl has no detail to give.
    char error[CURL_ERROR_SIZE] = {};
    // curl uses this list without copying it; it is freed on return, after the easy handle is
    // gone.
    Slist headers;
    for (const auto& h : options_.headers) headers.add(h);
    for (const auto& h : request.headers) headers.add(h);

    curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals, which do not mix with threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols_.c_str());
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols_.c_str());
    // perform follows redirects itself so that it can check and count each one.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Otherwise on_header would take a proxy's answer to CONNECT for the response head.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.ca_pem) {
      curl_blob blob{options_.ca_pem->data(), options_.ca_pem->size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
      // Clears the default certificate folder, so that only the given CA counts.
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    if (options_.no_proxy) curl_easy_setopt(easy, CURLOPT_PROXY, "");
    if (options_.connect_timeout)
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout->count()));
    if (options_.total_timeout)
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout->count()));
    if (options_.low_speed) {
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options_.low_speed->bytes_per_second));
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.low_speed->duration.count()));
    }
    if (!options_.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
    if (headers.list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

    CURLcode result = CURLE_OK;
    bool finished = false;
    curl_multi_add_handle(multi_, easy);
    while (true) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          result = msg->data.result;
          finished = true;
        }
      }
      // A failure of the multi handle itself yields no message for the transfer, so the loop is
      // ended by hand with an error result and text.
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        std::snprintf(error, sizeof error, "%s", curl_multi_strerror(mc));
        finished = true;
      }
      if (finished || t.stopped) break;
      int ready = 0;
      // Waits until there is network activity, a wake or 100 ms have passed, so the tick may also
      // come sooner than the full slice.
      curl_multi_poll(multi_, nullptr, 0, 100, &ready);
      if (callbacks_tick(t) == Flow::stop) {
        t.stopped = true;
        break;
      }
    }
    curl_off_t elapsed_us = 0;
    // The time must be read before the handle is cleaned up.
    curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &elapsed_us);
    // The easy handle leaves the multi handle before it is destroyed. The multi handle lives on
    // and can reuse connections for later hops and requests.
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);

    if (t.stopped) return Outcome{true, t.head_done ? std::optional(t.head) : std::nullopt};
    if (t.redirect) return Outcome{};
    const std::string reason = error[0] ? std::string(error) : std::string(curl_easy_strerror(result));
    // Tested before the other errors so that a timeout has the same wording before and after the
    // head. The low speed limit ends here too. 1500000 microseconds are shown as 1500 ms.
    if (result == CURLE_OPERATION_TIMEDOUT)
      return std::unexpected(std::format("operation timed out after {} ms: {}", elapsed_us / 1000, t.url));
    if (result != CURLE_OK) {
      if (t.head_done) return std::unexpected("error reading the response body: " + reason);
      return std::unexpected(sending_error_text(t.url, reason));
    }
    // Thus an Outcome that perform returns without a stop carries a head.
    if (!t.head_done) return std::unexpected(sending_error_text(t.url, "no response head"));
    return Outcome{false, std::move(t.head)};
  }

  static Flow callbacks_tick(const Transfer& t) {
    return t.callbacks->on_tick ? t.callbacks->on_tick() : Flow::proceed;
  }

  ClientOptions options_;
  CURLM* multi_;
  std::string protocols_;
};

class SystemFactory final : public ClientFactory {
 public:
  std::expected<std::unique_ptr<Client>, std::string> build(const ClientOptions& options) override {
    global_init();
    if (options.allowed_schemes.empty()) return std::unexpected(std::string("no URL scheme is allowed"));
    for (const auto& s : options.allowed_schemes) {
      // The comparison is exact, so "HTTPS" in the options is refused; only the scheme of an
      // address is lowered first.
      if (s != "https" && s != "http") return std::unexpected(std::format("unsupported URL scheme \"{}\"", s));
    }
    CURLM* multi = curl_multi_init();
    if (!multi) return std::unexpected(std::string("could not create an HTTP client"));
    return std::make_unique<CurlClient>(options, multi);
  }
};

}  // namespace

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const auto& line : header_lines) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (iequals(std::string_view(line).substr(0, colon), name))
      return std::string(trim_blank(std::string_view(line).substr(colon + 1)));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
  auto value = header("Content-Length");
  // Without the empty check the loop would not run and the length would come out as 0.
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. For 18446744073709551616 the last step has n =
    // 1844674407370955161 and digit 6; the bound is 1844674407370955160, so the value is refused.
    // With a final 5 the bound equals n and it is accepted.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

ClientFactory& system_client_factory() {
  static SystemFactory factory;
  return factory;
}

std::string status_error_text(long status, std::string_view url) {
  return std::format("server answered with status code {} for url ({})", status, url);
}

std::string sending_error_text(std::string_view url, std::string_view reason) {
  return std::format("error sending request for url ({}): {}", url, reason);
}

// The callbacks capture locals by reference, which works because perform returns only when the
// request is over.
std::expected<Document, std::string> fetch_capped(Client& client, const Request& request, std::uint64_t cap,
                                                  std::string_view too_large, const HeadCheck& check_head) {
  Document doc;
  std::optional<std::string> refusal;
  Callbacks cb;
  cb.on_head = [&](const ResponseHead& head) {
    doc.head = head;
    if (check_head) {
      if (auto refused = check_head(head)) {
        refusal = std::move(refused);
        return Flow::stop;
      }
    }
    // A length equal to the cap passes.
    if (auto length = head.content_length(); length && *length > cap) {
      refusal = std::string(too_large);
      return Flow::stop;
    }
    return Flow::proceed;
  };
  cb.on_body = [&](std::string_view chunk) {
    // Needed even after the head check, since a response may announce no length. With a cap of 10
    // and 8 bytes held, a chunk of 3 is refused whole.
    if (doc.body.size() + chunk.size() > cap) {
      refusal = std::string(too_large);
      return Flow::stop;
    }
    doc.body.append(chunk);
    return Flow::proceed;
  };
  auto outcome = client.perform(request, cb);
  if (!outcome) return std::unexpected(outcome.error());
  // A refusal also stops the request, so it is looked at before the general stop text.
  if (refusal) return std::unexpected(*refusal);
  if (outcome->stopped) return std::unexpected(std::string("the request was stopped"));
  return doc;
}

}  // namespace platform::http
