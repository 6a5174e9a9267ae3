/*
 * Brings the running program in line with the settings, on the main thread, and keeps the
 * autostart entry in step. Effects wraps these free functions as the interface the settings code
 * calls. Services that are not registered are skipped.
 */
#include "shell/shell_settings.hpp"

#include "audio/manager/audio_manager_iface.hpp"
#include "history/history.hpp"
#include "shell/main_window.hpp"
#include "shell/tray.hpp"
#include "transcription/transcription_service_iface.hpp"

namespace vocarin::shell {

namespace {

class Effects final : public settings::ShellEffects {
 public:
  std::expected<void, std::string> sync_autostart(const desktop::AppHandle& app, bool wanted) override {
    // The qualifier is needed: unqualified, the name would find this member and call itself
    // without end.
    return shell::sync_autostart(app, wanted);
  }
  void apply_shell_settings(const desktop::AppHandle& app, const settings::Settings& settings) override {
    shell::apply_shell_settings(app, settings);
  }
};

}  // namespace

void apply_shell_settings(const desktop::AppHandle& app, const settings::Settings& settings) {
  if (!app.is_main_thread()) {
    app.post_main([app, settings] { apply_shell_settings(app, settings); });
    return;
  }
  const bool tray_wanted = tray_icon_wanted(app, settings);
  if (auto tray = app.get_tray(kTrayId)) (void)tray->set_visible(tray_wanted);
  auto window = app.get_window(kMainWindow);
  const bool window_visible = window && window->is_visible();
  // Without a tray icon and with no visible window the user could not reach the program, so the
  // window is brought up.
  if (!tray_wanted && !window_visible) show_main_window(app);
  if (auto overlay = app.find_state<Overlay>()) overlay->overlay_settle(app);
  history::apply_history_policy(app);
  refresh_tray_menu(app);
  // Called on every apply, whether or not the model differs.
  if (auto transcription = app.find_state<TranscriptionService>()) transcription->reload_on_model_change();
  if (!settings.keep_microphone_open) {
    if (auto audio = app.find_state<AudioManager>()) audio->close_idle_recorder();
  }
}

std::expected<void, std::string> sync_autostart(const desktop::AppHandle& app, bool wanted) {
  return sync_autostart(app.autostart(), wanted);
}

std::expected<void, std::string> sync_autostart(desktop::AutostartManager& entry, bool wanted) {
  // A failed read of the current state is returned before anything is written.
  auto enabled = entry.is_enabled();
  if (!enabled) return std::unexpected(enabled.error());
  if (*enabled == wanted) return {};
  return wanted ? entry.enable() : entry.disable();
}

std::shared_ptr<settings::ShellEffects> make_shell_effects() { return std::make_shared<Effects>(); }

}  // namespace vocarin::shell
