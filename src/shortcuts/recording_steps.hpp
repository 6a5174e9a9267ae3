// Every free function of another module that the recording command and the
// dictation worker thread call, reached through one record of callables so
// that tests can put recorders in their place. The product's binding is
// production_recording_steps().
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture/capture_sink.hpp"
#include "audio/feedback/feedback.hpp"
#include "audio/live/live_audio.hpp"
#include "audio/manager/audio_manager.hpp"
#include "desktop/app.hpp"
#include "platform/clock/clock.hpp"
#include "settings/settings.hpp"
#include "transcription/recognize.hpp"
#include "transcription/transcription_service_iface.hpp"

namespace vocarin::shortcuts {

struct RecordingSteps {
  using App = desktop::AppHandle;

  // ---- the audio side
  // Starts a 16 kHz recording on the selected microphone, also feeding the
  // live-text worker when a feed is given; a Russian error text otherwise.
  std::function<std::expected<void, std::string>(AudioManager&, const settings::Settings&, audio::LiveSender)>
      start_recording;
  // Stops and classifies the recording (captured, too short, no speech,
  // failed).
  std::function<audio::StoppedRecording(AudioManager&, bool keep_microphone_open)> stop_and_classify;
  // Stops the recording and throws its audio away.
  std::function<void(AudioManager&, bool keep_microphone_open)> stop_recording;
  std::function<void(const App&, bool on)> set_recording_mute;
  std::function<void(const settings::Settings&, audio::FeedbackCue)> play_cue_if_enabled;
  // The live-text worker's feed when the selected model streams; an empty
  // sender otherwise.
  std::function<audio::LiveSender(const App&, std::optional<std::string> window_title)> start_live_worker;
  std::function<std::optional<audio::LiveWorkerHandle>(const App&)> live_slot_take;

  // ---- the start gate
  std::function<bool(const App&)> policy_requires_update;
  // False while an update is being installed; otherwise begins the
  // recording's engine use and gives true.
  std::function<bool(const App&, TranscriptionService&)> recording_start_gate;

  // ---- recognition and live text
  std::function<transcription::RecognitionOutcome(TranscriptionService&, std::vector<float> samples,
                                                  std::vector<audio::PauseMarker> pauses,
                                                  std::optional<std::string> window_title)>
      transcribe_recording;
  // Waits for the live-text worker, aborts its stream and ends the engine
  // use of a recording that gives no recognition; returns at once.
  std::function<void(const App&)> spawn_live_stream_close;
  // The live-text stream's transcript, or none when it failed or was empty.
  std::function<std::optional<transcription::RecordingTranscript>(TranscriptionService&, audio::LiveWorkerHandle,
                                                                  float seconds)>
      finish_live_transcript;

  // ---- delivery
  std::function<void(const App&, const settings::Settings&, transcription::RecognitionOutcome,
                     platform::clock::Instant stop_instant, std::function<bool()> is_current)>
      deliver_transcript;

  // Kills a worker process, only while it is a live registered child.
  std::function<void(std::uint32_t pid)> terminate_worker_process;
};

// The real functions of the audio side, the engine service, the live text,
// the updater and the insertion.
RecordingSteps production_recording_steps();

}  // namespace vocarin::shortcuts
