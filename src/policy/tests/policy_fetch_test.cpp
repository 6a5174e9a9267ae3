// The policy check of a headless application against the loopback server:
// endpoint rules, bounded fetches, acceptance, the emitted status and the
// diagnostics entry; the recording test for a required update; setup.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "diagnostics/diagnostics.hpp"
#include "kit/https_server/https_server.hpp"
#include "kit/update_signer/update_signer.hpp"
#include "lib/tests/app_kit.hpp"
#include "platform/http/fake_http.hpp"
#include "policy/policy_fetch.hpp"
#include "policy/policy_state.hpp"
#include "policy/requires_update.hpp"
#include "policy/tests/policy_doc.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vocarin::testing::AssembledApp;
using vocarin::testing::Gate;
using vocarin::testing::HttpsServer;
using vocarin::testing::kLinuxFacts;
using vocarin::testing::PolicyDoc;
using vocarin::testing::Route;
using vocarin::testing::UpdateSigner;

// Runs the policy check end to end: a loopback server offers a signed document, an assembled
// application fetches it, and its policy state judges, stores and answers it. The fixture shares
// one signer, one server, one settable calendar clock and one client factory among the
// applications a test starts. Routes and clock have to be set before the call that should see
// them. Setup creates the policy state, and start() also keeps it in the fixture for tests that
// look past the application's own answers.
constexpr std::int64_t kDeadline = 1769904000;  // 2026-02-01T00:00:00Z

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Source and message of every entry, newest first.
std::vector<std::string> error_texts() {
  std::vector<std::string> out;
  for (const auto& e : vocarin::diagnostics::error_list().snapshot(platform::clock::now()))
    out.push_back(e.source + ": " + e.message);
  return out;
}

// Relies on the snapshot's newest-first order. error_list() takes no application, so the tests
// look at the front entry alone or compare with a list taken earlier.
std::optional<vocarin::diagnostics::DiagnosticError> newest_error() {
  auto all = vocarin::diagnostics::error_list().snapshot(platform::clock::now());
  if (all.empty()) return std::nullopt;
  return all.front();
}

class PolicyCheckTest : public ::testing::Test {
 protected:
  // One day before the deadline, so a policy with the default dates has not yet become required.
  PolicyCheckTest() { wall_.set(kDeadline - 86400); }

  // The insecure flag is left out when it has no value, so a missing flag and an explicit false
  // can be tested apart. The braces round the single endpoint make it a JSON array of one.
  nlohmann::json updater(const std::string& endpoint, std::optional<bool> insecure = std::nullopt) const {
    nlohmann::json entry = {{"endpoints", {endpoint}}, {"pubkey", signer_.key_text()}};
    if (insecure) entry["dangerousInsecureTransportProtocol"] = *insecure;
    return entry;
  }

  // An application whose PolicyState runs on the test's calendar clock and
  // whose HTTP clients trust the server's CA.
  std::unique_ptr<AssembledApp> start(std::optional<nlohmann::json> entry, bool with_policy = true) {
    AssembledApp::Options o;
    if (with_policy) {
      // The environment points at the fixture's wall_, so the application must not outlive the
      // fixture. Each one is a local of a test body and is gone before the fixture is destroyed.
      o.providers.load_policy_state = [this](const fs::path& file, const std::string& key, const std::string& version) {
        vocarin::policy::PolicyEnvironment env{&platform::clock::boot_clock(), &wall_, &platform::files::real_files()};
        state_ = vocarin::policy::load_policy_state(file, key, version, kLinuxFacts, env);
        return std::shared_ptr<vocarin::PolicyState>(state_);
      };
    }
    o.updater_entry = std::move(entry);
    // The same factory goes to every application started here, so built() collects the clients of
    // all of them.
    o.before_setup = [this](const desktop::AppHandle& app) {
      app.register_state(std::shared_ptr<platform::http::ClientFactory>(factory_));
    };
    auto app = std::make_unique<AssembledApp>(std::move(o));
    // ASSERT_TRUE would not compile here, as it returns without a value from a function that must
    // return the application.
    EXPECT_TRUE(app->setup_result().has_value());
    return app;
  }

