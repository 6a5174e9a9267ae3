// The application as start-up assembles it, on the headless backend: the
// typed events and the command list collected, `CliArgs` and `Updates`
// managed, the real dispatcher installed and `setup_app` run over a
// temporary data folder with whatever providers the test hands in. The
// fakes record every call of setup into one shared log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/events/app_events.hpp"
#include "kit/app/idle_audio.hpp"
#include "desktop/headless/headless_backend.hpp"
#include "kit/app/idle_transcription.hpp"
#include "kit/desktop/running_app.hpp"
#include "lib/command_list.hpp"
#include "lib/dispatcher.hpp"
#include "lib/setup.hpp"
#include "platform/known_folders/known_folders.hpp"
#include "shell/cli_args.hpp"
#include "updater/updates.hpp"

namespace vocarin::testing {

namespace fs = std::filesystem;

// Owns a fresh folder for the lifetime of the object and deletes it with its contents at the end.
// Copying is off because two owners would delete the same folder, which also keeps AssembledApp
// from being copied or moved.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vocarin-setup-XXXXXX").string();
    // mkdtemp creates the folder and writes the chosen name over the six X characters in place, so
    // pattern holds the real path only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor; the result is ignored and leftovers stay behind.
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The log of what setup called, in order.
class CallLog {
 public:
  // May be called from several threads at once; the order of the log is the order in which callers
  // got the lock.
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(what));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    // The copy is made while the lock is held, so a test can walk its result while other threads
    // go on adding.
    return calls_;
  }

 private:
  // Mutable so that the const reader can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// VOCARIN_DATA_DIR pointing at a folder; optionally failing from the Nth
// resolution on.
class DataDirFolders final : public platform::known_folders::KnownFolders {
 public:
  // Hands the Linux folder lookup a replacement for the environment: VOCARIN_DATA_DIR answers with
  // dir and other names are unset, so the variables of the test machine play no part. The path
  // text is copied into the lambda and does not depend on the argument's lifetime.
  explicit DataDirFolders(fs::path dir, int fail_at = 0)
      : inner_([dir = dir.string()](const char* name) -> std::optional<std::string> {
          if (std::string_view(name) == "VOCARIN_DATA_DIR") return dir;
          return std::nullopt;
        }),
        fail_at_(fail_at) {}
  std::expected<fs::path, std::string> app_data_dir(std::string_view identifier) const override {
    // Counts before deciding, so refused calls count too. With fail_at 3, calls 1 and 2 succeed
    // and call 3 and later ones fail; with 0 none is refused here. setup_app resolves once per
    // data file, in the order update-policy.json, settings.json, vocarin.db, mute.marker, models,
    // so the number selects a step if nothing else has asked before.
    const int n = ++calls_;
    if (fail_at_ > 0 && n >= fail_at_) return std::unexpected(std::string("no roaming folder for this user"));
    return inner_.app_data_dir(identifier);
  }
  int calls() const { return calls_; }

 private:
  platform::known_folders::LinuxKnownFolders inner_;
  int fail_at_;
  // Mutable because the counted method is const, atomic because the folder may be resolved from
  // more than one thread.
  mutable std::atomic<int> calls_{0};
};

// ------------------------------------------------------------------ fakes

