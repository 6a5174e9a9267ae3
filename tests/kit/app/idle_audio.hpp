// An audio side that does nothing: no recorder, no devices, no cues. Test
// fakes derive from it and override only what they record or script.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "audio/manager/audio_manager_iface.hpp"

namespace testkit {

class IdleAudio : public vocarin::AudioManager {
 public:
  template <class T>
  using Completion = vocarin::Completion<T>;

  float level() const override { return 0; }
  void close_idle_recorder() override {}
  void list_microphones(const desktop::AppHandle&, Completion<std::vector<vocarin::MicrophoneInfo>>) override {}
  void test_microphone(const desktop::AppHandle&, Completion<vocarin::MicrophoneTest>) override {}
  void list_output_devices(const desktop::AppHandle&, Completion<std::vector<vocarin::OutputDevice>>) override {}
  std::expected<void, std::string> preview_feedback_sound(const desktop::AppHandle&) override { return {}; }
  // Without a recorder a start fails and there is nothing to stop.
  std::expected<void, std::string> start_recording(const vocarin::settings::Settings&,
                                                   vocarin::audio::LiveSender) override {
    return std::unexpected(std::string("Запись недоступна"));
  }
  std::expected<vocarin::audio::CapturedAudio, std::string> stop_recording(bool) override {
    return std::unexpected(std::string("Запись не идёт"));
  }
  vocarin::audio::StoppedRecording stop_and_classify(bool) override {
    return {vocarin::RecordingResult::failed, {}, {}, "Запись не идёт", 0};
  }
  void play_cue(const vocarin::settings::Settings&, vocarin::audio::FeedbackCue) override {}
};

}  // namespace testkit