  // The check swaps the last part of the endpoint path: /releases/latest.json leads to
  // /releases/policy.json and /releases/policy.json.sig. The signature is made over exactly the
  // text that is served.
  void serve(const std::string& doc, const std::string& folder = "/releases") {
    server_.route(folder + "/policy.json", Route::ok(doc, "application/json"));
    server_.route(folder + "/policy.json.sig", Route::ok(signer_.sign(doc), "text/plain"));
  }

  static int count(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<int>(std::ranges::count(names, name));
  }

  UpdateSigner signer_;
  platform::clock::TestWallClock wall_;
  HttpsServer server_;
  // Must stay below server_: members are initialised in order of declaration, and this one reads
  // the server's CA.
  std::shared_ptr<platform::http::FakeClientFactory> factory_ =
      std::make_shared<platform::http::FakeClientFactory>(server_.ca_pem());
  // Null until start() has run setup with a policy; each later start replaces it.
  std::shared_ptr<vocarin::policy::StoredPolicyState> state_;
};

TEST_F(PolicyCheckTest, ASignedPolicyIsAcceptedStoredAndAnsweredAndAChangedByteChangesNothing) {
  const std::string doc = PolicyDoc().json();
  serve(doc);
  auto app = start(updater(server_.url("/releases/latest.json")));
  ASSERT_TRUE(vocarin::policy::policy_check(app->app()));
  const fs::path file = app->data_dir() / "update-policy.json";
  // The file must keep the served text byte for byte, because the signature covers those bytes and
  // not the parsed JSON.
  auto saved = vocarin::policy::read_saved(read_all(file));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->policy_json, doc);
  const std::string answer = R"({"mode":"voluntary","latest_version":"2.0.0","deadline":"2026-02-01T00:00:00Z"})";
  EXPECT_EQ(app->call("get_policy_status").json, answer);
  EXPECT_EQ(count(app->event_names(), "policy-status"), 1);

  const std::string bytes = read_all(file);
  // Only the document route changes, so the signature on the server still belongs to the first
  // text. The higher id 8 does not help: the mismatch decides the outcome, and file, status and
  // event count stay as they were.
  std::string changed = PolicyDoc().set("policy_id", "8").json();
  server_.route("/releases/policy.json", Route::ok(changed, "application/json"));
  auto refused = vocarin::policy::policy_check(app->app());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "policy signature does not match");
  EXPECT_EQ(read_all(file), bytes);
  EXPECT_EQ(app->call("get_policy_status").json, answer);
  auto entry = newest_error();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->source, "политика обновлений");
  // The entry says only that the policy was not accepted, while the returned error names the
  // signature as the cause.
  EXPECT_EQ(entry->message, "Не удалось получить политику: политика обновлений не принята.");
  EXPECT_EQ(count(app->event_names(), "policy-status"), 1);  // unchanged status: no second event

  // Both requests used one client: 20 s total, no redirects, https only.
  auto built = factory_->built();
  // Two checks made two clients. One client per request would have given four, as each check asks
  // for the document and its signature.
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[0].total_timeout, 20000ms);
  EXPECT_EQ(built[0].max_redirects, 0);
  EXPECT_EQ(built[0].allowed_schemes, std::vector<std::string>{"https"});
}