class FakePolicy final : public PolicyState {
 public:
  PolicyStatus status{PolicyMode::voluntary, "0.2.0", std::nullopt};
  // The status last handed out by status_if_changed; empty until its first call.
  std::optional<PolicyStatus> last_emitted;
  // Text that makes accept_policy fail; while empty, the call succeeds. digest_failure does the
  // same for check_installer_digest.
  std::optional<std::string> accept_failure;
  std::optional<std::string> digest_failure;
  std::optional<std::int64_t> seconds_to_change;
  std::atomic<int> accepted{0};
  PolicyStatus policy_status() const override { return status; }
  std::expected<void, std::string> accept_policy(std::string_view, std::string_view,
                                                 std::optional<std::int64_t>) override {
    // Counted before the failure check, so refused attempts are included.
    ++accepted;
    if (accept_failure) return std::unexpected(*accept_failure);
    return {};
  }
  std::optional<std::int64_t> seconds_to_policy_change() const override { return seconds_to_change; }
  std::expected<void, std::string> check_installer_digest(std::string_view, std::string_view) const override {
    if (digest_failure) return std::unexpected(*digest_failure);
    return {};
  }
  std::optional<PolicyStatus> status_if_changed() override {
    // An empty optional is unequal to a status, so the first call reports the current one. Later
    // calls return nothing until a test changes status, and then report the new value once.
    if (last_emitted == status) return std::nullopt;
    last_emitted = status;
    return status;
  }
};

// Overrides what the tests steer and takes the remaining audio behaviour from IdleAudio.
class FakeAudio final : public testkit::IdleAudio {
 public:
  float level_value = 0.25f;
  // A listing that throws instead of completing.
  bool throw_on_list = false;
  float level() const override { return level_value; }
  void close_idle_recorder() override {}
  void list_microphones(const desktop::AppHandle& app, Completion<std::vector<MicrophoneInfo>> done) override {
    // Throws before done is passed on, so the caller gets an exception and no completion at all.
    if (throw_on_list) throw std::runtime_error("device enumeration crashed");
    // Answers from a blocking worker, after this method may have returned, whereas the two methods
    // below call done before they return. Callers thus meet both timings. The lambda keeps its own
    // copy of done.
    app.runtime().spawn_blocking([done] { done(std::vector<MicrophoneInfo>{{"mic-1", "USB", true, 2}}); });
  }
  void test_microphone(const desktop::AppHandle&, Completion<MicrophoneTest> done) override {
    done(MicrophoneTest{0.5f, true, false});
  }
  void list_output_devices(const desktop::AppHandle&, Completion<std::vector<OutputDevice>> done) override {
    done(std::unexpected(std::string("Не удалось получить список устройств")));
  }
};

class FakePaste final : public PasteState {
 public:
  bool has_last_insertion() const override { return false; }
  void capture_paste_target() override {}
  std::optional<std::string> paste_target_title() const override { return std::nullopt; }
  std::expected<void, std::string> insert_transcript(std::string_view, const settings::Settings&,
                                                     const std::function<bool()>&) override {
    return {};
  }
};

class FakeClipboard final : public Clipboard {
 public:
  std::expected<void, std::string> set_clipboard_text(const std::string& text) override {
    // Commands may set the text off the test's thread, so the list is changed under the lock.
    std::lock_guard lock(mutex);
    texts.push_back(text);
    return {};
  }
  // Public along with texts: a test that reads the list while commands may still run has to hold
  // it.
  std::mutex mutex;
  std::vector<std::string> texts;
};

class FakeLiveSlot final : public LiveSlot {
 public:
  bool occupied() const override { return false; }
};

class FakeMute final : public MuteState {
 public:
  void mute_for_recording() override {}
  void unmute_after_recording() override {
    ++unmutes;
    // A null log is allowed; the call is then counted but not recorded.
    if (log) log->add("unmute_after_recording");
  }
  std::atomic<int> unmutes{0};
  std::shared_ptr<CallLog> log;  // optional
};

class FakeModels final : public ModelManager {
 public:
  // Keeps the folder the catalog factory received, so models_folder() returns the path setup
  // resolved.
  explicit FakeModels(fs::path folder) : folder_(std::move(folder)) {}
  std::vector<ModelInfo> list_models(const std::string&) override { return {}; }
  std::optional<fs::path> resolve_model_path(const std::string&) override { return std::nullopt; }
  void cancel_download(const std::string&) override {}
  const fs::path& models_folder() const override { return folder_; }
  std::optional<ModelCapabilities> catalog_capabilities(const std::string&) const override { return std::nullopt; }
  void get_models(const desktop::AppHandle&,
                  std::function<void(std::expected<std::vector<ModelInfo>, std::string>)> done) override {
    done(std::vector<ModelInfo>{});
  }
  void download_model(const desktop::AppHandle&, std::string, Done done) override {
    // Refuses each download before returning, which gives tests a fixed error to follow through
    // the dispatcher; selecting and deleting succeed at once.
    done(std::unexpected(std::string("Модель уже скачивается")));
  }
  void download_and_select_model(const desktop::AppHandle&, std::string, Done done) override { done({}); }
  void delete_model(const desktop::AppHandle&, std::string, Done done) override { done({}); }

