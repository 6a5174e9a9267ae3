// Stand-ins for the services the shell looks up, and a running headless
// application that holds them with a settings store in a temporary folder.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/app/idle_audio.hpp"
#include "audio/manager/audio_manager_iface.hpp"
#include "desktop/headless/headless_backend.hpp"
#include "kit/app/idle_transcription.hpp"
#include "kit/desktop/running_app.hpp"
#include "models/manager/model_manager_iface.hpp"
#include "platform/shell/shell.hpp"
#include "settings/changes.hpp"
#include "shell/cli_args.hpp"
#include "shell/shell_settings.hpp"
#include "shortcuts/shortcut_service_iface.hpp"
#include "transcription/transcription_service_iface.hpp"
#include "updater/update_service_iface.hpp"

namespace vocarin::shell::testing {

// Sets only what the shell tests vary; the other fields keep their defaults.
inline ModelInfo model(std::string id, std::string name, ModelStatus status) {
  ModelInfo m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.status = status;
  return m;
}

// A model manager over a fixed list. The mutex guards the list and the recorded cancellations, so
// tests may change or read them while the application's threads call in. The folder is never
// changed and is returned by reference without the lock.
class FakeModels final : public ModelManager {
 public:
  explicit FakeModels(std::vector<ModelInfo> models) : models_(std::move(models)) {}
  std::vector<ModelInfo> list_models(const std::string& selected) override {
    std::lock_guard lock(mutex_);
    auto out = models_;
    // The selection is marked on the copy, so the stored list does not remember it, and an id that
    // is not in the list marks nothing.
    for (auto& m : out) m.is_selected = m.id == selected;
    return out;
  }
  std::optional<std::filesystem::path> resolve_model_path(const std::string& id) override {
    std::lock_guard lock(mutex_);
    for (const auto& m : models_) {
      // Only a ready model resolves: "ready" gives "/nonexistent/models folder/ready.gguf", with
      // no look at the disk. A downloading or unknown id gives nullopt, which the actions report
      // as not downloaded.
      if (m.id == id && m.status == ModelStatus::ready) return folder_ / (id + ".gguf");
    }
    return std::nullopt;
  }
  void cancel_download(const std::string& id) override {
    std::lock_guard lock(mutex_);
    // Records every id, known or not, and leaves the model's status alone.
    cancelled_.push_back(id);
  }
  const std::filesystem::path& models_folder() const override { return folder_; }
  std::optional<ModelCapabilities> catalog_capabilities(const std::string&) const override { return std::nullopt; }
  void get_models(const desktop::AppHandle&,
                  std::function<void(std::expected<std::vector<ModelInfo>, std::string>)> done) override {
    // Answers at once, on the calling thread, with an error.
    done(std::unexpected(std::string("unused")));
  }
  // This and the two methods below call back before they return and do not touch the list, so a
  // test that needs a new status has to use set_models.
  void download_model(const desktop::AppHandle&, std::string, Done done) override { done({}); }
  void download_and_select_model(const desktop::AppHandle&, std::string, Done done) override { done({}); }
  void delete_model(const desktop::AppHandle&, std::string, Done done) override { done({}); }