TEST_F(PolicyCheckTest, EndpointRulesComeBeforeAnyRequest) {
  HttpsServer plain(HttpsServer::Mode::plain);
  // The plain server offers a correctly signed policy, so a refusal further down comes from the
  // endpoint rules and not from the content.
  const std::string doc = PolicyDoc().json();
  plain.route("/releases/policy.json", Route::ok(doc));
  plain.route("/releases/policy.json.sig", Route::ok(signer_.sign(doc)));
  {
    // With the insecure flag set to true, plain http is accepted and both requests reach the
    // server.
    auto app = start(updater(plain.url("/releases/latest.json"), true));
    ASSERT_TRUE(vocarin::policy::policy_check(app->app()));
    EXPECT_EQ(plain.request_count(), 2u);
  }
  // Taken after the successful check. Refusals by the endpoint rules must add no diagnostics
  // entry, unlike failed fetches and refused signatures.
  const auto before = error_texts();
  struct Case {
    std::optional<nlohmann::json> entry;
    const char* expected;
  };
  // A missing flag and an explicit false give the same refusal. A relative endpoint fails the
  // https rule, while a query after latest.json makes the endpoint count as not configured, even
  // over https.
  for (const Case& c : {Case{updater(plain.url("/releases/latest.json")), "the policy endpoint must use https"},
                        Case{updater(plain.url("/releases/latest.json"), false), "the policy endpoint must use https"},
                        Case{updater("latest.json"), "the policy endpoint must use https"},
                        Case{updater(server_.url("/releases/latest.json?x=1")), "no update endpoint is configured"},
                        Case{nlohmann::json{{"pubkey", "k"}}, "no update endpoint is configured"},
                        Case{std::nullopt, "no update endpoint is configured"}}) {
    auto app = start(c.entry);
    auto result = vocarin::policy::policy_check(app->app());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(count(app->event_names(), "policy-status"), 0);
  }
  // Still the two requests of the first application, so none of the refused cases reached this
  // server.
  EXPECT_EQ(plain.request_count(), 2u);
  EXPECT_EQ(error_texts(), before);

  // "policy.json" alone, allowed to be http, is no address for the client.
  auto app = start(updater("latest.json", true));
  auto unparsable = vocarin::policy::policy_check(app->app());
  ASSERT_FALSE(unparsable);
  // Only the start is compared, since what follows is the client's own reason.
  EXPECT_TRUE(unparsable.error().starts_with("error sending request for url (policy.json)")) << unparsable.error();
}

TEST_F(PolicyCheckTest, ResponseSizesAndRedirects) {
  Route announced;
  // One byte above the 16384 that are still accepted below. The gate is never opened, so the
  // response does not end, and the size has to be judged without waiting for that.
  announced.headers = {"Content-Length: 16385"};
  announced.body_parts = {std::string(16385, ' ')};
  announced.after_body = std::make_shared<Gate>();  // stalls after the head
  server_.route("/big/policy.json", announced);
  auto app = start(updater(server_.url("/big/latest.json")));
  vocarin::policy::PolicyFetchLimits limits;
  // Shorter than the usual 20 s, so a check that did wait for the end would fail sooner and with a
  // different error.
  limits.total = 10s;
  auto big = vocarin::policy::policy_check(app->app(), limits);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "policy response is too large");

  std::string exact = PolicyDoc().json();
  // Spaces after the JSON keep it valid while filling it to exactly 16384 bytes. serve() signs the
  // padded text, so the limit itself is shown to be allowed.
  exact.resize(16384, ' ');
  serve(exact, "/exact");
  auto exact_app = start(updater(server_.url("/exact/latest.json")));
  EXPECT_TRUE(vocarin::policy::policy_check(exact_app->app()));

  // The target holds a good policy and the signature beside the redirect fits it, so following the
  // redirect would make the check succeed. Instead the 302 answer itself is taken as the document
  // and fails the signature.
  serve(PolicyDoc().json(), "/moved");
  server_.route("/redirect/policy.json", Route::redirect(302, "/moved/policy.json"));
  server_.route("/redirect/policy.json.sig", Route::ok(signer_.sign(PolicyDoc().json())));
  auto moved_app = start(updater(server_.url("/redirect/latest.json")));
  auto moved = vocarin::policy::policy_check(moved_app->app());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "policy signature does not match");
  for (const auto& r : server_.requests()) EXPECT_NE(r.path, "/moved/policy.json");
}

TEST_F(PolicyCheckTest, AMissingSignatureIsTheStatusTextAndStillEmits) {
  // No route is set for the signature, so the second request gets 404 and the error names that
  // address.
  server_.route("/releases/policy.json", Route::ok(PolicyDoc().json()));
  auto app = start(updater(server_.url("/releases/latest.json")));
  auto result = vocarin::policy::policy_check(app->app());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "server answered with status code 404 for url (" + server_.url("/releases/policy.json.sig") + ")");
  // A failed check still reports the status when none has been sent before. In the first test the
  // failed check sent nothing, as the same status was already out.
  EXPECT_EQ(count(app->event_names(), "policy-status"), 1);
  auto entry = newest_error();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->source, "политика обновлений");
  // A failed fetch is worded as a lost connection to the update server, unlike the refused
  // signature above.
  EXPECT_EQ(entry->message, "Не удалось получить политику: нет связи с сервером обновлений.");
  EXPECT_FALSE(fs::exists(app->data_dir() / "update-policy.json"));
}

