// Start-up and exit of the desktop role, each in a child process.
#include "lib/run/run.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "audio/manager/audio_manager_iface.hpp"
#include "desktop/headless/headless_backend.hpp"
#include "lib/base/app_context/app_context.hpp"
#include "lib/events/app_events.hpp"
#include "shell/cli_args.hpp"
#include "updater/updates.hpp"

namespace vocarin {
namespace {

using desktop::AppHandle;

// Writes to stderr because the exit tests run in a child process: the parent can match the child's
// output but would not see a counter changed there.
class PrintingMute : public MuteState {
 public:
  void mute_for_recording() override {}
  void unmute_after_recording() override { std::fprintf(stderr, "unmuted after recording\n"); }
};

RunParts headless_parts(AppSetup setup, std::vector<std::string> args = {"vocarin"}) {
  RunParts parts;
  parts.args = std::move(args);
  // With end_process the backend ends the child itself with the exit code, which is what
  // EXPECT_EXIT checks.
  parts.backend = std::make_unique<desktop::headless::HeadlessBackend>(desktop::headless::HeadlessOptions{.end_process = true});
  // The folder need not exist, since the setups handed in by these tests open no data files.
  parts.known_folders = std::make_shared<platform::known_folders::FakeKnownFolders>("/nonexistent");
  parts.setup = std::move(setup);
  return parts;
}

TEST(StartupDeathTest, DuplicateEventNameStops) {
  EXPECT_EXIT(
      {
        events::EventRegistrations r;
        r.register_event("engine-status", events::registration_of<EngineStatus>());
        register_events_or_stop(r);
      },
      ::testing::ExitedWithCode(101), "Another event with name engine-status is already registered!");
}

TEST(StartupDeathTest, ThrowingContextBuildStops) {
  // The exception is thrown on the large-stack thread, yet its text must reach the exit message.
  // The return type is spelled out because the lambda has no return statement to deduce it from.
  EXPECT_EXIT(build_context_on_stack_thread([]() -> desktop::AppConfiguration { throw std::runtime_error("no page"); }),
              ::testing::ExitedWithCode(101), "generated application context failed during creation: no page");
}

// Refuses the single-instance claim made while the application is built, so builder.build returns
// this error and build_or_stop puts its prefix in front.
class RefusingBackend : public desktop::headless::HeadlessBackend {
 public:
  std::expected<bool, std::string> claim_single_instance(
      const desktop::AppConfiguration&, std::function<void(std::vector<std::string>, std::string)>) override {
    return std::unexpected(std::string("instance lock unavailable"));
  }
};

TEST(StartupDeathTest, FailingBuildStops) {
  EXPECT_EXIT(
      {
        RunParts parts = headless_parts({});
        parts.backend = std::make_unique<RefusingBackend>();
        run(std::move(parts));
      },
      ::testing::ExitedWithCode(101), "failed to build Vocarin: instance lock unavailable");
}

// A setup error ends with code 1, while a failed build or a missing required state ends with 101.
TEST(StartupDeathTest, SetupErrorStopsWithCodeOne) {
  EXPECT_EXIT(run(headless_parts([](const AppHandle&, const events::EventRegistryHandle&) {
                return std::expected<void, std::string>(std::unexpected(std::string("database is locked")));
              })),
              ::testing::ExitedWithCode(1), "Failed to setup app: database is locked");
}

TEST(StartupDeathTest, MissingRequiredStateNamesTheType) {
  EXPECT_EXIT(run(headless_parts([](const AppHandle& app, const events::EventRegistryHandle&) {
                app.require_state<MuteState>();
                return std::expected<void, std::string>{};
              })),
              ::testing::ExitedWithCode(101), "vocarin::MuteState");
}

// Setup as start-up leaves it: flags and update state managed, events
// mounted; then the test's own steps.
AppSetup checked_setup(std::function<void(const AppHandle&)> then) {
  // The step is copied into the returned function, which runs after checked_setup has returned.
  return [then](const AppHandle& app, const events::EventRegistryHandle& handle) {
    events::mount_event_registry(app, handle);
    auto flags = app.require_state<CliArgs>();
    auto updates = app.require_state<Updates>();
    // The flags print as digits, so --no-tray with --update-now gives 011. The expected facility
    // count of 3 matches the single instance, autostart and updater that run adds.
    std::fprintf(stderr, "flags %d%d%d version %s facilities %zu\n", flags->start_hidden, flags->no_tray,
                 flags->update_now, updates->status().current_version.c_str(), app.facilities().size());
    // Stored under MuteState, the type on_run_event looks up at exit; stored under PrintingMute it
    // would not be found.
    app.register_state<MuteState>(std::make_shared<PrintingMute>());
    then(app);
    return std::expected<void, std::string>{};
  };
}

TEST(StartupDeathTest, RequestedExitUnmutesAndEndsWithItsCode) {
  // A request that carries a code is let through, and the exit event that follows unmutes. The
  // middle of the pattern accepts further output lines between the two texts.
  EXPECT_EXIT(run(headless_parts(checked_setup([](const AppHandle& app) { app.request_exit(0); }),
                                 {"vocarin", "--no-tray", "--update-now"})),
              ::testing::ExitedWithCode(0), "flags 011 version 0.1.0 facilities 3\n(.|\n)*unmuted after recording");
}

TEST(StartupDeathTest, SigtermUnmutesAndEndsWithZero) {
  EXPECT_EXIT(run(headless_parts(checked_setup([](const AppHandle&) {
                std::thread([] {
                  // The pause gives run time to reach its loop before the signal arrives. The
                  // thread is detached because setup has to return meanwhile.
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
                  kill(getpid(), SIGTERM);
                }).detach();
              }))),
              ::testing::ExitedWithCode(0), "unmuted after recording");
}

TEST(StartupDeathTest, LastWindowClosedKeepsRunning) {
  EXPECT_EXIT(run(headless_parts(checked_setup([](const AppHandle& app) {
                auto window = app.create_window(*app.config().window("main"));
                (*window)->close();
                // After the close has been handled, the program is still here.
                app.post_main([app] {
                  // Posting twice puts the check behind work that was already queued when the
                  // first task ran, such as the close and its exit request.
                  app.post_main([app] {
                    std::fprintf(stderr, "still running with %zu windows\n", app.window_labels().size());
                    // Code 7 belongs to this request, so seeing it shows that the close did not
                    // end the process first.
                    app.request_exit(7);
                  });
                });
              }))),
              ::testing::ExitedWithCode(7), "still running with 0 windows");
}

TEST(RunEvent, OnlyCodeLessRequestsArePrevented) {
  desktop::ExitRequest without;
  desktop::RunEvent e1 = without;
  desktop::RunEvent e2 = desktop::ExitRequest(0);
  // An empty handle is enough: the exit request branch returns before it touches app. Code 0 still
  // counts as a code, so e2 passes while e1 is refused.
  on_run_event(AppHandle(), e1);
  on_run_event(AppHandle(), e2);
  EXPECT_TRUE(std::get<desktop::ExitRequest>(e1).prevented());
  EXPECT_FALSE(std::get<desktop::ExitRequest>(e2).prevented());
}

}  // namespace
}  // namespace vocarin
