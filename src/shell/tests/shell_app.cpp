/*
 * Runs the shell application on a headless backend for tests, with fakes in place of its services
 * and a settings file in a temporary folder. The constructor saves the wanted settings, registers
 * the fakes as application state and then calls the test's own setup hook. Exit requests are
 * recorded and refused until the destructor lifts the refusal, so a test can ask to quit and still
 * inspect the application afterwards.
 */
#include "fakes.hpp"

#include <unistd.h>

#include "settings/store.hpp"
#include "shell/main_window.hpp"

namespace vocarin::shell::testing {

namespace fs = std::filesystem;

ShellApp::ShellApp(Parts p) : parts(std::move(p)) {
  static std::atomic<int> counter{0};
  folder_ = fs::temp_directory_path() / ("shell-app-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
  fs::remove_all(folder_);
  fs::create_directories(folder_);
  store_ = std::make_shared<settings::SettingsStore>(settings::SettingsStore::load(folder_ / "settings.json"));
  // Saved before the application starts, so setup already reads the test's settings; a failed save
  // aborts the test by exception.
  if (auto saved = store_->save(parts.settings); !saved) throw std::runtime_error(saved.error());

  testkit::RunningApp::Options options;
  options.config = testkit::small_config();
  if (!parts.with_main_entry) options.config.windows.clear();
  options.setup = [this](const desktop::AppHandle& app) -> std::expected<void, std::string> {
    app.register_state(store_);
    app.register_state(make_shell_effects());
    app.register_state(std::make_shared<CliArgs>(parts.cli));
    app.register_state<platform::shell::Shell>(parts.shell);
    // An absent fake stays unregistered, which lets tests reach the branches where find_state
    // comes back empty.
    if (parts.models) app.register_state<ModelManager>(parts.models);
    if (parts.transcription) app.register_state<TranscriptionService>(parts.transcription);
    if (parts.overlay) app.register_state<Overlay>(parts.overlay);
    if (parts.audio) app.register_state<AudioManager>(parts.audio);
    if (parts.updates) app.register_state<UpdateService>(parts.updates);
    if (parts.shortcuts) {
      app.register_state<ShortcutService>(parts.shortcuts);
      app.register_state(shortcuts::hotkey_rebinding(parts.shortcuts));
    }
    // Runs last, because hooks such as setup_tray look up the states registered above.
    if (parts.at_setup) parts.at_setup(app);
    return {};
  };
  if (parts.main_window_events) options.on_window_event = on_main_window_event;
  options.on_run = [this, allow = allow_exit_](const desktop::AppHandle&, desktop::RunEvent& event) {
    if (auto* request = std::get_if<desktop::ExitRequest>(&event)) {
      {
        std::lock_guard lock(mutex_);
        exits_.push_back(request->code);
      }
      if (!*allow) request->prevent();
    }
  };
  running_ = std::make_unique<testkit::RunningApp>(std::move(options));
}

ShellApp::~ShellApp() {
  *allow_exit_ = true;
  // The run handler uses this object's mutex and list, so the application goes first, and its
  // folder after it.
  running_.reset();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::vector<std::optional<int>> ShellApp::exit_requests() const {
  // A handler that asks to exit posts the request: drain twice.
  backend().drain();
  backend().drain();
  std::lock_guard lock(mutex_);
  return exits_;
}

}  // namespace vocarin::shell::testing
