// The application's audio state: one recording at a time, the microphone's
// recorder kept open between recordings when the user asks for it, the
// classification of a finished recording and the level meter's slot.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture/capture_sink.hpp"
#include "audio/manager/audio_manager_iface.hpp"
#include "audio/mod/recording_events.hpp"
#include "lib/base/run_blocking.hpp"
#include "backend/backend.hpp"
#include "settings/settings.hpp"
#include "tolvo_recorder/recorder.hpp"

namespace vocarin::audio {

struct KeptRecorder {
  std::unique_ptr<tolvo_recorder::Recorder> recorder;
  // The sink of the recording that runs on it, owned by the recorder while
  // it runs; null between recordings.
  AppCaptureSink* sink = nullptr;
  std::string microphone;               // the setting's text it was opened for
  std::optional<std::uint32_t> channel;  // the channel setting it was opened for
};


class AudioManagerImpl final : public vocarin::AudioManager {
 public:
  // The capture backend and the recorder's bounds; failures during a
  // recording go to `on_failure`.
  AudioManagerImpl(std::shared_ptr<tolvo_recorder::CaptureBackend> backend, tolvo_recorder::RecorderTimings timings,
                   tolvo_recorder::FailureHandler on_failure);
  // The process-wide capture backend, the application's bounds and
  // "microphone failed: ..." on standard error: what the application opens
  // recorders with.
  static std::shared_ptr<AudioManagerImpl> for_app();

  std::expected<void, std::string> start_recording(const settings::Settings& settings, LiveSender live) override;
  std::expected<CapturedAudio, std::string> stop_recording(bool keep_microphone_open) override;
  StoppedRecording stop_and_classify(bool keep_microphone_open) override;
  void play_cue(const settings::Settings& settings, FeedbackCue cue) override;
  std::expected<MicrophoneTest, std::string> run_microphone_test(const settings::Settings& settings,
                                                                 std::chrono::milliseconds duration);
  std::unique_ptr<AppCaptureSink> make_capture_sink(bool vad_enabled, LiveSender live);

  // The input devices, listed through this manager's backend.
  std::expected<std::vector<tolvo_recorder::DeviceInfo>, tolvo_recorder::RecorderError> list_inputs() const;
  const LevelSlot& level_slot() const { return level_; }
  // Test view of the state.
  bool recording() const;
  bool has_kept() const;

  // vocarin::AudioManager
  float level() const override { return level_load(*level_); }
  void close_idle_recorder() override;
  void list_microphones(const desktop::AppHandle& app, Completion<std::vector<MicrophoneInfo>> done) override;
  void test_microphone(const desktop::AppHandle& app, Completion<MicrophoneTest> done) override;
  void list_output_devices(const desktop::AppHandle& app, Completion<std::vector<OutputDevice>> done) override;
  std::expected<void, std::string> preview_feedback_sound(const desktop::AppHandle& app) override;

 private:
  std::expected<std::unique_ptr<tolvo_recorder::Recorder>, tolvo_recorder::RecorderError> open(
      tolvo_recorder::RecorderConfig config);

  std::shared_ptr<tolvo_recorder::CaptureBackend> backend_;
  tolvo_recorder::RecorderTimings timings_;
  tolvo_recorder::FailureHandler on_failure_;
  LevelSlot level_ = make_level_slot();
  mutable std::mutex mutex_;
  std::optional<KeptRecorder> kept_;
  bool recording_ = false;
};

// The registered manager with its recording operations; null when none is
// managed (or a stand-in without them is).
std::shared_ptr<AudioManagerImpl> audio_manager_of(const desktop::AppHandle& app);

std::vector<MicrophoneInfo> microphone_infos(const std::vector<tolvo_recorder::DeviceInfo>& devices);
std::string serialize_microphone_info(const MicrophoneInfo& info);
std::string serialize_microphone_test(const MicrophoneTest& test);

}  // namespace vocarin::audio
