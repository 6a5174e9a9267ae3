// One download attempt against the loopback server: resume decisions,
// answer checks, the body loop's limits and reports, and the https rule.
// Every row checks the request log and what is left in the partial file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <format>
#include <fstream>
#include <future>
#include <system_error>

#include "download_kit.hpp"
#include "kit/https_server/file_routes.hpp"
#include "kit/https_server/https_server.hpp"
#include "models/download/attempt.hpp"
#include "models/download/verify.hpp"
#include "platform/files/fake_files.hpp"
#include "platform/http/fake_http.hpp"

namespace vocarin::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::clock::Instant;
using vocarin::testing::FileServing;
using vocarin::testing::Gate;
using vocarin::testing::Handler;
using vocarin::testing::HttpsServer;
using vocarin::testing::Route;

// Drives download_attempt against a local HTTPS server and compares its result text, the Range
// headers the server logged and the bytes left on disk. The fixture owns servers, client factory,
// clock, files, limits and token, and run hands them to one attempt while its callback collects
// reports under a mutex. Tests that need a transfer caught midway start it on a second thread,
// wait in real time until the server or the partial file reaches a known point, and only then
// advance the test clock or cancel. That order matters, because stalls are measured on the test
// clock and acting earlier would hit another stage of the attempt.
constexpr std::size_t kSize = 1'048'576;
// Resume offset used by most rows. It leaves 648576 bytes to fetch, so a full-size Content-Length
// on a resume adds up to 400000 + 1048576 = 1448576.
constexpr std::size_t kHalf = 400'000;

// One callback, flattened to the values the tests compare. The time is read from the test clock
// inside the callback, so spacing between reports can be checked exactly.
struct Report {
  DownloadPhase::Kind kind;
  std::uint64_t downloaded = 0;
  std::optional<double> rate;
  Instant at;
};

class AttemptTest : public ::testing::Test {
 protected:
  // The digest is taken from the same body the server sends, so verification passes only when the
  // partial file ends up byte for byte equal to it.
  void SetUp() override {
    auto made = platform::files::create_private_folder();
    ASSERT_TRUE(made);
    dir = *made;
    partial = dir / "m.gguf.partial";
    body = std::make_shared<const std::string>(vocarin::testing::seeded_body(kSize, 33));
    digest = vocarin::testing::sha256_hex(*body);
  }
  void TearDown() override {
    server.stop();
    plain.stop();
    fs::remove_all(dir);
  }

  FileServing file() const { return vocarin::testing::whole_file(body); }

