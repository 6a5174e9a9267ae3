// Applying the shell's settings (tray icon, start hidden, overlay, history,
// model, microphone) to the running program, and the autostart entry.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "desktop/app.hpp"
#include "settings/changes.hpp"

namespace vocarin::shell {

// From another thread the whole call is posted, with its copy of the
// settings, to the main thread; it never waits there.
void apply_shell_settings(const desktop::AppHandle& app, const settings::Settings& settings);

// Enables or disables the autostart entry when it differs from `wanted`;
// writes nothing when it already matches.
std::expected<void, std::string> sync_autostart(const desktop::AppHandle& app, bool wanted);
std::expected<void, std::string> sync_autostart(desktop::AutostartManager& entry, bool wanted);

// The two above as the settings write path calls them.
std::shared_ptr<settings::ShellEffects> make_shell_effects();

}  // namespace vocarin::shell
