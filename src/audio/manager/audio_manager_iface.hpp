// What the application core needs of the audio side. Register the objects
// under these interface types (register_state<AudioManager>(...)), since
// managed state is looked up by type.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "audio/feedback/output_device.hpp"
#include "audio/manager/audio_records.hpp"
#include "desktop/app.hpp"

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
  // Unmutes the device muted for a recording (and removes its marker);
  // nothing otherwise.
  virtual void unmute_after_recording() = 0;
};

}  // namespace vocarin
