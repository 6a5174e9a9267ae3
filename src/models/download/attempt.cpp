/*
 * Runs one HTTP GET for a model file and turns its callbacks into a partial file on disk plus an
 * outcome or an error text. `download_attempt` takes the start offset from the partial file's
 * length and gives the client three callbacks sharing one `Transfer`: the head is checked and
 * opens the file, body chunks are bounded and written, and ticks watch for cancellation and
 * silence. A callback that stops the transfer leaves its reason in `Transfer`, which is read
 * before the client's own outcome. After a whole body the file is synced, closed and measured,
 * then hashed.
 */
#include "models/download/attempt.hpp"

#include <algorithm>
#include <format>
#include <memory>
#include <utility>

#include "models/download/verify.hpp"
#include "platform/log/log.hpp"
#include "text/unicode/unicode.hpp"

namespace vocarin::models {

namespace {

namespace http = platform::http;
using platform::clock::Instant;

struct Phrase {
  long status;
  std::string_view text;
};

constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// a + b in decimal, also where the sum passes 64 bits.
std::string sum_text(std::uint64_t a, std::uint64_t b) {
  // Offset plus advertised length can pass 64 bits: 10 + (2^64 - 1) would wrap to 9 in the
  // message.
  unsigned __int128 sum = static_cast<unsigned __int128>(a) + b;
  std::string digits;
  // Digits come out lowest first, hence the reversal below; testing at the end lets a sum of zero
  // print "0".
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(sum % 10)));
    sum /= 10;
  } while (sum != 0);
  std::ranges::reverse(digits);
  return digits;
}

// Drops the fraction, so a limit of 1500 ms reads as 1 in a message. A negative duration would
// wrap to a huge number.
std::uint64_t whole_seconds(platform::clock::Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Everything one attempt keeps while its request runs.
struct Transfer {
  Transfer(const AttemptServices& s, const AttemptTarget& t, const CancelToken& c, ProgressContext p)
      : services(s), target(t), token(c), progress(std::move(p)) {}

  // Held by reference: services, target and token must outlive the transfer.
  const AttemptServices& services;
  const AttemptTarget& target;
  const CancelToken& token;
  ProgressContext progress;

  // The offset asked for until the head is judged, then the one the body really continues from.
  std::uint64_t start = 0;
  // Counted from the beginning of the file, so a resume starts at its offset and not at 0.
  std::uint64_t downloaded = 0;
  Instant head_deadline;
  // Selects the limit a tick applies: the head deadline before, the stall deadline after.
  bool body_started = false;
  Instant last_report;
  Instant stall_deadline;
  Instant next_tick;
  RateWindow window;
  std::unique_ptr<platform::files::OutputFile> file;
  // Set through `fail` when a callback stops the transfer; stays empty on a cancel, which has its
  // own flag.
  std::optional<std::string> failure;
  bool cancelled = false;

  Instant now() const { return services.clock.now(); }

  void report(std::optional<double> rate) { progress_percent(progress, downloaded, rate); }
  void report_with_rate(Instant at) {
    report(download_rate(window, downloaded, at));
    last_report = at;
  }

  void close_file() {
    if (file) {
      (void)file->close();
      file.reset();
    }
  }
  // Closes first, so the file is not deleted while this transfer still has it open. From the head
  // callback no file is open yet and just the removal happens.
  void remove_partial() {
    close_file();
    (void)services.files.remove_file(target.partial);
  }

  http::Flow fail(std::string text) {
    failure = std::move(text);
    return http::Flow::stop;
  }

  http::Flow on_head(const http::ResponseHead& head) {
    const HeadVerdict verdict = check_response_head(head, start, target.expected_size);
    // Comes before the error check because a verdict can ask for removal with an error, or without
    // one when a resume is answered with 200.
    if (verdict.remove_partial) remove_partial();
    if (verdict.error) return fail(*verdict.error);
    // The verdict's offset replaces the requested one: a resume from 700 answered with 200 gives
    // 0, so the file is opened as a new one and counting begins at 0.
    start = verdict.start;
    auto opened = services.files.open_output(target.partial, start > 0);
    if (!opened) return fail(opened.error().message);
    file = std::move(*opened);
    downloaded = start;
    report(std::nullopt);
    // Read after the file is open and the first report is out, so the time those take does not
    // count against the stall limit.
    const Instant at = now();
    body_started = true;
    last_report = at;
    stall_deadline = at + services.limits.stall;
    next_tick = at + services.limits.ticker;
    window = RateWindow{{}, start};
    return http::Flow::proceed;
  }

  http::Flow on_body(std::string_view chunk) {
    const Instant at = now();
    stall_deadline = at + services.limits.stall;
    // Compares with the room left instead of adding, which cannot overflow. It needs `downloaded`
    // <= `expected_size`, which holds because an attempt starts at or below that size and each
    // chunk is bounded here. With 900 of 1000 bytes, a chunk of 100 passes and one of 101 is
    // refused.
    if (chunk.size() > target.expected_size - downloaded) {
      remove_partial();
      return fail(std::format("server sent more than the expected {} bytes", target.expected_size));
    }
    // A failed write keeps the partial file, unlike the oversized body above; `download_attempt`
    // closes it.
    if (auto written = file->write(chunk); !written) return fail(written.error().message);
    downloaded += chunk.size();
    if (at.saturating_since(last_report) >= services.limits.report_gap) report_with_rate(at);
    return http::Flow::proceed;
  }

  http::Flow on_tick() {
    // Checked before the deadlines, so a cancel that coincides with an expired limit ends as
    // cancelled and not as a failure.
    if (token.is_cancelled()) {
      cancelled = true;
      return http::Flow::stop;
    }
    const Instant at = now();
    if (!body_started) {
      if (at >= head_deadline)
        return fail(std::format("no response within {}s from {}", whole_seconds(services.limits.head), target.url));
      return http::Flow::proceed;
    }
    if (at >= stall_deadline)
      return fail(std::format("transfer stalled: no data for {}s", whole_seconds(services.limits.stall)));
    // Reports when arriving data has not done so for a whole ticker period. During a silence
    // `downloaded` stays the same while time passes, so the displayed rate falls instead of
    // freezing.
    if (at >= next_tick) {
      next_tick = at + services.limits.ticker;
      if (at.saturating_since(last_report) >= services.limits.ticker) report_with_rate(at);
    }
    return http::Flow::proceed;
  }

  // The body has ended: the file closed and flushed, the final report, and
  // the length on disk checked.
  std::expected<void, std::string> finish_body() {
    // Both calls run before either result is judged, so the file is closed and released even when
    // the sync failed. The sync error is the one returned if both fail.
    auto synced = file->sync();
    auto closed = file->close();
    file.reset();
    if (!synced) return std::unexpected(synced.error().message);
    if (!closed) return std::unexpected(closed.error().message);
    report_with_rate(now());
    // Measures what is on disk instead of relying on `downloaded`. This also catches a short body
    // that stated no length, such as a chunked one that ended early.
    auto meta = services.files.metadata(target.partial, false);
    if (!meta) return std::unexpected(meta.error().message);
    if (meta->length != target.expected_size) {
      (void)services.files.remove_file(target.partial);
      return std::unexpected(
          std::format("download incomplete: expected {} bytes, got {}", target.expected_size, meta->length));
    }
    return {};
  }
};

// Shared by a finished transfer and by a partial file found at full size; a failed check becomes
// the attempt's error text.
std::expected<AttemptEnd, std::string> verify(const AttemptServices& services, const AttemptTarget& target,
                                              const ReportFunction& report) {
  auto verified = sha256_file(services.files, target.partial, target.expected_sha256, target.model_id, report);
  if (!verified) return std::unexpected(verified.error());
  return AttemptEnd::completed;
}

}  // namespace

