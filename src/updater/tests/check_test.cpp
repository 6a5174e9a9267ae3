// The update check of a headless application against the loopback server:
// the stored and emitted status, the pending update, the diagnostics entry.
#include <gtest/gtest.h>

#include "diagnostics/diagnostics.hpp"
#include "kit/https_server/https_server.hpp"
#include "kit/update_signer/update_signer.hpp"
#include "lib/tests/app_kit.hpp"
#include "platform/http/fake_http.hpp"
#include "policy/policy_state.hpp"
#include "updater/check.hpp"
#include "updater/gate.hpp"
#include "updater/updates.hpp"

namespace {

using nlohmann::json;
using vocarin::UpdateState;
using vocarin::UpdateStatus;
using vocarin::Updates;
using vocarin::testing::AssembledApp;
using vocarin::testing::HttpsServer;
using vocarin::testing::Route;
namespace updater = vocarin::updater;

// Checks run inside an assembled application whose HTTP client talks to a loopback HTTPS server. A
// test builds the app with start(), publishes a manifest with offer() or sets the route itself,
// runs a check, and then compares the returned status with the shared Updates state, the command's
// answer, the events or the diagnostics list. The server belongs to the fixture, so changing a
// route between two checks changes what the same running app sees next.
class CheckTest : public ::testing::Test {
 protected:
  std::unique_ptr<AssembledApp> start(const std::string& endpoint) {
    AssembledApp::Options o;
    // Loads the policy state with the policy module's own loader and the build facts for the given
    // version, so the policy half of a check runs real code instead of a scripted double.
    o.providers.load_policy_state = [](const std::filesystem::path& file, const std::string& key,
                                       const std::string& version) {
      return std::shared_ptr<vocarin::PolicyState>(
          vocarin::policy::load_policy_state(file, key, version, vocarin::policy::this_build(version)));
    };
    o.updater_entry = json{{"endpoints", {endpoint}}, {"pubkey", signer_.key_text()}};
    // The factory has to be in the app state before setup runs; it carries the loopback server's
    // CA, which lets the TLS connection succeed.
    o.before_setup = [this](const desktop::AppHandle& app) {
      app.register_state(std::shared_ptr<platform::http::ClientFactory>(factory_));
    };
    return std::make_unique<AssembledApp>(std::move(o));
  }
  void offer(const std::string& version) {
    // The single entry is for linux-x86_64, so only an app with those build facts can find it. A
    // check merely records the url and signature; nothing here downloads from that url.
    server_.route("/releases/latest.json",
                  Route::ok(json{{"version", version},
                                 {"notes", "Что нового"},
                                 {"platforms", {{"linux-x86_64", {{"url", "https://h/i"}, {"signature", "s"}}}}}}
                                .dump()));
  }
  static int updates_emitted(const AssembledApp& app) {
    return static_cast<int>(std::ranges::count(app.event_names(), std::string("update-status")));
  }

  vocarin::testing::UpdateSigner signer_;
  HttpsServer server_;
  // Must stay below server_: members are initialised in declaration order, and this one reads the
  // server's CA.
  std::shared_ptr<platform::http::FakeClientFactory> factory_ =
      std::make_shared<platform::http::FakeClientFactory>(server_.ca_pem());
};

TEST_F(CheckTest, FoundNoneAndFailedChecksKeepThePendingUpdateAsTheyShould) {
  auto app = start(server_.url("/releases/latest.json"));
  auto updates = app->app().require_state<Updates>();
  const std::string version = app->app().config().version;  // 1.0.0

  // The manifest says "v1.4.0" and the status is expected to say "1.4.0", so the leading v is
  // dropped before the version is stored.
  offer("v1.4.0");
  auto found = updater::update_check(app->app());
  EXPECT_EQ(found, (UpdateStatus{UpdateState::available, version, "1.4.0", "Что нового", std::nullopt}));
  ASSERT_TRUE(updates->pending_update().has_value());
  EXPECT_EQ(updates->pending_update()->url, "https://h/i");
  EXPECT_EQ(updater::available_update_version(app->app()), "1.4.0");
  EXPECT_EQ(app->call("get_update_status").json, vocarin::wire::write(found));

  // A failed check replaces the status, so no version is offered any more, but it must leave the
  // pending update found earlier in place.
  server_.route("/releases/latest.json", Route::status(500, "Down"));
  auto failed = updater::update_check(app->app());
  EXPECT_EQ(failed.state, UpdateState::error);
  EXPECT_EQ(failed.version, std::nullopt);
  EXPECT_EQ(failed.error, "Не удалось проверить обновления: нет связи с сервером обновлений.");
  EXPECT_EQ(updater::available_update_version(app->app()), std::nullopt);
  EXPECT_TRUE(updates->pending_update().has_value());
  auto entries = vocarin::diagnostics::error_list().snapshot(platform::clock::now());
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().source, "обновление");
  EXPECT_EQ(entries.front().message, *failed.error);

  // Offering the running version is a successful check with nothing newer, and unlike a failure
  // this does clear the pending update.
  offer(version);
  auto same = updater::update_check(app->app());
  EXPECT_EQ(same, (UpdateStatus{UpdateState::up_to_date, version, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(updates->pending_update().has_value());
  // Three checks give three events: the failed one is emitted like the others.
  EXPECT_EQ(updates_emitted(*app), 3);
}

TEST_F(CheckTest, ANoContentAnswerClearsThePendingUpdate) {
  auto app = start(server_.url("/releases/latest.json"));
  auto updates = app->app().require_state<Updates>();
  // Puts a pending update in place by hand, so that its disappearance after the 204 answer can be
  // seen.
  updates->set_pending_update({"9.0.0", {}, {}, "https://h/old", "s", {}, false});
  Route no_content;
  no_content.status_line = "HTTP/1.1 204 No Content";
  server_.route("/releases/latest.json", no_content);
  EXPECT_EQ(updater::update_check(app->app()).state, UpdateState::up_to_date);
  EXPECT_FALSE(updates->pending_update().has_value());
}

TEST_F(CheckTest, AFailingPolicyFetchLeavesTheChecksOwnStatus) {
  std::string closed;
  {
    // The server lives only inside this block; afterwards its address is still well formed but
    // nothing listens there.
    HttpsServer gone;
    closed = gone.url("/releases/latest.json");
  }
  auto down = start(closed);
  auto status = updater::check_policy_and_updates(down->app());
  EXPECT_EQ(status.state, UpdateState::error);
  EXPECT_EQ(status.error, "Не удалось проверить обновления: нет связи с сервером обновлений.");

  offer("2.0.0");  // no policy routes: the policy fetch fails with 404
  auto app = start(server_.url("/releases/latest.json"));
  EXPECT_EQ(updater::check_policy_and_updates(app->app()).state, UpdateState::available);
  // The list is reached through a free function and not through the app, so entries from the first
  // half of the test may still be in it; only the front one is compared.
  auto entries = vocarin::diagnostics::error_list().snapshot(platform::clock::now());
  ASSERT_GE(entries.size(), 1u);
  EXPECT_EQ(entries.front().source, "политика обновлений");
  // The first app never used this server, so a request for policy.json proves that the second app
  // tried the policy. Its address is the manifest's with the last part changed:
  // /releases/latest.json leads to /releases/policy.json.
  bool asked_policy = false;
  for (const auto& r : server_.requests()) asked_policy = asked_policy || r.path == "/releases/policy.json";
  EXPECT_TRUE(asked_policy);
}

}  // namespace
