// Both sides of the gate that keeps a recording start and an install start
// apart, and the status operations around `Updates`. Each side tests and
// changes its state under the install lock, so either the recording is
// counted first and the install refused, or the flag is set first and the
// recording refused.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "desktop/app.hpp"
#include "transcription/transcription_service_iface.hpp"
#include "updater/update_status.hpp"

namespace vocarin::updater {

inline constexpr std::string_view kInstallRunning = "Обновление уже устанавливается";
inline constexpr std::string_view kRecordingRunning = "Идёт запись или распознавание: обновите после завершения.";

// The recording side, the last check before a recording starts: no while an
// install runs (nothing changed); otherwise the engine use begins (abort
// cleared, count raised, last use stamped) and yes. Without `Updates` the use
// begins without any lock.
bool recording_start_gate(const desktop::AppHandle& app, TranscriptionService& service);

// The install side, the first step of every install: "Обновление уже
// устанавливается" when one runs (its flag left to it); the recording text,
// with the flag cleared, while a recording or recognition runs. On success
// the flag is set; every later failure must call `end_install`.
std::expected<void, std::string> begin_install(const desktop::AppHandle& app);
void end_install(const desktop::AppHandle& app);

// Stores the status, emits "update-status" and rebuilds the tray menu.
UpdateStatus set_update_status(const desktop::AppHandle& app, const UpdateStatus& status);

// The version of a stored "available" status; none otherwise.
std::optional<std::string> available_update_version(const desktop::AppHandle& app);

}  // namespace vocarin::updater