TEST_F(PolicyCheckTest, TheServerDateCountsOnlyWhenItIsPlainText) {
  constexpr std::int64_t kDate = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  // The header is 1000 s ahead of this clock. If it counts, the floor rises to kDate; if not, the
  // floor stays at the clock's kDate - 1000.
  wall_.set(kDate - 1000);
  // The publication date moves back too, so the policy is not dated after the 1994 clock.
  const std::string doc = PolicyDoc().text("published_at", "1994-01-01T00:00:00Z").json();
  for (bool odd_byte : {true, false}) {
    Route policy = Route::ok(doc);
    // The byte 0xE9 is outside ASCII. It makes the check ignore the date but not fail, so the
    // policy is accepted in both rounds.
    policy.headers.push_back(std::string("Date: Sun, 06 Nov 1994 08:49:37 GMT") + (odd_byte ? "\xe9" : ""));
    server_.route("/releases/policy.json", policy);
    server_.route("/releases/policy.json.sig", Route::ok(signer_.sign(doc)));
    auto app = start(updater(server_.url("/releases/latest.json")));
    ASSERT_TRUE(vocarin::policy::policy_check(app->app()));
    EXPECT_EQ(state_->clock_floor(), odd_byte ? kDate - 1000 : kDate) << odd_byte;
    fs::remove(app->data_dir() / "update-policy.json");
  }
}

TEST_F(PolicyCheckTest, RequiredUpdateBlocksOnlyFromTheDeadlineOn) {
  {
    // This application gets neither an updater entry nor the test's policy state, and the question
    // must still be answered with false.
    auto without = start(std::nullopt, false);
    EXPECT_FALSE(vocarin::policy::policy_requires_update(without->app()));
  }
  serve(PolicyDoc().json());
  auto app = start(updater(server_.url("/releases/latest.json")));
  EXPECT_FALSE(vocarin::policy::policy_requires_update(app->app()));  // no policy yet
  ASSERT_TRUE(vocarin::policy::policy_check(app->app()));
  // No new check runs between the two answers, so the clock alone turns the policy into a required
  // update. The deadline second itself already counts.
  wall_.set(kDeadline - 1);
  EXPECT_FALSE(vocarin::policy::policy_requires_update(app->app()));
  wall_.set(kDeadline);
  EXPECT_TRUE(vocarin::policy::policy_requires_update(app->app()));
}

TEST_F(PolicyCheckTest, SetupLoadsThePolicyOfAPreviousRun) {
  {
    auto fresh = start(updater(server_.url("/releases/latest.json")));
    // Without a policy the two other members are present as null rather than left out.
    EXPECT_EQ(fresh->call("get_policy_status").json, R"({"mode":"none","latest_version":null,"deadline":null})");
  }
  const std::string doc = PolicyDoc().json();
  AssembledApp::Options o;
  // start() is not used, as its provider passes the test clock. This one passes no environment, so
  // the defaults apply.
  o.providers.load_policy_state = [](const fs::path& file, const std::string& key, const std::string& version) {
    return std::shared_ptr<vocarin::PolicyState>(
        vocarin::policy::load_policy_state(file, key, version, kLinuxFacts));
  };
  o.updater_pubkey = signer_.key_text();
  // Setup has to find this file, so it is written beforehand. The temporary stream closes at the
  // end of the statement, which puts all bytes on disk.
  o.prepare = [&](const fs::path& data) {
    std::ofstream(data / "update-policy.json", std::ios::binary)
        << vocarin::policy::write_saved({doc, signer_.sign(doc), kDeadline - 86400});
  };
  AssembledApp app(std::move(o));
  ASSERT_TRUE(app.setup_result().has_value());
  // The real calendar clock is past this deadline.
  const std::string required = R"({"mode":"required","latest_version":"2.0.0","deadline":"2026-02-01T00:00:00Z"})";
  EXPECT_EQ(app.call("get_policy_status").json, required);
  // Setup loads the policy but sends no event. The first explicit call sends the status and the
  // second finds it unchanged, so the count ends at one.
  EXPECT_EQ(count(app.event_names(), "policy-status"), 0);
  vocarin::policy::emit_policy_status_if_changed(app.app());
  vocarin::policy::emit_policy_status_if_changed(app.app());
  EXPECT_EQ(count(app.event_names(), "policy-status"), 1);
}

}  // namespace
