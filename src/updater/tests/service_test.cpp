// The update commands, the tray's update item and "--update-now" over the
// update service of the program, against the loopback server.
#include <gtest/gtest.h>

#include "diagnostics/diagnostics.hpp"
#include "updater/gate.hpp"
#include "updater/install.hpp"
#include "updater/tests/update_kit.hpp"
#include "updater/update_service.hpp"

namespace {

using nlohmann::json;
using vocarin::UpdateService;
using vocarin::testing::HttpsServer;
using vocarin::testing::rejection_text;
using vocarin::testing::UpdateApp;
using vocarin::testing::UpdateServer;
namespace updater = vocarin::updater;

// No test here gets as far as starting this script: wherever it is downloaded, its signature comes
// from another key.
const std::string kInstaller = "#!/bin/sh\nexit 0\n";

// UpdateApp leaves the update service provider empty, so the program's own service is registered
// before setup, where the commands can find it.
std::unique_ptr<UpdateApp> service_app(UpdateServer& server) {
  return std::make_unique<UpdateApp>(server, [](const desktop::AppHandle& a) {
    a.register_state(std::shared_ptr<UpdateService>(std::make_shared<updater::UpdateServiceImpl>()));
  });
}

// The states of the status events in the order window "main" received them, so a test can compare
// the whole sequence and notice an extra event.
std::vector<std::string> states(const UpdateApp& app) {
  std::vector<std::string> out;
  for (const auto& p : app.payloads("update-status")) out.push_back(p["state"]);
  return out;
}

TEST(UpdateCommands, InstallUpdateAnswersOnceAndStartsAgainAtTheGateAfterAFailure) {
  UpdateServer server;
  vocarin::testing::UpdateSigner stranger;
  server.offer("2.0.0", kInstaller, stranger.sign(kInstaller));
  auto app = service_app(server);

  // Refused at the gate, so neither a request nor a status event may follow.
  app->service().begin_engine_use();
  auto busy = app->app->call("install_update");
  EXPECT_EQ(rejection_text(busy), "Идёт запись или распознавание: обновите после завершения.");
  EXPECT_EQ(server.server.request_count(), 0u);
  EXPECT_TRUE(app->payloads("update-status").empty());
  app->service().end_engine_use();

  // Nothing pending and a newer version: the check's status, then the
  // download in the same call.
  const std::string bad_signature = "Не удалось скачать обновление: подпись обновления не подошла.";
  EXPECT_EQ(rejection_text(app->app->call("install_update")), bad_signature);
  EXPECT_EQ(states(*app), std::vector<std::string>{"available"});
  EXPECT_FALSE(app->payloads("update-progress-event").empty());
  EXPECT_EQ(server.requests_for("/installer"), 1u);
  // Again from the gate: the pending update downloaded anew, no check.
  EXPECT_EQ(rejection_text(app->app->call("install_update")), bad_signature);
  // The second download together with the unchanged manifest count shows that a failed signature
  // keeps the pending update, while its bytes are fetched again each time.
  EXPECT_EQ(server.requests_for("/installer"), 2u);
  EXPECT_EQ(server.requests_for("/releases/latest.json"), 1u);
  EXPECT_FALSE(app->updates->install_running());
}

TEST(UpdateCommands, NothingPendingWithTheNetworkDownSaysNothingNewerAfterOneErrorStatus) {
  UpdateServer down;
  down.server.stop();  // the endpoint's port closed
  auto app = service_app(down);
  // The failed check leaves nothing pending, so the caller hears that there is nothing new, and
  // the network failure shows only in the status event.
  EXPECT_EQ(rejection_text(app->app->call("install_update")), "Новых версий нет");
  EXPECT_EQ(states(*app), std::vector<std::string>{"error"});
  EXPECT_FALSE(app->updates->install_running());
}

TEST(UpdateCommands, CheckForUpdatesAnswersTheStatus) {
  UpdateServer server;
  server.offer("2.0.0", kInstaller);
  auto app = service_app(server);
  auto answer = app->app->call("check_for_updates");
  ASSERT_TRUE(answer.ok);
  auto status = json::parse(answer.json);
  EXPECT_EQ(status["state"], "available");
  EXPECT_EQ(status["version"], "2.0.0");
  // The check stores the status it answers, so asking for it later gives the same JSON.
  EXPECT_EQ(app->app->call("get_update_status").json, answer.json);
}

TEST(UpdateTray, WithoutAKnownVersionOnlyChecksWithOneInstallsAndShowsTheFailure) {
  UpdateServer server;
  vocarin::testing::UpdateSigner stranger;
  server.offer("2.0.0", kInstaller, stranger.sign(kInstaller));
  auto app = service_app(server);
  // Calls the free function and not the service method, which would hand the work to another
  // thread, so the counts can be read as soon as it returns.
  updater::tray_update_task(app->handle());
  EXPECT_EQ(server.requests_for("/releases/latest.json"), 1u);
  EXPECT_EQ(server.requests_for("/installer"), 0u);
  EXPECT_EQ(updater::available_update_version(app->handle()), "2.0.0");

  // The first call left 2.0.0 known, so this one goes straight to the installer and the manifest
  // count stays at 1.
  updater::tray_update_task(app->handle());
  EXPECT_EQ(server.requests_for("/releases/latest.json"), 1u);
  EXPECT_EQ(server.requests_for("/installer"), 1u);
  // The tray has no caller to answer, so the failure is shown as an overlay message.
  auto calls = app->fakes.log->calls();
  EXPECT_NE(std::ranges::find(calls, "overlay_show_message Не удалось скачать обновление: подпись обновления не подошла."),
            calls.end());
}

TEST(UpdateNow, AnUpToDateProgramChecksOnceAndAFailedInstallIsKept) {
  UpdateServer server;
  server.offer_nothing_newer();
  // The policy names 2.0.0 while the manifest offers only 0.0.1. The installer must stay
  // unrequested, so the policy's version alone does not start a download.
  server.serve_policy("2.0.0", std::string(64, 'a'));
  auto app = service_app(server);
  updater::update_now_task(app->handle());
  EXPECT_EQ(server.requests_for("/releases/policy.json"), 1u);
  EXPECT_EQ(server.requests_for("/releases/policy.json.sig"), 1u);
  EXPECT_EQ(server.requests_for("/releases/latest.json"), 1u);
  EXPECT_EQ(server.requests_for("/installer"), 0u);

  vocarin::testing::UpdateSigner stranger;
  // The first run left nothing to install, so the same application has to read the replaced
  // manifest before it can reach the installer.
  server.offer("2.0.0", kInstaller, stranger.sign(kInstaller));
  updater::update_now_task(app->handle());
  EXPECT_EQ(server.requests_for("/installer"), 1u);
  // The task returns nothing to its caller, so the failure has to be found in the diagnostics
  // list.
  auto entries = vocarin::diagnostics::error_list().snapshot(platform::clock::now());
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().source, "обновление");
  EXPECT_EQ(entries.front().message, "Не удалось скачать обновление: подпись обновления не подошла.");
}

}  // namespace
