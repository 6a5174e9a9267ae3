// The settings window "main": created on demand, shown, and what closing it
// means for the program.
#pragma once

#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "settings/settings.hpp"

namespace vocarin::shell {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kNoMainWindowEntry = "окно настроек не описано в конфигурации";

// Creates the window when needed, then unminimises, shows and focuses it.
// Failures are printed as "main window: {text}". From another thread it is
// posted to the main thread.
void show_main_window(const desktop::AppHandle& app);
void on_main_window_event(const desktop::AppHandle& app, desktop::Window& window, desktop::WindowEvent& event);
void show_window_at_start(const desktop::AppHandle& app);
void on_second_instance(const desktop::AppHandle& app, std::vector<std::string> args, std::string cwd);

// The tray icon is wanted: `show_tray_icon` and no "--no-tray".
bool tray_icon_wanted(const desktop::AppHandle& app, const settings::Settings& settings);

}  // namespace vocarin::shell