  // The temporary stream closes at the end of the statement, so the bytes are on disk before an
  // attempt looks at the file's size.
  void put_partial(std::string_view bytes) { std::ofstream(partial, std::ios::binary | std::ios::trunc) << bytes; }
  std::optional<std::string> partial_bytes() const { return download_kit::file_bytes(partial); }
  bool wait_partial_size(std::size_t n) const { return download_kit::wait_file_size(partial, n); }
  // Polls for about 5 s of real time. It counts reports of every kind, so it stands for progress
  // alone only while no phase change is due.
  bool wait_reports(std::size_t n) const {
    for (int i = 0; i < 1000; ++i) {
      if (report_count() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Builds the services and target anew for each call, so limits changed by a test beforehand take
  // effect. The report is stored before the optional cancel, which therefore lands exactly at the
  // start of verification.
  std::expected<AttemptEnd, std::string> run(const std::string& url) {
    AttemptServices services{factory, clock, files, limits};
    AttemptTarget target{url, partial, kSize, digest, "m"};
    return download_attempt(services, target, token, [this](const DownloadPhase& phase) {
      std::lock_guard lock(mutex);
      reports.push_back({phase.kind, phase.progress.downloaded, phase.progress.bytes_per_sec, clock.now()});
      if (phase.kind == DownloadPhase::Kind::Verifying && cancel_on_verifying) token.cancel();
    });
  }
  // The URL is copied into the task because callers pass temporaries. A future from std::async
  // blocks in its destructor, so a test that leaves early through an ASSERT still waits for its
  // attempt to end.
  std::future<std::expected<AttemptEnd, std::string>> run_async(const std::string& url) {
    return std::async(std::launch::async, [this, url] { return run(url); });
  }

  // One entry per logged request, in order; an empty optional means the request carried no Range
  // header.
  std::vector<std::optional<std::string>> ranges() const {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : server.requests()) out.push_back(r.header("Range"));
    return out;
  }
  // Returns a copy made under the lock, so a test may call it while an attempt is still reporting
  // from another thread.
  std::vector<Report> progress() const {
    std::lock_guard lock(mutex);
    std::vector<Report> out;
    for (const auto& r : reports)
      if (r.kind == DownloadPhase::Kind::Progress) out.push_back(r);
    return out;
  }
  std::vector<DownloadPhase::Kind> phases() const {
    std::lock_guard lock(mutex);
    std::vector<DownloadPhase::Kind> out;
    for (const auto& r : reports)
      if (r.kind != DownloadPhase::Kind::Progress) out.push_back(r.kind);
    return out;
  }
  std::size_t report_count() const {
    std::lock_guard lock(mutex);
    return reports.size();
  }

  // Declared before the factory, whose initializer reads this server's CA certificate; members are
  // initialized in declaration order.
  HttpsServer server;
  HttpsServer plain{HttpsServer::Mode::plain};
  platform::http::FakeClientFactory factory{server.ca_pem()};
  // Moves only when a test advances it, so a 60 s limit can pass without waiting and cannot expire
  // by itself.
  platform::clock::TestClock clock;
  platform::files::FakeFiles files;
  DownloadLimits limits;
  CancelToken token;
  bool cancel_on_verifying = false;
  fs::path dir, partial;
  std::shared_ptr<const std::string> body;
  std::string digest;
  // Guards reports, which the attempt's thread appends to while the test thread reads. Mutable so
  // that the const readers can lock it.
  mutable std::mutex mutex;
  std::vector<Report> reports;
};

// Folds the error and both normal ends into one string, so a single comparison covers the whole
// outcome and a mismatch prints the actual text.
std::string text_of(const std::expected<AttemptEnd, std::string>& r) {
  if (!r) return r.error();
  return *r == AttemptEnd::completed ? "completed" : "cancelled";
}

// Each row seeds the partial file, runs one attempt per expected result, then compares the
// requests sent and the file left behind.
TEST_F(AttemptTest, ResumeAndAnswerChecks) {
  // State of the partial file after the last attempt: gone, equal to the bytes the row started
  // with, or equal to the whole body.
  enum class After { absent, kept, complete };
  const std::string range_half = "bytes=" + std::to_string(kHalf) + "-";
  // Has the length of a real start but the wrong content. If a 200 answer were appended to it or
  // only partly replaced it, the digest would not match.
  const std::string garbage(kHalf, 'g');
  const std::string prefix = body->substr(0, kHalf);
  FileServing from_zero = file();
  from_zero.content_range = "bytes 0-1048575/1048576";
  FileServing no_range = file();
  no_range.content_range = "";
  FileServing non_ascii = file();
  // The numbers are right for this resume, yet the two extra bytes outside ASCII make the whole
  // header count as absent, hence None in the expected text.
  non_ascii.content_range = "bytes 400000-1048575/1048576\xc3\xa9";
  FileServing ignored = file();
  ignored.honour_range = false;
  FileServing longer = file();
  // A chunked answer announces no length, so the head check has nothing to object to and the
  // surplus byte has to be caught in the body loop.
  longer.chunked = true;
  longer.chunked_tail = "x";
  FileServing short_length = file();
  short_length.content_length = std::to_string(kSize - 1);
  FileServing full_length = file();
  // On a resume the advertised length is added to the start offset, so a server repeating the full
  // size is reported as 1448576 bytes and the partial is dropped.
  full_length.content_length = std::to_string(kSize);
  const auto any = vocarin::testing::file_handler(file());

  // An empty ranges list means the row must cause no request at all. An absent partial means no
  // file; an empty string means a file of zero bytes, which is fetched without Range.
  const struct Row {
    const char* what;
    std::optional<std::string> partial;
    Handler handler;
    std::vector<std::string> results;  // one per attempt
    After after;
    std::vector<std::optional<std::string>> ranges;
  } rows[] = {
      {"a full-size partial is verified with no request", *body, vocarin::testing::always(Route::status(404, "x")),
       {"completed"}, After::complete, {}},
      {"one byte longer is removed and fetched without Range", *body + "x", any, {"completed"}, After::complete,
       {std::nullopt}},
      {"200 on a resume overwrites", garbage, vocarin::testing::file_handler(ignored), {"completed"},
       After::complete, {range_half}},
      {"206 from the start offset continues", prefix, any, {"completed"}, After::complete, {range_half}},
      {"206 from another offset removes", prefix, vocarin::testing::file_handler(from_zero),
       {"server returned Content-Range starting at Some(0), expected 400000"}, After::absent, {range_half}},
      {"206 without Content-Range removes", prefix, vocarin::testing::file_handler(no_range),
       {"server returned Content-Range starting at None, expected 400000"}, After::absent, {range_half}},
      {"a Content-Range with a non-ASCII byte removes", prefix, vocarin::testing::file_handler(non_ascii),
       {"server returned Content-Range starting at None, expected 400000"}, After::absent, {range_half}},
      {"416 on a resume removes", prefix, vocarin::testing::always(Route::status(416, "Range Not Satisfiable")),
       {"server object ends before the expected size (HTTP 416)"}, After::absent, {range_half}},
      {"404 keeps", prefix, vocarin::testing::always(Route::status(404, "Not Found")),
       {"server returned HTTP 404 Not Found"}, After::kept, {range_half}},
      {"599 keeps", prefix, vocarin::testing::always(Route::status(599, "Odd")),
       {"server returned HTTP 599 <unknown status code>"}, After::kept, {range_half}},
      {"an over-long body removes", std::nullopt, vocarin::testing::file_handler(longer),
       {"server sent more than the expected 1048576 bytes"}, After::absent, {std::nullopt}},
      {"a fresh request with a wrong length keeps", std::string(), vocarin::testing::file_handler(short_length),
       {"server advertises 1048575 bytes, expected 1048576"}, After::kept, {std::nullopt}},
      {"a resume with the full-size length removes, and the next attempt succeeds", prefix,
       vocarin::testing::in_turn({vocarin::testing::file_handler(full_length), any}),
       {"server advertises 1448576 bytes, expected 1048576", "completed"}, After::complete,
       {range_half, std::nullopt}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A path of its own per row keeps one row's handler, and the turns counted by in_turn, away
    // from the others.
    const std::string path = "/file" + std::to_string(n++);
    server.handle(path, row.handler);
    // The request log grows over the whole test, so the row's own requests are those from this
    // index on.
    const std::size_t before = server.request_count();
    // Clears what the previous row left, since a complete file would otherwise be verified without
    // a request.
    fs::remove(partial);
    if (row.partial) put_partial(*row.partial);
    {
      std::lock_guard lock(mutex);
      reports.clear();
    }
    // Attempts run one after another on the same partial file, so the second one in the last row
    // sees that the first removed it and asks for the whole file.
    for (const auto& expected : row.results) EXPECT_EQ(text_of(run(server.url(path))), expected);
    std::vector<std::optional<std::string>> seen;
    auto all = server.requests();
    for (std::size_t i = before; i < all.size(); ++i) seen.push_back(all[i].header("Range"));
    EXPECT_EQ(seen, row.ranges);
    switch (row.after) {
      case After::absent: EXPECT_FALSE(fs::exists(partial)); break;
      case After::kept: EXPECT_EQ(partial_bytes(), row.partial); break;
      case After::complete: EXPECT_EQ(partial_bytes(), *body); break;
    }
    // Holds for the over-long body too: the byte beyond the expected size is never reported as
    // progress.
    for (const auto& r : progress()) EXPECT_LE(r.downloaded, kSize);
  }
}

// A stall is an error that keeps its bytes: the first attempt stops at 300000 and the second asks
// for the rest from there.
TEST_F(AttemptTest, StallKeepsThePartialAndTheNextAttemptResumes) {
  auto held = std::make_shared<Gate>();
  server.handle("/f", vocarin::testing::in_turn({vocarin::testing::file_handler(vocarin::testing::held_body(body, held, 300'000)),
                                                 vocarin::testing::file_handler(file())}));
  auto first = run_async(server.url("/f"));
  // Advancing the clock before these bytes arrive could trip the wait for the response head
  // instead, which ends with a different text.
  ASSERT_TRUE(wait_partial_size(300'000));
  clock.advance(61s);
  EXPECT_EQ(text_of(first.get()), "transfer stalled: no data for 60s");
  // Opened only after the attempt has returned, so none of the remaining bytes can reach the
  // partial file checked next.
  held->release();
  EXPECT_EQ(partial_bytes(), body->substr(0, 300'000));

  EXPECT_EQ(text_of(run(server.url("/f"))), "completed");
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=300000-"}));
  EXPECT_EQ(partial_bytes(), *body);
}

// The test clock stands still here, so the 60 s stall limit cannot fire and only the total limit,
// which runs in real time, ends the transfer.
TEST_F(AttemptTest, TotalLimitEndsATricklingBodyWithTheClientText) {
  auto held = std::make_shared<Gate>();
  server.handle("/f", vocarin::testing::file_handler(vocarin::testing::held_body(body, held, 200'000)));
  limits.total = 500ms;
  const std::string result = text_of(run(server.url("/f")));
  held->release();
  // Only the start and the end are compared, because the part between them is not fixed.
  EXPECT_TRUE(result.starts_with("operation timed out after ")) << result;
  EXPECT_TRUE(result.ends_with(server.url("/f"))) << result;
  ASSERT_TRUE(fs::exists(partial));
  // How much arrived within the limit may vary, so the file is compared with a body prefix of its
  // own length; the size check after it rules out an empty match.
  EXPECT_EQ(partial_bytes(), body->substr(0, fs::file_size(partial)));
  EXPECT_GT(fs::file_size(partial), 0u);
}

// The stages share one partial file: the first two must leave the 400000 bytes untouched so that
// the third can resume from them.
TEST_F(AttemptTest, MissingHeadAndCancelsKeepThePartial) {
  const std::string prefix = body->substr(0, kHalf);
  // No head within the limit.
  auto no_head = std::make_shared<Gate>();
  server.handle("/silent", vocarin::testing::file_handler(vocarin::testing::held_head(body, no_head)));
  put_partial(prefix);
  auto waiting = run_async(server.url("/silent"));
  // Waits until the request has reached the server's gate, so the advance falls into the wait for
  // the head and not before it.
  ASSERT_TRUE(no_head->wait_reached());
  clock.advance(61s);
  EXPECT_EQ(text_of(waiting.get()), "no response within 60s from " + server.url("/silent"));
  EXPECT_EQ(partial_bytes(), prefix);

  // A cancel during the wait for the head.
  auto head_gate = std::make_shared<Gate>();
  server.handle("/head", vocarin::testing::file_handler(vocarin::testing::held_head(body, head_gate)));
  auto during_head = run_async(server.url("/head"));
  ASSERT_TRUE(head_gate->wait_reached());
  token.cancel();
  EXPECT_EQ(text_of(during_head.get()), "cancelled");
  EXPECT_EQ(partial_bytes(), prefix);

  // A cancel during the body: what was written stays.
  token = CancelToken();
  // The gate holds back the body after 100000 bytes of the resumed range, so the file stops at
  // 400000 + 100000 = 500000 bytes.
  auto body_gate = std::make_shared<Gate>();
  server.handle("/body", vocarin::testing::file_handler(vocarin::testing::held_body(body, body_gate, 100'000)));
  auto during_body = run_async(server.url("/body"));
  ASSERT_TRUE(wait_partial_size(kHalf + 100'000));
  token.cancel();
  EXPECT_EQ(text_of(during_body.get()), "cancelled");
  EXPECT_EQ(partial_bytes(), body->substr(0, kHalf + 100'000));
  no_head->release();
  head_gate->release();
  body_gate->release();
}

// Once verification has begun a cancel no longer changes the result: the token is set, yet the
// attempt completes and still reports Downloading after Verifying.
TEST_F(AttemptTest, CancelDuringVerificationStillCompletes) {
  server.handle("/f", vocarin::testing::file_handler(file()));
  cancel_on_verifying = true;
  EXPECT_EQ(text_of(run(server.url("/f"))), "completed");
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(phases(), (std::vector{DownloadPhase::Kind::Verifying, DownloadPhase::Kind::Downloading}));
}

TEST_F(AttemptTest, HttpsOnlyAndRedirects) {
  // Serves the real body, so a followed plain request would succeed; the count of zero below shows
  // that none was sent.
  plain.route("/f", Route::ok(*body));
  const std::string http_url = plain.url("/f");
  EXPECT_EQ(text_of(run(http_url)),
            "error sending request for url (" + http_url + "): URL scheme \"http\" is not allowed");
  server.route("/to-plain", Route::redirect(302, http_url));
  // The error names the redirect target, not the address first asked for, since the target's
  // scheme is what was refused.
  EXPECT_EQ(text_of(run(server.url("/to-plain"))),
            "error sending request for url (" + http_url + "): URL scheme \"http\" is not allowed");
  EXPECT_EQ(plain.request_count(), 0u);
  EXPECT_FALSE(fs::exists(partial));

  server.route("/loop", Route::redirect(302, "/loop"));
  EXPECT_EQ(text_of(run(server.url("/loop"))),
            "error sending request for url (" + server.url("/loop") + "): more than 10 redirects");
  // One request for /to-plain, then eleven for /loop: the first one plus ten followed redirects.
  // The eleventh redirect answer exceeds the limit and is not followed.
  EXPECT_EQ(server.request_count(), 1u + 11u);

  // Mixes a relative and an absolute Location, and two status codes, on the way to the file.
  server.route("/a", Route::redirect(301, "/b"));
  server.route("/b", Route::redirect(307, server.url("/file")));
  server.handle("/file", vocarin::testing::file_handler(file()));
  EXPECT_EQ(text_of(run(server.url("/a"))), "completed");
  EXPECT_EQ(partial_bytes(), *body);

  // The options every attempt builds its client with.
  const auto built = factory.built();
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(built.back().allowed_schemes, std::vector<std::string>{"https"});
  EXPECT_EQ(built.back().max_redirects, 10);
  EXPECT_EQ(built.back().connect_timeout, std::chrono::milliseconds(15s));
  EXPECT_EQ(built.back().total_timeout, std::chrono::milliseconds(6h));
  // The client's own low-speed rule stays off; stalls are judged by the attempt on its clock,
  // which is what lets the tests trigger them.
  EXPECT_FALSE(built.back().low_speed.has_value());
  EXPECT_TRUE(built.back().headers.empty());
  // Sizes, offsets and the digest are all counted over the plain file bytes, so no request offers
  // a compressed encoding.
  for (const auto& request : server.requests()) EXPECT_EQ(request.header("Accept-Encoding"), std::nullopt);
}

// Failures from the client factory and the file layer come back as plain message text, without a
// path or prefix.
TEST_F(AttemptTest, ClientAndFileFailures) {
  server.handle("/f", vocarin::testing::file_handler(file()));
  factory.fail_builds("no client today");
  EXPECT_EQ(text_of(run(server.url("/f"))), "no client today");

  // A second factory keeps the build failure set above out of the file cases. Since run is tied to
  // the fixture's factory, these cases call download_attempt directly, with an empty callback.
  platform::http::FakeClientFactory working(server.ca_pem());
  AttemptServices services{working, clock, files, limits};
  AttemptTarget target{server.url("/f"), partial, kSize, digest, "m"};
  files.fail({platform::files::FileOp::open_output, EACCES, ".partial", 1, 0});
  EXPECT_EQ(text_of(download_attempt(services, target, token, {})), "Permission denied");
  files.fail({platform::files::FileOp::output_write, ENOSPC, ".partial", 1, 0});
  EXPECT_EQ(text_of(download_attempt(services, target, token, {})), "No space left on device");
  EXPECT_TRUE(fs::exists(partial)) << "a failed write keeps the partial file";
}

// Separates a body that ends properly but short, whose bytes are dropped, from a broken
// connection, whose bytes are kept.
TEST_F(AttemptTest, BodiesThatEndEarly) {
  const std::string prefix = body->substr(0, kHalf);
  Route unannounced;  // close-delimited: no length, the close ends it
  unannounced.body_parts = {prefix};
  Route chunked;
  chunked.headers = {"Transfer-Encoding: chunked"};
  // A chunk starts with its size in hexadecimal, here 61a80 for 400000, and the zero chunk ends
  // the body properly although it is short.
  chunked.body_parts = {std::format("{:x}\r\n", prefix.size()) + prefix + "\r\n", "0\r\n\r\n"};
  const std::string incomplete = "download incomplete: expected 1048576 bytes, got 400000";
  const struct Row {
    const char* what;
    Route route;
  } rows[] = {{"close-delimited", unannounced}, {"chunked", chunked}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    server.route("/" + std::string(row.what), row.route);
    EXPECT_EQ(text_of(run(server.url("/" + std::string(row.what)))), incomplete);
    EXPECT_FALSE(fs::exists(partial)) << "a body that ended cleanly but short is not resumed";
  }

  // A body shorter than its Content-Length, then the close: the client's
  // error, and the bytes received stay for a resume.
  Route cut = Route::ok(prefix);
  // The announced length equals the expected size, so the head is accepted and the shortfall shows
  // only when the connection closes.
  cut.headers = {"Content-Length: " + std::to_string(kSize)};
  server.route("/cut", cut);
  const std::string error = text_of(run(server.url("/cut")));
  // The wording belongs to the HTTP client, so the test only rules out success and the attempt's
  // own message.
  EXPECT_NE(error, "completed");
  EXPECT_FALSE(error.starts_with("download incomplete")) << error;
  EXPECT_EQ(partial_bytes(), prefix);
}

TEST_F(AttemptTest, APartialThatIsNoRegularFileFailsAndStaysAsItIs) {
  server.handle("/f", vocarin::testing::file_handler(file()));
  // A link to a file outside the folder, holding what looks like a good
  // start: followed, the download would resume into it.
  const fs::path outside = dir / "outside";
  const std::string precious = body->substr(0, kHalf);
  std::ofstream(outside, std::ios::binary) << precious;
  fs::create_symlink(outside, partial);
  // POSIX open gives ELOOP for a symbolic link it is told not to follow. The text comes from the
  // system category, so it matches the platform's wording.
  EXPECT_EQ(text_of(run(server.url("/f"))), std::system_category().message(ELOOP));
  EXPECT_TRUE(fs::is_symlink(partial));
  EXPECT_EQ(download_kit::file_bytes(outside), precious);
  // A link at the full size would be verified without a request, had its
  // length been read through it.
  std::ofstream(outside, std::ios::binary | std::ios::trunc) << *body;
  EXPECT_EQ(text_of(run(server.url("/f"))), std::system_category().message(ELOOP));
  EXPECT_EQ(download_kit::file_bytes(outside), *body);
  // Removes the link itself, not the file it points to, and frees the name for the FIFO.
  fs::remove(partial);

  // A FIFO fails at once instead of waiting for a reader.
  ASSERT_EQ(::mkfifo(partial.c_str(), 0600), 0);
  EXPECT_EQ(text_of(run(server.url("/f"))), partial.string() + " is not a regular file");
  EXPECT_TRUE(fs::is_fifo(partial));
  fs::remove(partial);

  // And the digest read takes no FIFO either.
  ASSERT_EQ(::mkfifo(partial.c_str(), 0600), 0);
  // Called directly because the attempt already refuses a FIFO before it gets this far; the digest
  // step has to hold on its own.
  auto verified = verify_download(files, partial, digest, "m");
  ASSERT_FALSE(verified);
  EXPECT_NE(verified.error().find("is not a regular file"), std::string::npos) << verified.error();
}

TEST_F(AttemptTest, ProgressReportsOnTheClock) {
  auto held = std::make_shared<Gate>();
  server.handle("/f", vocarin::testing::file_handler(vocarin::testing::held_body(body, held, 500'000)));
  // With 100000 bytes present and 500000 more before the gate, the transfer pauses at 600000.
  put_partial(body->substr(0, 100'000));
  auto running = run_async(server.url("/f"));
  ASSERT_TRUE(wait_partial_size(600'000));
  // Gives the reports for the bytes already written real time to arrive, so that the count taken
  // next is stable.
  std::this_thread::sleep_for(100ms);
  const std::size_t before_stall = progress().size();
  // During the stall: one report a second, none in between.
  for (std::size_t second = 1; second <= 3; ++second) {
    // Advances 100 ms, which must add nothing, then a full second, which must add one report. In
    // round 2 the count stays at before_stall + 1 and then becomes before_stall + 2. Three rounds
    // move the clock 3.3 s, far below the stall limit.
    clock.advance(100ms);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(progress().size(), before_stall + second - 1);
    clock.advance(1s);
    ASSERT_TRUE(wait_reports(before_stall + second));
    // A further wait after the expected report, so that a surplus one would show up in the count.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(progress().size(), before_stall + second);
  }
  held->release();
  ASSERT_EQ(text_of(running.get()), "completed");

  const auto all = progress();
  // At least the opening report, three from the stall and the closing one.
  ASSERT_GE(all.size(), 5u);
  // The opening report gives the resume offset with no rate, since nothing has been received yet.
  EXPECT_EQ(all.front().downloaded, 100'000u);
  EXPECT_EQ(all.front().rate, std::nullopt);
  EXPECT_EQ(all.back().downloaded, kSize);
  // Leaves out the closing report: the clock does not move after the third stall report, so that
  // one comes 0 ms later and is exempt from the spacing.
  for (std::size_t i = 1; i + 1 < all.size(); ++i) {
    EXPECT_GE(all[i].at - all[i - 1].at, 100ms) << i;
    EXPECT_GE(all[i].downloaded, all[i - 1].downloaded);
  }
  // The stall reports carry the unchanged count.
  for (std::size_t i = before_stall; i < before_stall + 3; ++i) EXPECT_EQ(all[i].downloaded, 600'000u);
}

}  // namespace
}  // namespace vocarin::models
