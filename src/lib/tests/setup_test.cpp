// setup_app over a temporary data folder with recording providers: the
// order of the steps, what a first start leaves on disk, and the failures
// that stop it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app_kit.hpp"
#include "settings/changes.hpp"
#include "settings/store.hpp"
#include "store/history_db.hpp"

namespace vocarin::testing {
namespace {

// Runs the program's setup against recording providers and compares the log of their calls, the
// files on disk and the registered states. Constructing AssembledApp already runs the setup, so
// options, fakes and folder contents have to be ready before that line and the results are read
// after it. A success must match the full list of steps, and a failure must stop at its own step
// with an exact error text. The schema version is read through a separate read-only connection,
// and a database that cannot be opened or queried gives a marker text that fails the comparison.
std::string user_version(const fs::path& db_path) {
  sqlite3* db = nullptr;
  std::string out = "<unreadable>";
  // Read-only without the create flag, so checking a database that does not exist cannot bring one
  // into being.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      out = std::to_string(sqlite3_column_int64(stmt, 0));
    }
    // Reached even when the prepare failed; finalizing a null statement does nothing.
    sqlite3_finalize(stmt);
  }
  // SQLite usually hands back a handle even when opening fails, so it is closed on both paths.
  sqlite3_close_v2(db);
  return out;
}

// The full log of provider calls on a normal start, compared by equality, so order and number both
// count: overlay_settle has to appear exactly twice. Steps that call no provider leave gaps in the
// numbering.
const std::vector<std::string> kAllSteps = {
    "load_policy_state",          // 2
    "audio_manager",              // 4
    "paste_state",                // 5
    "clipboard",                  // 5
    "live_slot",                  // 7
    "restore_mute_marker",        // 8
    "model_catalog",              // 9
    "compute_devices",            // 10
    "create_transcription_service",
    "spawn_unload_guard_thread",
    "spawn_engine_setup_thread",
    "start_shortcuts",            // 11
    "start_device_watcher",       // 12
    "overlay",                    // 13
    "overlay_settle",
    "overlay_settle",             // 14: the shell settings, with the tray
    "update_service",             // 16
    "start_update_tasks",
};

TEST(Setup, FirstStartInAnEmptyFolder) {
  FakeProviders fakes;
  AssembledApp::Options options;
  options.providers = fakes.providers();
  AssembledApp app(std::move(options));
  ASSERT_TRUE(app.setup_result()) << app.setup_result().error();
  const fs::path data = app.data_dir();

  EXPECT_EQ(fakes.log->calls(), kAllSteps);
  EXPECT_EQ(user_version(data / "vocarin.db"), "2");
  // A first start serves the defaults without writing them, so no settings file may exist yet.
  EXPECT_FALSE(fs::exists(data / "settings.json"));
  EXPECT_EQ(app.call("get_settings").json, wire::write(settings::Settings::defaults()));
  // The shortcut service is given the settings in force at its start, here the defaults.
  EXPECT_EQ(fakes.shortcut_snapshot, settings::Settings::defaults());

  // Each file is resolved on its own (policy, settings, database, marker,
  // models) and handed over in the data folder.
  EXPECT_EQ(app.folders().calls(), 5);
  EXPECT_EQ(fakes.policy_file, data / "update-policy.json");
  EXPECT_EQ(fakes.policy_key, "");  // no "updater" entry
  EXPECT_EQ(fakes.mute_marker, data / "mute.marker");
  EXPECT_EQ(fakes.models_folder, data / "models");

  // What the providers made is what the program finds.
  const auto& a = app.app();
  // These compare with the very objects the fakes handed out, so a second instance made along the
  // way would fail.
  EXPECT_EQ(a.find_state<PolicyState>(), fakes.policy);
  EXPECT_EQ(a.find_state<AudioManager>(), fakes.audio);
  EXPECT_EQ(a.find_state<Clipboard>(), fakes.clipboard);
  EXPECT_EQ(a.find_state<TranscriptionService>(), fakes.transcription);
  EXPECT_EQ(a.find_state<ShortcutService>(), fakes.shortcuts);
  // For these states only the presence is checked, not which object it is.
  for (bool present : {a.find_state<PasteState>() != nullptr, a.find_state<LiveSlot>() != nullptr,
                       a.find_state<MuteState>() != nullptr, a.find_state<ModelManager>() != nullptr,
                       a.find_state<ComputeDevices>() != nullptr, a.find_state<Overlay>() != nullptr,
                       a.find_state<UpdateService>() != nullptr, a.find_state<store::HistoryDb>() != nullptr,
                       a.find_state<settings::ShellEffects>() != nullptr}) {
    EXPECT_TRUE(present);
  }
  EXPECT_NE(app.backend().tray("main"), nullptr);
  ASSERT_NE(app.backend().window("main"), nullptr);
  EXPECT_TRUE(app.backend().window("main")->is_visible());
}

TEST(Setup, UpdaterKeyReachesThePolicy) {
  FakeProviders fakes;
  AssembledApp::Options options;
  options.providers = fakes.providers();
  // Given as an option here; the policy provider must receive it unchanged, where a start without
  // it passes an empty string.
  options.updater_pubkey = "RWTkey";
  AssembledApp app(std::move(options));
  ASSERT_TRUE(app.setup_result());
  EXPECT_EQ(fakes.policy_key, "RWTkey");
}

