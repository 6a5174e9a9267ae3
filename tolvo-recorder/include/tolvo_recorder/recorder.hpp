// The recorder handle: open one input device, run recordings one at a time
// (start hands a sink to the delivery thread, stop takes it back with the
// recording's stats), close. Every wait is bounded by the timings.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <thread>

#include "capture/engine/pipeline.hpp"

namespace tolvo_recorder {

enum class RecordingState : std::uint8_t { Idle = 0, Recording = 1, Stopping = 2 };

// Settles the race between an opener that gives up and a device thread
// that finishes opening late.
struct OpenGate {
  enum State : std::uint8_t { Waiting = 0, Delivered = 1, Abandoned = 2 };
  std::mutex mutex;
  State state = Waiting;
};

// What the device thread hands the opener once the stream runs.
struct OpenedFacts {
  DeviceInfo device;
  std::uint32_t device_rate = 0;
  std::uint16_t device_channels = 0;
  std::uint32_t output_rate = 0;
  std::uint16_t output_channels = 0;
  std::size_t frames_per_chunk = 0;
  DeliveryContext delivery;
};
using OpenResult = std::expected<OpenedFacts, RecorderError>;

// A channel whose only sender is dropped when its thread's body ends.
struct Done {};

class Recorder {
 public:
  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Closes the recorder (recorder_drop).
  ~Recorder();

  const DeviceInfo& device() const { return device_; }
  std::uint32_t device_rate() const { return device_rate_; }
  std::uint16_t device_channels() const { return device_channels_; }
  std::uint32_t output_rate() const { return output_rate_; }
  std::uint16_t output_channels() const { return output_channels_; }
  std::size_t frames_per_chunk() const { return frames_per_chunk_; }

 private:
  struct Threads {
    platform::channel::Receiver<Done> device_done;
    platform::channel::Receiver<Done> delivery_done;
    platform::channel::Sender<DeviceCommand> device_commands;
    std::thread device;
    std::thread delivery;
  };

  friend std::expected<std::unique_ptr<Recorder>, RecorderError> recorder_open(
      std::shared_ptr<CaptureBackend>, RecorderConfig, FailureHandler, RecorderTimings,
      std::shared_ptr<const platform::clock::Clock>);
  friend std::expected<void, struct StartRefused> recorder_start(Recorder&, std::unique_ptr<RecordingSink>);
  friend std::expected<StopReply, RecorderError> recorder_stop(Recorder&);
  friend std::expected<void, RecorderError> recorder_close(Recorder&);

  platform::channel::Sender<DeliveryCommand> delivery_;
  DeviceInfo device_;
  std::uint32_t device_rate_ = 0;
  std::uint16_t device_channels_ = 0;
  std::uint32_t output_rate_ = 0;
  std::uint16_t output_channels_ = 0;
  std::size_t frames_per_chunk_ = 0;
  RecorderTimings timings_{};
  std::shared_ptr<RecorderShared> shared_;
  std::shared_ptr<CaptureBackend> backend_;
  std::thread::id delivery_id_;
  std::mutex threads_mutex_;
  std::optional<Threads> threads_;
  bool pause_when_idle_ = false;
  std::mutex state_mutex_;
  RecordingState state_ = RecordingState::Idle;
};

// A refused start hands the sink back.
struct StartRefused {
  RecorderError error;
  std::unique_ptr<RecordingSink> sink;
};

// `clock` defaults to the boot-time clock.
std::expected<std::unique_ptr<Recorder>, RecorderError> recorder_open(
    std::shared_ptr<CaptureBackend> backend, RecorderConfig config, FailureHandler on_failure,
    RecorderTimings timings, std::shared_ptr<const platform::clock::Clock> clock = nullptr);
std::expected<void, StartRefused> recorder_start(Recorder& recorder, std::unique_ptr<RecordingSink> sink);
std::expected<StopReply, RecorderError> recorder_stop(Recorder& recorder);
// A second call does nothing.
std::expected<void, RecorderError> recorder_close(Recorder& recorder);

// The application's recorder: the process-wide backend, failures printed as
// "microphone failed: ..." on standard error, the application's timings.
std::expected<std::unique_ptr<Recorder>, RecorderError> recorder_open_for_app(RecorderConfig config);

// The device thread: builds the pipeline, hands the result to the opener
// and watches the stream until Release.
void device_thread_main(std::shared_ptr<CaptureBackend> backend, RecorderConfig config, RecorderTimings timings,
                        std::shared_ptr<RecorderShared> shared, std::shared_ptr<OpenGate> gate,
                        FailureHandler on_failure, platform::channel::Sender<OpenResult> result,
                        platform::channel::Sender<DeviceCommand> commands_tx,
                        platform::channel::Receiver<DeviceCommand> commands,
                        platform::channel::Sender<Done> device_done);

}  // namespace tolvo_recorder
