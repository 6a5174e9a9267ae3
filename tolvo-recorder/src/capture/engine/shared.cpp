/*
 * Builds errors from the shared facts, keeps the first failure, and routes stream errors either to
 * a counter or to the device thread's command channel.
 */
#include "capture/engine/shared.hpp"

namespace tolvo_recorder {

RecorderError make_recorder_error(const RecorderShared& shared, ErrorKind kind) {
  RecorderError e(kind);
  // Facts not yet set are left out, so this works at any stage of opening.
  if (const DeviceInfo* info = shared.device_info.get()) e.set_device(*info);
  if (const platform::clock::Instant* started = shared.stream_started_at.get())
    e.set_elapsed(shared.now().saturating_since(*started));
  return e;
}

RecorderError set_failure(RecorderShared& shared, RecorderError error) {
  // Only the call that stores the failure sends the wake-up. Later callers get the first failure
  // back, not their own error.
  if (shared.failure.set(std::move(error)))
    (void)shared.device_commands.send(DeviceCommand{DeviceCommand::FailureRecorded{}});
  return *shared.failure.get();
}

RecorderErrorCallback make_stream_error_callback(platform::channel::Sender<DeviceCommand> commands,
                                                 std::shared_ptr<RecorderShared> shared) {
  return [commands = std::move(commands), shared = std::move(shared)](
             const CaptureBackendError& e) mutable {
    switch (e.kind) {
      case BackendErrorKind::Overrun:
        // Overruns before the first audio are dropped, not counted.
        if (shared->callbacks_with_audio.load(std::memory_order_relaxed) != 0)
          shared->platform_xruns.fetch_add(1, std::memory_order_relaxed);
        return;
      case BackendErrorKind::RealtimeRefused:
        return;
      default:
        (void)commands.send(DeviceCommand{DeviceCommand::StreamError{e}});
    }
  };
}

}  // namespace tolvo_recorder