 private:
  fs::path folder_;
};

class FakeDevices final : public ComputeDevices {
 public:
  void list_compute_devices(const desktop::AppHandle&,
                            std::function<void(std::expected<std::vector<ComputeDevice>, std::string>)> done) override {
    done(std::vector<ComputeDevice>{{"cpu", "Processor", "cpu", false, 0}});
  }
};

// Stands in for the engine record: the fields are set by the test and returned unchanged, and the
// thread starters just write to the log, so no engine thread runs.
class FakeTranscription final : public testkit::IdleTranscription {
 public:
  explicit FakeTranscription(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  EngineStatus status{EngineState::loaded, "tiny", std::nullopt};
  std::optional<LoadedModelInfo> loaded;
  std::uint32_t pid = 0;
  bool gpu_blocked = false;
  EngineStatus engine_status() const override { return status; }
  std::optional<LoadedModelInfo> loaded_model_capabilities() const override { return loaded; }
  bool gpu_blocked_for_setting() const override { return gpu_blocked; }
  std::uint32_t worker_pid() const override { return pid; }
  // Engine uses begun and not yet ended, and every begin so far.
  std::atomic<int> uses{0};
  // Does not go down again. After two begins and one end, begun is 2, uses is 1 and busy() is
  // true; after the second end, busy() is false while begun still shows the past use.
  std::atomic<int> begun{0};
  bool busy() const override { return uses.load() != 0; }
  void spawn_engine_setup_thread() override { log_->add("spawn_engine_setup_thread"); }
  // setup_app starts the guard before the engine setup, so this entry comes first in the log.
  void spawn_unload_guard_thread() override { log_->add("spawn_unload_guard_thread"); }
  void unload_engine(const desktop::AppHandle&, std::function<void(std::expected<void, std::string>)> done) override {
    // Answers, then fails: the answer already given stands.
    done({});
    // Reached after done has run, so a caller that turns exceptions into a failure answer must not
    // answer a second time.
    throw std::runtime_error("worker pipe closed");
  }
  std::expected<void, std::string> unload_engine_checked() override {
    // Counts attempts, refused ones included; unload_refusal then decides the result.
    ++unloads;
    if (unload_refusal) return std::unexpected(*unload_refusal);
    return {};
  }
  // Text for refusing the unload; while empty, unload_engine_checked succeeds.
  std::optional<std::string> unload_refusal;
  std::atomic<int> unloads{0};
  void begin_engine_use() override {
    ++uses;
    ++begun;
  }
  void end_engine_use() override { --uses; }

 private:
  std::shared_ptr<CallLog> log_;
};

class FakeShortcuts final : public ShortcutService {
 public:
  // Returned as is by shortcut_status, so a test sets it to imitate a hotkey problem kept in the
  // service.
  std::optional<std::string> error;
  std::expected<void, std::string> register_bindings(const BindingTexts&) override { return {}; }
  std::optional<std::string> shortcut_status() const override { return error; }
  std::expected<void, std::string> start_shortcut_capture(const desktop::AppHandle&) override { return {}; }
  std::expected<void, std::string> stop_shortcut_capture(const desktop::AppHandle&) override { return {}; }
  void toggle_recording_from_tray(const desktop::AppHandle&) override {}
};

class FakeOverlay final : public Overlay {
 public:
  explicit FakeOverlay(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void overlay_settle(const desktop::AppHandle&) override { log_->add("overlay_settle"); }
  void overlay_show_message(const desktop::AppHandle&, std::string text) override {
    // The text is part of the log entry, so a message "hi" is found as "overlay_show_message hi".
    // The recording and phase calls leave no entry.
    log_->add("overlay_show_message " + text);
  }
  void overlay_show_recording(const desktop::AppHandle&) override {}
  void overlay_set_phase(const desktop::AppHandle&, OverlayPhase, std::string, std::string, std::optional<std::string>,
                         bool) override {}

 private:
  std::shared_ptr<CallLog> log_;
};

// Records which background tasks setup started without running them; checks and installs answer at
// once with fixed results.
class FakeUpdates final : public UpdateService {
 public:
  explicit FakeUpdates(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void start_update_tasks(const desktop::AppHandle&) override { log_->add("start_update_tasks"); }
  void start_update_now_task(const desktop::AppHandle&) override { log_->add("start_update_now_task"); }
  void tray_update_task(const desktop::AppHandle&) override {}
  std::optional<std::string> available_update_version(const desktop::AppHandle&) const override {
    return std::nullopt;
  }
  UpdateStatus get_update_status_impl(const desktop::AppHandle&) const override { return {}; }
  void check_for_updates_impl(const desktop::AppHandle&, std::function<void(UpdateStatus)> done) override {
    UpdateStatus status;
    // The check answers "up to date" for 0.1.0, the version AssembledApp also gives to Updates.
    status.state = UpdateState::up_to_date;
    status.current_version = "0.1.0";
    done(status);
  }
  void install_update_impl(const desktop::AppHandle&,
                           std::function<void(std::expected<void, std::string>)> done) override {
    done(std::unexpected(std::string("Новых версий нет")));
  }

 private:
  std::shared_ptr<CallLog> log_;
};

// Every provider filled with a recording fake; the objects stay reachable.
struct FakeProviders {
  // Has to stay above transcription: members are initialised in declaration order, and that one's
  // initialiser copies this pointer.
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakePolicy> policy = std::make_shared<FakePolicy>();
  std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeTranscription> transcription = std::make_shared<FakeTranscription>(log);
  std::shared_ptr<FakeShortcuts> shortcuts = std::make_shared<FakeShortcuts>();
  // What load_policy_state received.
  std::string policy_key = "<not called>";
  fs::path policy_file;
  fs::path mute_marker;
  fs::path models_folder;
  // When set, the model catalog factory returns this text as its error.
  std::optional<std::string> catalog_failure;
  // Empty until start_shortcuts runs, then the settings setup read for the hotkeys.
  std::optional<settings::Settings> shortcut_snapshot;

