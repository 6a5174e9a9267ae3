// Installing the pending update: the install side of the gate, the
// download with a progress event per chunk, the digest the signed policy
// names, the engine unloaded and a muted playback device restored, then
// the updater component starts the installer and the program ends. Its
// three callers: the `install_update` command, the tray's update item and
// the "--update-now" start.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "desktop/app.hpp"
#include "updater/component/updater.hpp"

namespace vocarin::updater {

inline constexpr std::string_view kNothingNewer = "Новых версий нет";
inline constexpr std::string_view kDigestMismatch =
    "Не удалось скачать обновление: файл не совпал с подписанной политикой.";

struct InstallOptions {
  UpdaterLimits limits;
  // Runs once the installer has started; by default the framework's
  // clean-up and the end of the process with code 0.
  std::function<void()> after_start;
};

// Blocking. Returns only on failure (a Russian sentence) unless
// `after_start` returns. Every failure but "Обновление уже
// устанавливается" gives the installing flag back; the pending update
// stays in place.
std::expected<void, std::string> update_download_install(const desktop::AppHandle& app,
                                                         const InstallOptions& options = {});

// "--update-now": the shared check, then the install when it found an
// update; a failure is kept for the diagnostics report. Blocking.
void update_now_task(const desktop::AppHandle& app, const InstallOptions& options = {});

// The tray's update item: with a known version the install at once (a
// failure shown in the overlay), else the shared check only. Blocking.
void tray_update_task(const desktop::AppHandle& app, const InstallOptions& options = {});

}  // namespace vocarin::updater
