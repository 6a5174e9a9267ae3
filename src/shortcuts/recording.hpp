// The recording command, the head of every dictation: the start checks,
// the recorder, the overlay and the cues; on stop the classification, its
// report and the hand-off of a captured recording to a dictation worker
// thread that recognises and delivers it; and the cancel of a recording or
// of a recognition. The command never waits for a recognition; its only long
// inline step is starting or stopping the recorder, which bounds its waits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture/capture_sink.hpp"
#include "audio/live/live_audio.hpp"
#include "audio/mod/recording_events.hpp"
#include "desktop/app.hpp"
#include "platform/clock/clock.hpp"
#include "settings/settings.hpp"
#include "shortcuts/shortcut_events.hpp"
#include "shortcuts/state.hpp"
#include "transcription/transcription_service_iface.hpp"

namespace vocarin::shortcuts {

inline constexpr const char* kUpdateRequired = "Требуется обновление Vocarin";
inline constexpr const char* kRecognitionRunning = "Идёт распознавание предыдущей записи";
inline constexpr const char* kUpdateInstalling = "Устанавливается обновление";
inline constexpr const char* kTooShort = "Слишком короткая запись";
inline constexpr const char* kNoSpeech = "Не расслышал";
inline constexpr const char* kRecordingSource = "запись";

// Runs one command. A caller that passes start has set the activation state
// to recording and armed the cancel key; one that passes cancel has set it
// idle and unregistered the key. Commands run one at a time.
void handle_recording_command(ShortcutRecord& record, const desktop::AppHandle& app, RecordingCommand command);
// The same, for a caller that holds `record.command_mutex`.
void handle_recording_command_held(ShortcutRecord& record, const desktop::AppHandle& app, RecordingCommand command);

// After a refused or failed start (or without an audio manager): the
// activation state back to idle, its key-held flag kept, and the cancel key
// unregistered unless a recognition runs, whose cancel it still is.
void reset_after_refused_start(ShortcutRecord& record);

// The remembered target window's title when window context is on and the
// paste state is managed; none otherwise.
std::optional<std::string> captured_window_title(const desktop::AppHandle& app);

// Emits "recording-result-event"; a failure to emit is ignored.
void emit_recording_result(const desktop::AppHandle& app, RecordingResult result, float seconds,
                           std::optional<std::string> message);

// What a dictation worker thread owns.
struct DictationHandoff {
  std::shared_ptr<ShortcutRecord> record;
  std::shared_ptr<TranscriptionService> service;
  std::optional<audio::LiveWorkerHandle> live;
  float seconds = 0;
  std::vector<float> samples;
  std::vector<audio::PauseMarker> pauses;
  settings::Settings settings;  // copied at stop
  std::optional<std::string> window_title;
  desktop::AppHandle app;
  std::uint64_t dictation = 0;
  platform::clock::Instant stop_instant;
};

// The body of the thread started for every captured recording: the live
// transcript or a recognition, the delivery while the dictation is current,
// then the end of the engine use, the cancel key disarmed and the busy flag
// cleared, also when a step threw.
void dictation_worker_thread(DictationHandoff handoff);

}  // namespace vocarin::shortcuts
