// Both sides of the recording/install gate, and the status operations.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "lib/tests/app_kit.hpp"
#include "updater/gate.hpp"
#include "updater/updates.hpp"

namespace {

using vocarin::UpdateState;
using vocarin::UpdateStatus;
using vocarin::Updates;
using vocarin::testing::AssembledApp;
using vocarin::testing::FakeProviders;
namespace updater = vocarin::updater;

// A recording and an install must exclude each other, and these tests drive both sides on one app
// with a fake transcription service. recording_start_gate() begins an engine use, begin_install()
// sets the installing flag in Updates, and each refuses while the other's mark is present. The
// marks last until end_engine_use() or end_install() is called, so every successful start needs
// its matching end. The final test covers the status that Updates also holds.
struct GateApp {
  FakeProviders fakes;
  std::unique_ptr<AssembledApp> app;
  std::shared_ptr<Updates> updates;
  GateApp() {
    AssembledApp::Options o;
    o.providers = fakes.providers();
    app = std::make_unique<AssembledApp>(std::move(o));
    updates = app->app().require_state<Updates>();
  }
  vocarin::testing::FakeTranscription& service() { return *fakes.transcription; }
};

TEST(UpdaterGate, AnInstallRefusesARecordingStartAndChangesNothing) {
  GateApp g;
  ASSERT_TRUE(updater::begin_install(g.app->app()));
  EXPECT_FALSE(updater::recording_start_gate(g.app->app(), g.service()));
  // The refused start must not have begun a use, since its caller would have none to end.
  EXPECT_EQ(g.service().begun.load(), 0);
  EXPECT_TRUE(g.updates->install_running());
  updater::end_install(g.app->app());
  EXPECT_TRUE(updater::recording_start_gate(g.app->app(), g.service()));
  EXPECT_EQ(g.service().begun.load(), 1);
}

TEST(UpdaterGate, WithoutUpdatesTheUseBegins) {
  testkit::RunningApp::Options run;
  run.config = testkit::small_config();
  // This app has no Updates in its state, so there is no installing flag to consult and no version
  // to offer.
  testkit::RunningApp bare(std::move(run));
  auto log = std::make_shared<vocarin::testing::CallLog>();
  vocarin::testing::FakeTranscription service(log);
  EXPECT_TRUE(updater::recording_start_gate(bare.app(), service));
  EXPECT_EQ(service.begun.load(), 1);
  EXPECT_EQ(updater::available_update_version(bare.app()), std::nullopt);
}

TEST(UpdaterGate, TheInstallSideRefusesASecondInstallAndARunningRecording) {
  GateApp g;
  ASSERT_TRUE(updater::begin_install(g.app->app()));
  auto second = updater::begin_install(g.app->app());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Обновление уже устанавливается");
  EXPECT_TRUE(g.updates->install_running());  // still the first install's
  updater::end_install(g.app->app());

  // Begins a use directly on the service, without passing the gate.
  g.service().begin_engine_use();
  auto busy = updater::begin_install(g.app->app());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Идёт запись или распознавание: обновите после завершения.");
  // A refused install must give its flag back, or the recording start that follows would be
  // refused too.
  EXPECT_FALSE(g.updates->install_running());
  EXPECT_TRUE(updater::recording_start_gate(g.app->app(), g.service()));  // the next recording may start
  // Uses are counted: the direct one and the one from the gate both have to end before an install
  // may begin.
  g.service().end_engine_use();
  g.service().end_engine_use();
  EXPECT_TRUE(updater::begin_install(g.app->app()));
}

TEST(UpdaterGate, RacingStartsNeverBothPass) {
  GateApp g;
  for (int round = 0; round < 300; ++round) {
    // The winner's mark outlives its round, so both sides are reset by hand; otherwise a leftover
    // mark would decide the next race.
    g.service().uses = 0;
    g.service().begun = 0;
    g.updates->clear_installing();
    // Releases both threads together to make their calls overlap. Each thread writes its own
    // result, which is read only after the joins.
    std::barrier start(2);
    bool recording = false;
    std::expected<void, std::string> install;
    std::thread a([&] {
      start.arrive_and_wait();
      recording = updater::recording_start_gate(g.app->app(), g.service());
    });
    std::thread b([&] {
      start.arrive_and_wait();
      install = updater::begin_install(g.app->app());
    });
    a.join();
    b.join();
    // Exactly one side must win: the comparison fails when both pass and also when both are
    // refused.
    ASSERT_NE(recording, install.has_value()) << "round " << round;
    if (recording) {
      EXPECT_EQ(g.service().begun.load(), 1);
      EXPECT_FALSE(g.updates->install_running());
      EXPECT_EQ(install.error(), "Идёт запись или распознавание: обновите после завершения.");
    } else {
      EXPECT_EQ(g.service().begun.load(), 0);
      EXPECT_TRUE(g.updates->install_running());
    }
  }
}

TEST(UpdaterGate, StatusIsStoredEmittedAndOffersTheAvailableVersion) {
  GateApp g;
  EXPECT_EQ(g.updates->status(), (UpdateStatus{UpdateState::unknown, "0.1.0", std::nullopt, std::nullopt, std::nullopt}));
  UpdateStatus available{UpdateState::available, "0.1.0", "1.4.0", "notes", std::nullopt};
  EXPECT_EQ(updater::set_update_status(g.app->app(), available), available);
  EXPECT_EQ(updater::available_update_version(g.app->app()), "1.4.0");
  UpdateStatus failed{UpdateState::error, "0.1.0", std::nullopt, std::nullopt, "Не удалось проверить обновления."};
  updater::set_update_status(g.app->app(), failed);
  EXPECT_EQ(g.updates->status(), failed);
  // The failed status replaces the earlier one entirely, so 1.4.0 is no longer offered.
  EXPECT_EQ(updater::available_update_version(g.app->app()), std::nullopt);
  auto names = g.app->event_names();
  EXPECT_EQ(std::ranges::count(names, std::string("update-status")), 2);
}

}  // namespace