// Linear scan of the table; the returned view points at a literal, so it stays valid for the whole
// run.
std::string_view reason_phrase(long status) {
  for (const auto& phrase : kPhrases) {
    if (phrase.status == status) return phrase.text;
  }
  return "<unknown status code>";
}

std::optional<std::uint64_t> parse_content_range(std::string_view value) {
  // `text` below is a view into this string, so the trimmed copy needs a name that lives as long
  // as the parse.
  const std::string trimmed = settings::trim_white_space(value);
  std::string_view text = trimmed;
  // The unit is matched in lower case only. No space is required after it, but "bytes=500-999"
  // still gives none because '=' is not a digit.
  if (!text.starts_with("bytes")) return std::nullopt;
  text.remove_prefix(5);
  // White space before the number holds no '-', so trimming the piece
  // before the first '-' at both ends also trims the rest's start.
  const std::string number = settings::trim_white_space(text.substr(0, text.find('-')));
  std::string_view digits = number;
  // One leading '+' is accepted, so "+500" gives 500 while a lone "+" leaves nothing and gives
  // none.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `n` never wraps. After 1844674407370955161 a final 5 still fits
    // (the 64-bit maximum), while a 6 lowers the bound to 1844674407370955160 and gives none.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<std::uint64_t> content_range_start(const http::ResponseHead& head) {
  auto value = head.header("Content-Range");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  return parse_content_range(*value);
}

