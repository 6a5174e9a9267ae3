// The device thread's set-up of the capture pipeline, the release of its
// stream, the failure notification and the errors a running stream reports.
#pragma once

#include <functional>
#include <memory>

#include "capture/delivery/delivery.hpp"
#include "capture/engine/shared.hpp"

namespace tolvo_recorder {

// Receives a copy of the recorder's first failure, once, on a thread of its
// own.
using FailureHandler = std::function<void(RecorderError)>;

struct CapturePipeline {
  std::unique_ptr<RecorderStream> stream;
  DeviceInfo device;
  std::uint32_t device_rate = 0;
  std::uint16_t device_channels = 0;
  std::uint32_t output_rate = 0;
  std::uint16_t output_channels = 0;
  std::size_t frames_per_chunk = 0;
  DeliveryContext delivery;
};

// Opens the device, checks the channel and chunk settings against it,
// creates the resampler, the ring and the producer, and builds and starts
// the stream. Whatever was built is released on failure.
std::expected<CapturePipeline, RecorderError> build_capture_pipeline(
    CaptureBackend& backend, const RecorderConfig& config, const std::shared_ptr<RecorderShared>& shared,
    platform::channel::Sender<DeviceCommand> commands, const RecorderTimings& timings);

// Empties the slot and releases the stream that was in it, if any.
void release_stream(std::unique_ptr<RecorderStream>& slot);

// Calls the handler with the error on a new detached thread.
void notify_failure(FailureHandler handler, RecorderError error);

RecorderError recorder_error_from_stream(CaptureBackend& backend, const RecorderShared& shared,
                                         const CaptureBackendError& e);

// Text of a caught fault.
std::string fault_message(std::exception_ptr p);

}  // namespace tolvo_recorder
