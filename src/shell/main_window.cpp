/*
 * Shows the main window, creating it when it is absent, and decides whether closing it ends the
 * program. Start-up and a second launch both lead to show_main_window, which does its work on the
 * main thread. Hiding at start and staying alive after a close both depend on tray_icon_wanted, so
 * the user keeps a way back in.
 */
#include "shell/main_window.hpp"

#include <cstdio>

#include "settings/changes.hpp"
#include "shell/cli_args.hpp"
#include "shortcuts/shortcut_service_iface.hpp"

namespace vocarin::shell {

bool tray_icon_wanted(const desktop::AppHandle& app, const settings::Settings& settings) {
  auto cli = app.find_state<CliArgs>();
  return settings.show_tray_icon && !(cli && cli->no_tray);
}

void show_main_window(const desktop::AppHandle& app) {
  if (!app.is_main_thread()) {
    app.post_main([app] { show_main_window(app); });
    return;
  }
  auto window = app.get_window(kMainWindow);
  if (!window) {
    const desktop::WindowSpec* entry = app.config().window(kMainWindow);
    if (!entry) {
      std::fprintf(stderr, "main window: %s\n", std::string(kNoMainWindowEntry).c_str());
      return;
    }
    // A copy, so the arguments added below do not pile up in the configuration each time the
    // window is created again.
    desktop::WindowSpec spec = *entry;
    for (const char* arg : {"--disable-features=msWebOOUI,msPdfOOUI", "--disable-gpu", "--renderer-process-limit=1"}) {
      spec.additional_browser_args.push_back(arg);
    }
    auto created = app.create_window(spec);
    if (!created) {
      std::fprintf(stderr, "main window: %s\n", created.error().c_str());
      return;
    }
    window = *created;
  }
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void on_main_window_event(const desktop::AppHandle& app, desktop::Window& window, desktop::WindowEvent& event) {
  if (window.label() != kMainWindow) return;
  using Kind = desktop::WindowEvent::Kind;
  if (event.kind == Kind::page_loaded || event.kind == Kind::destroyed) {
    // The page that asked for shortcut capture is gone (reloaded, or its
    // window closed) and will never stop it: stop it here, or the global
    // hotkeys stay suspended until the program restarts.
    if (auto shortcuts = app.find_state<ShortcutService>()) (void)shortcuts->stop_shortcut_capture(app);
    return;
  }
  if (event.kind != Kind::close_requested) return;
  // With a tray icon wanted, closing the window requests no exit.
  if (tray_icon_wanted(app, settings::settings_snapshot(app))) return;
  app.request_exit(0);
}

void show_window_at_start(const desktop::AppHandle& app) {
  const auto snapshot = settings::settings_snapshot(app);
  auto cli = app.find_state<CliArgs>();
  // The hidden flags count only with a tray icon: "--start-hidden" together with "--no-tray" still
  // shows the window.
  const bool hidden = (snapshot.start_hidden || (cli && cli->start_hidden)) && tray_icon_wanted(app, snapshot);
  if (!hidden) show_main_window(app);
}

void on_second_instance(const desktop::AppHandle& app, std::vector<std::string>, std::string) {
  show_main_window(app);
}

}  // namespace vocarin::shell