  // Replaces the whole list and emits no event, so nothing such as the tray menu is told of the
  // change.
  void set_models(std::vector<ModelInfo> models) {
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
  }
  // Returns a copy made under the lock, which stays valid while more cancellations arrive.
  std::vector<std::string> cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ModelInfo> models_;
  std::vector<std::string> cancelled_;
  std::filesystem::path folder_ = "/nonexistent/models folder";
};

// Counts requests instead of starting an engine. The members are atomic because a test may read or
// set them while another thread runs the application.
class FakeTranscription final : public testkit::IdleTranscription {
 public:
  // Follows the flag the test sets; while it is true, switching models is refused.
  bool busy() const override { return busy_flag; }
  void spawn_engine_setup_thread() override { ++setups; }
  void reload_on_model_change() override { ++reloads; }
  std::atomic<bool> busy_flag{false};
  std::atomic<int> setups{0}, reloads{0};
};

// Counts settles and collects messages; showing a recording or a phase leaves no trace.
class FakeOverlay final : public Overlay {
 public:
  void overlay_settle(const desktop::AppHandle&) override { ++settles; }
  void overlay_show_recording(const desktop::AppHandle&) override {}
  void overlay_set_phase(const desktop::AppHandle&, OverlayPhase, std::string, std::string, std::optional<std::string>,
                         bool) override {}
  void overlay_show_message(const desktop::AppHandle&, std::string text) override {
    std::lock_guard lock(mutex);
    messages.push_back(std::move(text));
  }
  std::atomic<int> settles{0};
  // Public because tests have to hold it themselves when they read the messages.
  std::mutex mutex;
  std::vector<std::string> messages;
};

// Counts the requests to close an idle recorder, which applying the settings makes only when the
// microphone is not to be kept open. The device queries fail at once, in the caller's own thread.
class FakeAudio final : public testkit::IdleAudio {
 public:
  void close_idle_recorder() override { ++closes; }
  void list_microphones(const desktop::AppHandle&, Completion<std::vector<MicrophoneInfo>> done) override {
    done(std::unexpected(std::string("unused")));
  }
  void test_microphone(const desktop::AppHandle&, Completion<MicrophoneTest> done) override {
    done(std::unexpected(std::string("unused")));
  }
  void list_output_devices(const desktop::AppHandle&, Completion<std::vector<OutputDevice>> done) override {
    done(std::unexpected(std::string("unused")));
  }
  std::atomic<int> closes{0};
};

// Reports the version it was given as the available update, or none for nullopt, and counts the
// tray's update requests. Starting tasks and checking do nothing; a check never calls its
// callback, so a test must not wait for one.
class FakeUpdates final : public UpdateService {
 public:
  explicit FakeUpdates(std::optional<std::string> v) : version(std::move(v)) {}
  void start_update_tasks(const desktop::AppHandle&) override {}
  void start_update_now_task(const desktop::AppHandle&) override {}
  void tray_update_task(const desktop::AppHandle&) override { ++tray_tasks; }
  std::optional<std::string> available_update_version(const desktop::AppHandle&) const override { return version; }
  UpdateStatus get_update_status_impl(const desktop::AppHandle&) const override { return {}; }
  void check_for_updates_impl(const desktop::AppHandle&, std::function<void(UpdateStatus)>) override {}
  void install_update_impl(const desktop::AppHandle&,
                           std::function<void(std::expected<void, std::string>)> done) override {
    // Reports completion at once without installing anything.
    done({});
  }
  // Has no lock, so change it only while no other thread asks for the version.
  std::optional<std::string> version;
  std::atomic<int> tray_tasks{0};
};

// What a test puts into the application; null services stay unregistered.
struct Parts {
  settings::Settings settings;
  CliArgs cli;
  std::shared_ptr<FakeModels> models;
  std::shared_ptr<FakeTranscription> transcription;
  std::shared_ptr<FakeOverlay> overlay;
  std::shared_ptr<FakeAudio> audio;
  std::shared_ptr<FakeUpdates> updates;
  // Made by default, unlike the services above, so a test can read the recorded calls without
  // setting it up.
  std::shared_ptr<platform::shell::FakeShell> shell = std::make_shared<platform::shell::FakeShell>();
  bool with_main_entry = true;
  // Takes the interface, not a fake from here, so a test brings its own implementation.
  std::shared_ptr<ShortcutService> shortcuts;
  // Window events go to on_main_window_event, as in the program.
  bool main_window_events = false;
  // Runs on the main thread at the end of setup.
  std::function<void(const desktop::AppHandle&)> at_setup;
};

// Owns the running application, its settings store and the fakes for the length of a test. The
// accessors for the application and backend go through running_, so they need it to be set.
class ShellApp {
 public:
  explicit ShellApp(Parts parts);
  ~ShellApp();
  const desktop::AppHandle& app() const { return running_->app(); }
  desktop::headless::HeadlessBackend& backend() const { return running_->backend(); }
  void on_main(const std::function<void()>& fn) const { running_->on_main(fn); }
  std::shared_ptr<settings::SettingsStore> store() const { return store_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Exit requests seen (each is prevented, so the app keeps running).
  std::vector<std::optional<int>> exit_requests() const;

  // Public so that tests can reach the fakes after handing them over.
  Parts parts;

 private:
  std::filesystem::path folder_;
  std::shared_ptr<settings::SettingsStore> store_;
  mutable std::mutex mutex_;
  std::vector<std::optional<int>> exits_;
  std::shared_ptr<std::atomic<bool>> allow_exit_ = std::make_shared<std::atomic<bool>>(false);
  // Declared last, so it is destroyed first, while the store, the mutex and the exit list above
  // still exist.
  std::unique_ptr<testkit::RunningApp> running_;
};

}  // namespace vocarin::shell::testing