// Applies its checks in order and returns at the first error, touching no file itself: the caller
// carries out `remove_partial`. A verdict without an error means the body may be written from
// `verdict.start`.
HeadVerdict check_response_head(const http::ResponseHead& head, std::uint64_t start, std::uint64_t expected) {
  HeadVerdict verdict;
  verdict.start = start;
  const bool resume = start > 0;
  // Asking again from the same offset would get the same answer, so the partial file goes and the
  // next attempt requests the whole file.
  if (resume && head.status == 416) {
    verdict.remove_partial = true;
    verdict.error = "server object ends before the expected size (HTTP 416)";
    return verdict;
  }
  // The server ignored the range and sends the whole file. That is no error: the old bytes go and
  // the body is taken from 0.
  if (resume && head.status == 200) {
    verdict.remove_partial = true;
    verdict.start = 0;
  }
  // The partial file stays here, so after a 503, for example, the next attempt can still resume.
  if (head.status < 200 || head.status > 299) {
    verdict.error = std::format("server returned HTTP {} {}", head.status, reason_phrase(head.status));
    return verdict;
  }
  // Not the same as `resume`: a 200 above has already set the offset back to 0.
  const bool still_resume = verdict.start > 0;
  if (head.status == 206 && still_resume) {
    const auto found = content_range_start(head);
    // An empty optional differs from every number, so a missing or unreadable Content-Range is
    // refused like a wrong one.
    if (found != verdict.start) {
      verdict.remove_partial = true;
      verdict.error = std::format("server returned Content-Range starting at {}, expected {}",
                                  found ? std::format("Some({})", *found) : std::string("None"), verdict.start);
      return verdict;
    }
  }
  // A chunked body states no length, whatever a Content-Length line says.
  if (!head.header("Transfer-Encoding")) {
    // Requires offset + length == expected, written as a subtraction; the first test keeps it from
    // going below zero. For 1000 expected bytes and offset 400, a length of 600 passes, while 500
    // fails and is reported as 900 bytes.
    if (auto length = head.content_length();
        length && (*length > expected || verdict.start != expected - *length)) {
      // A resume whose length does not add up would fail the same way on
      // every later attempt while the partial file stays: it goes, and the
      // next attempt starts afresh.
      if (still_resume) verdict.remove_partial = true;
      verdict.error = std::format("server advertises {} bytes, expected {}", sum_text(verdict.start, *length), expected);
      return verdict;
    }
  }
  return verdict;
}

std::expected<AttemptEnd, std::string> download_attempt(const AttemptServices& services, const AttemptTarget& target,
                                                        const CancelToken& token, const ReportFunction& report) {
  auto& files = services.files;
  // A link or anything else than a regular file counts as nothing; the
  // open for writing then refuses it.
  std::uint64_t start = platform::files::regular_file_length(files, target.partial);
  // A file longer than the promised size cannot be the beginning of the wanted one, so it is
  // dropped.
  if (start > target.expected_size) {
    (void)files.remove_file(target.partial);
    start = 0;
    platform::log::info(kDownloadLogTarget, "Starting fresh download of {} from {}", target.model_id, target.url);
  } else if (start == target.expected_size && start != 0) {
    platform::log::info(kDownloadLogTarget, "Partial download of {} is already full-size; verifying", target.model_id);
    return verify(services, target, report);
  } else if (start > 0) {
    platform::log::info(kDownloadLogTarget, "Resuming download of {} from byte {}", target.model_id, start);
  } else {
    platform::log::info(kDownloadLogTarget, "Starting fresh download of {} from {}", target.model_id, target.url);
  }

  http::ClientOptions options;
  options.max_redirects = 10;
  // The client enforces these two limits; the head and stall limits are enforced by `on_tick` on
  // the injected clock.
  options.connect_timeout = services.limits.connect;
  options.total_timeout = services.limits.total;
  auto built = services.factory.build(options);
  if (!built) return std::unexpected(built.error());
  // Shared with the token's wake callback, which may still run on the
  // cancelling thread while the attempt ends.
  std::shared_ptr<http::Client> client = std::move(*built);

  http::Request request{target.url, {}};
  // Positions count from 0, so a file holding 500 bytes (0 to 499) asks for "bytes=500-", up to
  // the end.
  if (start > 0) request.headers.push_back(std::format("Range: bytes={}-", start));

  // The callbacks capture this local by reference, so none may run after this function returns.
  Transfer t{services, target, token, ProgressContext{report, target.model_id, target.expected_size}};
  t.start = start;
  t.head_deadline = services.clock.now() + services.limits.head;
  http::Callbacks callbacks;
  callbacks.on_head = [&t](const http::ResponseHead& head) { return t.on_head(head); };
  callbacks.on_body = [&t](std::string_view chunk) { return t.on_body(chunk); };
  callbacks.on_tick = [&t] { return t.on_tick(); };

  // Copies of a token share its flag and its wake list.
  CancelToken waker = token;
  // The weak pointer keeps a late cancel harmless: once the client is gone, the lock gives null
  // and nothing is woken. The cancel itself is noticed in `on_tick`, which reads the token.
  const std::size_t wake = waker.add_wake([weak = std::weak_ptr<http::Client>(client)] {
    if (auto c = weak.lock()) c->wake();
  });
  auto outcome = client->perform(request, callbacks);
  waker.remove_wake(wake);
  client.reset();

  // What a callback decided outranks whatever `perform` returned after being stopped, so both
  // flags are read before `outcome`.
  if (t.cancelled) {
    t.close_file();
    return AttemptEnd::cancelled;
  }
  if (t.failure) {
    t.close_file();
    return std::unexpected(*t.failure);
  }
  // The connection failed by itself: the bytes written so far stay for the next attempt.
  if (!outcome) {
    t.close_file();
    return std::unexpected(outcome.error());
  }
  // Guards `finish_body`, which uses the file without a check; it is null when no head was
  // accepted.
  if (!t.file) return std::unexpected(std::string("the transfer ended without its body"));
  if (auto finished = t.finish_body(); !finished) return std::unexpected(finished.error());
  return verify(services, target, report);
}

}  // namespace vocarin::models