  // The lambdas hold a pointer to this object, so it must stay at its address and outlive each use
  // of the returned Providers; a copy of the struct would not receive what they record.
  Providers providers() {
    Providers p;
    p.load_policy_state = [this](const fs::path& file, const std::string& key, const std::string&) {
      log->add("load_policy_state");
      policy_file = file;
      policy_key = key;
      return std::shared_ptr<PolicyState>(policy);
    };
    p.audio_manager = [this](const desktop::AppHandle&) {
      log->add("audio_manager");
      return std::shared_ptr<AudioManager>(audio);
    };
    p.paste_state = [this](const desktop::AppHandle&) {
      log->add("paste_state");
      // Made on the spot and not kept here, so a test reaches it through the managed state; the
      // same holds for the live slot, mute, models, devices, overlay and updates.
      return std::shared_ptr<PasteState>(std::make_shared<FakePaste>());
    };
    p.clipboard = [this](const desktop::AppHandle&) {
      log->add("clipboard");
      return std::shared_ptr<Clipboard>(clipboard);
    };
    p.live_slot = [this](const desktop::AppHandle&) {
      log->add("live_slot");
      return std::shared_ptr<LiveSlot>(std::make_shared<FakeLiveSlot>());
    };
    p.restore_mute_marker = [this](const fs::path& marker) {
      log->add("restore_mute_marker");
      mute_marker = marker;
      // Created without a log, so unmuting shows in its counter alone.
      return std::shared_ptr<MuteState>(std::make_shared<FakeMute>());
    };
    p.model_catalog = [this](const fs::path& folder, events::ModelEventSink)
        -> std::expected<std::shared_ptr<ModelManager>, std::string> {
      log->add("model_catalog");
      models_folder = folder;
      // Checked after the call and the folder are recorded, so a test can still see both when the
      // catalog fails.
      if (catalog_failure) return std::unexpected(*catalog_failure);
      return std::make_shared<FakeModels>(folder);
    };
    p.compute_devices = [this](const desktop::AppHandle&) {
      log->add("compute_devices");
      return std::shared_ptr<ComputeDevices>(std::make_shared<FakeDevices>());
    };
    p.create_transcription_service = [this](const desktop::AppHandle& app, std::shared_ptr<ModelManager> models,
                                            std::function<settings::Settings()> reader)
        -> std::expected<std::shared_ptr<TranscriptionService>, std::string> {
      log->add("create_transcription_service");
      // What the service is built over is already in place.
      if (!models || app.find_state<ModelManager>() != models || !reader) {
        // Returned when the manager is null, is not the one already managed, or the settings
        // reader is empty. setup_app passes it on, so a wrong order of steps shows up as a failed
        // setup result.
        return std::unexpected(std::string("built over the wrong objects"));
      }
      return transcription;
    };
    p.start_shortcuts = [this](const desktop::AppHandle&, const settings::Settings& snapshot) {
      log->add("start_shortcuts");
      shortcut_snapshot = snapshot;
      return std::shared_ptr<ShortcutService>(shortcuts);
    };
    p.start_device_watcher = [this](const desktop::AppHandle&) { log->add("start_device_watcher"); };
    p.overlay = [this](const desktop::AppHandle&) {
      log->add("overlay");
      return std::shared_ptr<Overlay>(std::make_shared<FakeOverlay>(log));
    };
    p.update_service = [this](const desktop::AppHandle&) {
      log->add("update_service");
      return std::shared_ptr<UpdateService>(std::make_shared<FakeUpdates>(log));
    };
    return p;
  }
};

// ------------------------------------------------------------ application

class AssembledApp {
 public:
  struct Options {
    Providers providers;
    CliArgs cli;
    int fail_folder_at = 0;  // resolution number that fails (0: none)
    // Shorthand for an entry that holds a key alone; updater_entry replaces it when both are set,
    // because it is assigned later.
    std::optional<std::string> updater_pubkey;  // an "updater" entry with this key
    std::optional<nlohmann::json> updater_entry;  // the whole "updater" entry
    // Runs on the main thread before setup (extra managed state).
    std::function<void(const desktop::AppHandle&)> before_setup;
    bool with_window_entry = true;
    // Runs on the data folder before the application starts.
    std::function<void(const fs::path&)> prepare;
  };

