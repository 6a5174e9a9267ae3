#include "lib/setup.hpp"

#include "lib/base/app_context/app_context.hpp"
#include "settings/changes.hpp"
#include "settings/store.hpp"
#include "shell/cli_args.hpp"
#include "shell/main_window.hpp"
#include "shell/shell_settings.hpp"
#include "shell/tray.hpp"
#include "store/history_db.hpp"

namespace vocarin {

namespace {

// Each file is resolved on its own: the folder may become unreachable
// between two steps, and the first failure is setup's.
std::expected<std::filesystem::path, std::string> data_file(const desktop::AppHandle& app, const char* name) {
  auto folder = app.app_data_dir();
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / name;
}

}  // namespace

std::expected<void, std::string> setup_app(const desktop::AppHandle& app, const events::EventRegistryHandle& events,
                                           const Providers& p) {
  // 1. Typed events first: every later step may emit.
  events::mount_event_registry(app, events);

  // 2. Update policy.
  {
    const std::string key = update_public_key(app.config());
    auto path = data_file(app, "update-policy.json");
    if (!path) return std::unexpected(std::move(path.error()));
    if (p.load_policy_state) {
      if (auto policy = p.load_policy_state(*path, key, app.config().version)) app.register_state(policy);
    }
  }

  // 3. Settings, with the shell side that the write path drives.
  {
    auto path = data_file(app, "settings.json");
    if (!path) return std::unexpected(std::move(path.error()));
    app.register_state(std::make_shared<settings::SettingsStore>(settings::SettingsStore::load(*path)));
    app.register_state(shell::make_shell_effects());
  }

  // 4, 5. Audio and insertion state, and the clipboard.
  if (p.audio_manager) {
    if (auto audio = p.audio_manager(app)) app.register_state(audio);
  }
  if (p.paste_state) {
    if (auto paste = p.paste_state(app)) app.register_state(paste);
  }
  if (p.clipboard) {
    if (auto clipboard = p.clipboard(app)) app.register_state(clipboard);
  }

  // 6. The history database; a database that cannot be opened is fatal.
  {
    auto path = data_file(app, "vocarin.db");
    if (!path) return std::unexpected(std::move(path.error()));
    auto db = store::open_history_db_at_setup(*path);
    if (!db) return std::unexpected(std::move(db.error()));
    app.register_state(std::make_shared<store::HistoryDb>(std::move(*db)));
  }

  // 7. The live-text slot.
  if (p.live_slot) {
    if (auto slot = p.live_slot(app)) app.register_state(slot);
  }

  // 8. A playback device left muted by an earlier run.
  {
    auto path = data_file(app, "mute.marker");
    if (!path) return std::unexpected(std::move(path.error()));
    if (p.restore_mute_marker) {
      if (auto mute = p.restore_mute_marker(*path)) app.register_state(mute);
    }
  }

  // 9. Models.
  std::shared_ptr<ModelManager> models;
  {
    auto path = data_file(app, "models");
    if (!path) return std::unexpected(std::move(path.error()));
    if (p.model_catalog) {
      auto made = shell::create_model_manager(app, *path, p.model_catalog);
      if (!made) return std::unexpected(std::move(made.error()));
      models = std::move(*made);
      if (models) app.register_state(models);
    }
  }

  // 10. Compute devices, then the engine record with its two threads.
  if (p.compute_devices) {
    if (auto devices = p.compute_devices(app)) app.register_state(devices);
  }
  if (p.create_transcription_service) {
    auto service = p.create_transcription_service(app, models, settings::settings_reader(app));
    if (!service) return std::unexpected(std::move(service.error()));
    if (*service) {
      (*service)->spawn_unload_guard_thread();
      (*service)->spawn_engine_setup_thread();
      app.register_state(*service);
    }
  }

  // 11. Hotkeys, from one snapshot.
  if (p.start_shortcuts) {
    const settings::Settings snapshot = settings::settings_snapshot(app);
    if (auto shortcuts = p.start_shortcuts(app, snapshot)) {
      app.register_state(shortcuts);
      app.register_state(shortcuts::hotkey_rebinding(shortcuts));
    }
  }

  // 12. The input-device watcher.
  if (p.start_device_watcher) p.start_device_watcher(app);

  // 13. The overlay at rest.
  if (p.overlay) {
    if (auto overlay = p.overlay(app)) {
      app.register_state(overlay);
      overlay->overlay_settle(app);
    }
  }

  // 14. The tray, the shell settings and the autostart entry.
  if (auto tray = shell::setup_tray(app); !tray) return std::unexpected(std::move(tray.error()));

  // 15. The main window, unless start-up is hidden.
  shell::show_window_at_start(app);

  // 16, 17. The background update task; with "--update-now" the install.
  if (p.update_service) {
    if (auto updates = p.update_service(app)) {
      app.register_state(updates);
      updates->start_update_tasks(app);
      auto cli = app.find_state<CliArgs>();
      if (cli && cli->update_now) updates->start_update_now_task(app);
    }
  }

  // 18.
  return {};
}

}  // namespace vocarin
