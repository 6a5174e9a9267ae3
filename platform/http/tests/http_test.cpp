// The HTTP layer against the loopback server: what reaches the callbacks and
// when, the scheme and redirect rules, and the error texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kit/https_server/https_server.hpp"
#include "platform/http/fake_http.hpp"
#include "platform/http/http.hpp"

namespace {

using namespace std::chrono_literals;
using platform::http::Callbacks;
using platform::http::ClientOptions;
using platform::http::FakeClientFactory;
using platform::http::Flow;
using vocarin::testing::Gate;
using vocarin::testing::HttpsServer;
using vocarin::testing::Route;

// The factory gets the server's own CA, which is what lets the TLS handshake with the loopback
// server succeed. It is destroyed on return, so the tests rely on a built client not needing it
// any more.
std::unique_ptr<platform::http::Client> client_for(const HttpsServer& server, ClientOptions options = {}) {
  FakeClientFactory factory(server.ca_pem());
  auto client = factory.build(options);
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

TEST(HttpLayer, HeadArrivesBeforeAnyBodyByteAndOnlyTheFinalHeadAfterRedirects) {
  HttpsServer server;
  auto gate = std::make_shared<Gate>();
  Route body = Route::ok("0123456789");
  body.after_body = gate;
  // Only the head callback opens this gate. A client that waited for body bytes before reporting
  // the head would stall here, because the server sends none until then.
  body.hold_after_bytes = 0;
  server.route("/final", body);
  server.route("/first", Route::redirect(302, "/second"));
  // The first hop gives a relative location and this one an absolute URL, so both forms have to
  // resolve. Two hops stay within the limit of 3.
  server.route("/second", Route::redirect(307, server.url("/final")));

  ClientOptions options;
  options.max_redirects = 3;
  auto client = client_for(server, options);
  std::vector<long> heads;
  std::string received;
  // The body has only 10 bytes, so 99 cannot come from a real head callback; the later check
  // against 0 fails if the callback never ran.
  std::size_t body_at_head = 99;
  Callbacks cb;
  cb.on_head = [&](const platform::http::ResponseHead& head) {
    heads.push_back(head.status);
    body_at_head = received.size();
    EXPECT_EQ(head.content_length(), 10u);
    EXPECT_EQ(head.header("content-type"), "application/octet-stream");
    EXPECT_TRUE(head.url.ends_with("/final"));
    gate->release();
    return Flow::proceed;
  };
  cb.on_body = [&](std::string_view chunk) {
    received.append(chunk);
    return Flow::proceed;
  };
  auto outcome = client->perform({server.url("/first"), {}}, cb);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_FALSE(outcome->stopped);
  // One entry means the 302 and 307 heads were followed without being reported.
  EXPECT_EQ(heads, std::vector<long>{200});
  EXPECT_EQ(body_at_head, 0u);
  EXPECT_EQ(received, "0123456789");
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(HttpLayer, StopInTheHeadCallbackReturnsWhileTheServerStalls) {
  HttpsServer server;
  Route stalled = Route::ok(std::string(1000, 'x'));
  // Nothing in this test opens the gate, so perform has to return because of the stop and not
  // because the body ended.
  stalled.after_body = std::make_shared<Gate>();
  server.route("/stall", stalled);
  auto client = client_for(server);
  Callbacks cb;
  cb.on_head = [](const platform::http::ResponseHead&) { return Flow::stop; };
  auto outcome = client->perform({server.url("/stall"), {}}, cb);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // A stop is a result and not an error: the outcome has a value, is marked stopped and still
  // carries the head.
  EXPECT_TRUE(outcome->stopped);
  ASSERT_TRUE(outcome->head.has_value());
  EXPECT_EQ(outcome->head->status, 200);
}

TEST(HttpLayer, TicksArriveWhileTheBodyIsHeld) {
  HttpsServer server;
  auto gate = std::make_shared<Gate>();
  Route held = Route::ok("abcdef");
  held.after_body = gate;
  held.hold_after_bytes = 3;
  server.route("/held", held);
  auto client = client_for(server);
  int ticks_while_held = 0;
  std::string received;
  Callbacks cb;
  cb.on_body = [&](std::string_view chunk) {
    received.append(chunk);
    return Flow::proceed;
  };
  cb.on_tick = [&] {
    // The order of the tests matters: a tick counts only once the server sits at the gate, polled
    // with 0 ms so that the callback does not block, and only until the release. Ticks 1 and 2
    // leave the gate shut, tick 3 opens it, and later ticks fail the first test, so the count ends
    // at exactly 3.
    if (!gate->released() && gate->wait_reached(0ms) && ++ticks_while_held == 3) gate->release();
    return Flow::proceed;
  };
  auto outcome = client->perform({server.url("/held"), {}}, cb);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(ticks_while_held, 3);
  EXPECT_EQ(received, "abcdef");
}

TEST(HttpLayer, WakeFromAnotherThreadBringsATickAtOnce) {
  HttpsServer server;
  Route stalled = Route::ok("x");
  // The server holds back even the head, so no head or body callback can end the transfer; only a
  // tick can.
  stalled.before_head = std::make_shared<Gate>();
  server.route("/stall", stalled);
  auto client = client_for(server);
  ASSERT_TRUE(stalled.before_head);
  // Ping-pong: each wake is sent only after the previous one's tick came, so
  // fifty rounds on the 100 ms slice alone would take five seconds.
  constexpr int rounds = 50;
  std::atomic<bool> waking{false};
  std::atomic<int> woken{0};
  Callbacks cb;
  cb.on_tick = [&] {
    // The exchange takes the flag down, so a periodic tick with no wake outstanding is not counted
    // and one wake cannot count twice.
    if (waking.exchange(false)) ++woken;
    return woken.load() >= rounds ? Flow::stop : Flow::proceed;
  };
  std::thread waker([&] {
    // Waits until the request has reached the server, so that the wakes fall into a running
    // transfer.
    ASSERT_TRUE(stalled.before_head->wait_reached());
    for (int i = 0; i < rounds; ++i) {
      const int before = woken.load();
      // Raised before the wake: the tick may come on the other thread at once, and would not be
      // counted if it found the flag still down.
      waking = true;
      client->wake();
      // Bounds the spin, so the thread still ends and can be joined when perform has returned
      // early and no more ticks come.
      const auto limit = std::chrono::steady_clock::now() + 5s;
      while (woken.load() == before && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto outcome = client->perform({server.url("/stall"), {}}, cb);
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined ahead of the first ASSERT, because a failed ASSERT leaves the test and destroying a
  // joinable std::thread terminates the process.
  waker.join();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(outcome->stopped);
  EXPECT_EQ(woken.load(), rounds);
  // Three seconds over 50 rounds is 60 ms a round, which ticks from the 100 ms slice alone could
  // not reach.
  EXPECT_LT(took, 3s);
}

TEST(HttpLayer, SchemesAndRedirectsAreCheckedBeforeAnyConnection) {
  HttpsServer tls;
  HttpsServer plain(HttpsServer::Mode::plain);
  plain.route("/x", Route::ok("plain"));
  tls.route("/to-http", Route::redirect(302, plain.url("/x")));
  tls.route("/loop", Route::redirect(301, "/loop"));
  ClientOptions options;
  options.max_redirects = 3;
  auto client = client_for(tls, options);

  // The options leave the allowed schemes at their default, under which a plain http URL is
  // refused even when asked for directly.
  auto direct = client->perform({plain.url("/x"), {}}, {});
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(direct.error().starts_with("error sending request for url (http://127.0.0.1:")) << direct.error();

  auto downgrade = client->perform({tls.url("/to-http"), {}}, {});
  ASSERT_FALSE(downgrade.has_value());
  EXPECT_NE(downgrade.error().find("error sending request"), std::string::npos) << downgrade.error();
  // Covers both attempts above: neither the direct URL nor the redirect target was requested from
  // the plain server.
  EXPECT_EQ(plain.request_count(), 0u);

  auto loop = client->perform({tls.url("/loop"), {}}, {});
  ASSERT_FALSE(loop.has_value());
  EXPECT_NE(loop.error().find("error sending request"), std::string::npos) << loop.error();
  EXPECT_NE(loop.error().find("more than 3 redirects"), std::string::npos) << loop.error();
  // One request for /to-http and four for /loop: the original and the three redirects allowed. The
  // fourth 301 answer goes over the limit and is not followed.
  EXPECT_EQ(tls.request_count(), 1u + 4u);

  // http is allowed only when the caller lists it.
  ClientOptions insecure;
  // The assignment replaces the default list, so https has to be named again to stay allowed.
  insecure.allowed_schemes = {"https", "http"};
  auto allowed = client_for(tls, insecure)->perform({plain.url("/x"), {}}, {});
  ASSERT_TRUE(allowed.has_value()) << allowed.error();
  EXPECT_EQ(plain.request_count(), 1u);
}

TEST(HttpLayer, UntrustedCertificateAndTimeLimitsHaveTheirTexts) {
  HttpsServer server;
  server.route("/ok", Route::ok("fine"));
  Route stalled = Route::ok("x");
  stalled.before_head = std::make_shared<Gate>();
  server.route("/stall", stalled);

  // The client builds without trouble with a CA that did not sign the server's certificate; the
  // mismatch shows only when it connects.
  FakeClientFactory untrusted(vocarin::testing::unrelated_ca().ca_pem);
  auto stranger = untrusted.build({});
  ASSERT_TRUE(stranger.has_value());
  auto refused = (*stranger)->perform({server.url("/ok"), {}}, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("error sending request for url (" + server.url("/ok") + "): "))
      << refused.error();

  ClientOptions limited;
  // The limit runs out while the server is still holding back the head.
  limited.total_timeout = 300ms;
  auto slow = client_for(server, limited)->perform({server.url("/stall"), {}}, {});
  ASSERT_FALSE(slow.has_value());
  // The elapsed milliseconds differ from run to run, so only the text before and after the number
  // is checked.
  EXPECT_TRUE(slow.error().starts_with("operation timed out after ")) << slow.error();
  EXPECT_TRUE(slow.error().ends_with(" ms: " + server.url("/stall"))) << slow.error();

  EXPECT_EQ(platform::http::status_error_text(404, "https://h/p"),
            "server answered with status code 404 for url (https://h/p)");
}

TEST(HttpLayer, CappedFetchRefusesAnAnnouncedLengthBeforeTheBody) {
  HttpsServer server;
  Route big = Route::ok(std::string(100, 'a'));
  big.after_body = std::make_shared<Gate>();  // never released: a read would stall
  server.route("/big", big);
  Route lying;
  lying.body_parts = {std::string(101, 'b')};  // no length announced
  server.route("/unannounced", lying);
  auto client = client_for(server);
  // The announced 100 bytes are over the cap of 99, so the refusal has to come from the head
  // alone.
  auto announced = platform::http::fetch_capped(*client, {server.url("/big"), {}}, 99, "too large");
  ASSERT_FALSE(announced.has_value());
  EXPECT_EQ(announced.error(), "too large");
  // With no length to go by, the 101 bytes must be counted as they arrive, and the last one breaks
  // the cap of 100.
  auto grown = platform::http::fetch_capped(*client, {server.url("/unannounced"), {}}, 100, "too large");
  ASSERT_FALSE(grown.has_value());
  EXPECT_EQ(grown.error(), "too large");
  // The cap is inclusive: 101 bytes under a cap of 101 are returned whole.
  auto exact = platform::http::fetch_capped(*client, {server.url("/unannounced"), {}}, 101, "too large");
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->body.size(), 101u);
}

}  // namespace