  explicit AssembledApp(Options options) : options_(std::move(options)) {
    // Points at a "data" subfolder of the temporary folder. Only prepare makes this constructor
    // create it, so without prepare the start begins with no data folder.
    folders_ = std::make_shared<DataDirFolders>(data_dir(), options_.fail_folder_at);
    if (options_.prepare) {
      fs::create_directories(data_dir());
      options_.prepare(data_dir());
    }
    events::EventRegistrations registrations;
    (void)events::register_app_events(registrations);
    commands::describe_commands(types_);
    // Collected after the commands into the same type registry, as run does, and before the
    // application exists, because the setup lambda reads handle_.
    handle_ = registrations.collect(types_);

    testkit::RunningApp::Options run;
    run.config = testkit::small_config();
    run.config.product_name = "Vocarin";
    if (!options_.with_window_entry) run.config.windows.clear();
    // The nested braces build a JSON object with one member, "pubkey".
    if (options_.updater_pubkey) run.config.facility_settings["updater"] = {{"pubkey", *options_.updater_pubkey}};
    if (options_.updater_entry) run.config.facility_settings["updater"] = *options_.updater_entry;
    run.known_folders = folders_;
    run.invoke = commands::invoke_handler;
    // The framework would stop the process on a failed setup: the result is
    // kept for the test instead.
    run.setup = [this](const desktop::AppHandle& app) -> std::expected<void, std::string> {
      // Managed before setup_app, which looks up CliArgs in its last steps to decide whether to
      // start the immediate update.
      app.register_state(std::make_shared<CliArgs>(options_.cli));
      app.register_state(std::make_shared<Updates>("0.1.0"));
      if (options_.before_setup) options_.before_setup(app);
      result_ = setup_app(app, handle_, options_.providers);
      // Reports success even when setup_app failed, so the application keeps running and a test
      // can inspect what was registered before the failing step.
      return {};
    };
    // Applies the same exit rule as on_run_event: a request without a code is refused. The
    // unmuting at exit is left out.
    run.on_run = [](const desktop::AppHandle&, desktop::RunEvent& event) {
      if (auto* request = std::get_if<desktop::ExitRequest>(&event)) {
        if (!request->code) request->prevent();
      }
    };
    // Built last, because the setup lambda uses options_, handle_ and result_ through this.
    app_ = std::make_unique<testkit::RunningApp>(std::move(run));
  }