TEST(Setup, UpdateNowStartsTheInstallAfterTheBackgroundTask) {
  // The run with false shows that the extra step comes from the flag alone; the rest of the order
  // must be the same in both.
  for (bool update_now : {false, true}) {
    SCOPED_TRACE(update_now);
    FakeProviders fakes;
    AssembledApp::Options options;
    options.providers = fakes.providers();
    options.cli.update_now = update_now;
    AssembledApp app(std::move(options));
    ASSERT_TRUE(app.setup_result());
    auto expected = kAllSteps;
    if (update_now) expected.push_back("start_update_now_task");
    EXPECT_EQ(fakes.log->calls(), expected);
  }
}

TEST(Setup, StartHiddenWithTheTrayShowsNoWindow) {
  AssembledApp::Options options;
  options.cli.start_hidden = true;
  AssembledApp app(std::move(options));
  ASSERT_TRUE(app.setup_result());
  EXPECT_NE(app.backend().tray("main"), nullptr);
  // The window must not have been created at all; one that exists but is hidden would fail this.
  EXPECT_EQ(app.backend().window("main"), nullptr);
}

TEST(Setup, FailuresStopAtTheirStep) {
  struct Case {
    std::string name;
    // Counts folder resolutions from 1; 0 means that none fails.
    int fail_folder_at = 0;
    // Receives the data folder before setup runs, to place something in its way.
    std::function<void(const fs::path&)> prepare;
    // Adjusts the fakes or swaps a single provider function; left empty where the case needs
    // neither.
    std::function<void(FakeProviders&, Providers&)> change;
    std::string error;
    std::vector<std::string> steps_run;
  };
  // The first two cases both end at the database, once while its folder is resolved and once while
  // the file is opened, so their steps are the same. A failing model_catalog is in its own list
  // because the fake logs the call before it reports the error.
  const std::vector<Case> cases = {
      {"resolver fails at its third call", 3, nullptr, nullptr, "no roaming folder for this user",
       {"load_policy_state", "audio_manager", "paste_state", "clipboard"}},
      {"a folder named vocarin.db",
       0,
       [](const fs::path& data) { fs::create_directories(data / "vocarin.db"); },
       nullptr,
       "unable to open database file",
       {"load_policy_state", "audio_manager", "paste_state", "clipboard"}},
      {"the model catalog fails",
       0,
       nullptr,
       [](FakeProviders& fakes, Providers&) { fakes.catalog_failure = "Не удалось создать папку custom: File exists"; },
       "Не удалось создать папку custom: File exists",
       {"load_policy_state", "audio_manager", "paste_state", "clipboard", "live_slot", "restore_mute_marker",
        "model_catalog"}},
      {"the engine record cannot be made",
       0,
       nullptr,
       [](FakeProviders&, Providers& p) {
         // Takes the place of the recording function and logs nothing, so this case's list ends at
         // compute_devices although setup did reach this step.
         p.create_transcription_service = [](const desktop::AppHandle&, std::shared_ptr<ModelManager>,
                                             std::function<settings::Settings()>)
             -> std::expected<std::shared_ptr<TranscriptionService>, std::string> {
           return std::unexpected(std::string("No such file or directory"));
         };
       },
       "No such file or directory",
       {"load_policy_state", "audio_manager", "paste_state", "clipboard", "live_slot", "restore_mute_marker",
        "model_catalog", "compute_devices"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProviders fakes;
    AssembledApp::Options options;
    options.providers = fakes.providers();
    // Has to come before the options are moved into the app, since setup runs during construction.
    if (c.change) c.change(fakes, options.providers);
    options.fail_folder_at = c.fail_folder_at;
    options.prepare = c.prepare;
    AssembledApp app(std::move(options));
    ASSERT_FALSE(app.setup_result());
    EXPECT_EQ(app.setup_result().error(), c.error);
    EXPECT_EQ(fakes.log->calls(), c.steps_run);
    // The tray comes later than every failure tried here, so none may exist. The same holds for
    // the transcription service, even in the last case, where making it is what fails.
    EXPECT_EQ(app.backend().tray("main"), nullptr);
    EXPECT_EQ(app.app().find_state<TranscriptionService>(), nullptr);
  }
}

TEST(Setup, WithoutProvidersOnlySetupsOwnStateExists) {
  AssembledApp app({});
  ASSERT_TRUE(app.setup_result()) << app.setup_result().error();
  const auto& a = app.app();
  // Settings, history and the event registry are made by setup itself, so they exist without
  // providers; the states checked for null below come from providers.
  EXPECT_NE(a.find_state<settings::SettingsStore>(), nullptr);
  EXPECT_NE(a.find_state<store::HistoryDb>(), nullptr);
  EXPECT_NE(a.find_state<events::TypedEventRegistry>(), nullptr);
  EXPECT_EQ(a.find_state<PolicyState>(), nullptr);
  EXPECT_EQ(a.find_state<AudioManager>(), nullptr);
  EXPECT_EQ(a.find_state<ModelManager>(), nullptr);
  EXPECT_EQ(a.find_state<UpdateService>(), nullptr);
  EXPECT_NE(app.backend().tray("main"), nullptr);
  EXPECT_TRUE(fs::is_directory(app.data_dir()));
  EXPECT_EQ(user_version(app.data_dir() / "vocarin.db"), "2");
  // The history works without any neighbour.
  EXPECT_EQ(app.call("get_history").json, "[]");
}

}  // namespace
}  // namespace vocarin::testing
