// What the application core needs of the audio side. Register the objects
// under these interface types (register_state<AudioManager>(...)), since
// managed state is looked up by type.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "audio/capture/capture_sink.hpp"
#include "audio/feedback/feedback.hpp"
#include "audio/feedback/output_device.hpp"
#include "audio/manager/audio_records.hpp"
#include "audio/mod/recording_events.hpp"
#include "desktop/app.hpp"
#include "settings/settings.hpp"

namespace vocarin::audio {

// The failure of a recording whose every sample was zero.
inline constexpr const char* kNoSoundMessage = "Микрофон не передаёт звук. Проверьте, что он не отключён.";

// How a stopped recording is classified, with its audio when captured.
struct StoppedRecording {
  RecordingResult result = RecordingResult::failed;
  std::vector<float> samples;  // captured only
  std::vector<PauseMarker> pauses;
  std::string message;  // failed only
  float seconds = 0;
};

}  // namespace vocarin::audio

namespace vocarin {

template <class T>
using Completion = std::function<void(std::expected<T, std::string>)>;

// The application's audio state: open recorder, device and channel choice,
// recording flag and level.
class AudioManager {
 public:
  virtual ~AudioManager() = default;
  // Current microphone loudness 0..1, read without a lock.
  virtual float level() const = 0;
  // Closes the recorder kept open between recordings when none runs.
  virtual void close_idle_recorder() = 0;

  // Bodies of the audio commands; slow ones complete through the callback
  // on the application's runtime.
  virtual void list_microphones(const desktop::AppHandle& app, Completion<std::vector<MicrophoneInfo>> done) = 0;
  virtual void test_microphone(const desktop::AppHandle& app, Completion<MicrophoneTest> done) = 0;
  virtual void list_output_devices(const desktop::AppHandle& app, Completion<std::vector<OutputDevice>> done) = 0;
  virtual std::expected<void, std::string> preview_feedback_sound(const desktop::AppHandle& app) = 0;

  // ---- one recording at a time
  // Starts a 16 kHz recording on the selected microphone, also feeding the
  // live-text worker when `live` is a sender; a Russian error text
  // otherwise ("Запись уже идёт" while one runs).
  virtual std::expected<void, std::string> start_recording(const settings::Settings& settings,
                                                           audio::LiveSender live) = 0;
  // Stops the recording and gives its audio; the recorder stays open for
  // the next one when asked and it did not fail.
  virtual std::expected<audio::CapturedAudio, std::string> stop_recording(bool keep_microphone_open) = 0;
  // Stops the recording and classifies it: captured, too short, no speech
  // or failed.
  virtual audio::StoppedRecording stop_and_classify(bool keep_microphone_open) = 0;
  // Plays the cue when the settings ask for cues; a failure goes to
  // standard error.
  virtual void play_cue(const settings::Settings& settings, audio::FeedbackCue cue) = 0;
};

// Hands live audio of a recording to the live-text worker.
class LiveSlot {
 public:
  virtual ~LiveSlot() = default;
  virtual bool occupied() const = 0;
};

// The playback device muted for a recording.
class MuteState {
 public:
  virtual ~MuteState() = default;
  // Mutes the playback device for the recording that starts, for
  // unmute_after_recording to undo.
  virtual void mute_for_recording() = 0;
  // Unmutes the device muted for a recording (and removes its marker);
  // nothing otherwise.
  virtual void unmute_after_recording() = 0;
};

}  // namespace vocarin