  const std::expected<void, std::string>& setup_result() const { return result_; }
  const desktop::AppHandle& app() const { return app_->app(); }
  desktop::headless::HeadlessBackend& backend() const { return app_->backend(); }
  fs::path data_dir() const { return folder_.path() / "data"; }
  const DataDirFolders& folders() const { return *folders_; }
  const wire::TypeRegistry& types() const { return types_; }

  desktop::CommandAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) const {
    // The answer arrives through a future and may be completed on another thread. The wait is
    // bounded so that a command that does not answer fails the test instead of hanging it.
    auto answer = backend().invoke_for_test(name, std::move(args));
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Marks the test as failed but lets it go on with a default answer.
      ADD_FAILURE() << name << " was not answered";
      return {};
    }
    return answer.get();
  }

  // The events window "main" received so far.
  std::vector<std::string> event_names() const {
    // Lets queued deliveries finish first; otherwise an event just emitted could be missing from
    // the list.
    backend().drain();
    std::vector<std::string> names;
    // Without a window "main" the result is an empty list, not a failure.
    if (auto window = backend().window("main")) {
      for (const auto& e : window->events()) names.push_back(e.name);
    }
    return names;
  }

 private:
  Options options_;
  TempFolder folder_;
  std::shared_ptr<DataDirFolders> folders_;
  wire::TypeRegistry types_;
  events::EventRegistryHandle handle_;
  // Starts as success, so it says something about setup only once the setup lambda has run.
  std::expected<void, std::string> result_;
  // Declared last and so destroyed first: the application goes away while the options, folders and
  // handle its callbacks use still exist, and before the temporary folder is deleted.
  std::unique_ptr<testkit::RunningApp> app_;
};

// The JSON string a rejection carries.
inline std::string rejection_text(const desktop::CommandAnswer& answer) {
  // A command that unexpectedly succeeded yields a marked text, so a comparison with the expected
  // error fails and shows the answer.
  if (answer.ok) return "<resolved " + answer.json + ">";
  // With exceptions off, invalid JSON gives a discarded value that is not a string. It ends in the
  // "<rejected ...>" form, as an object or number does, while a JSON string is returned without
  // its quotes.
  auto value = nlohmann::json::parse(answer.json, nullptr, false);
  return value.is_string() ? value.get<std::string>() : "<rejected " + answer.json + ">";
}

}  // namespace vocarin::testing
