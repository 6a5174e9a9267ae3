/*
 * Builds the capture pipeline, reports the outcome to the opener through `result`, then stays in
 * the watchdog loop with the stream. The gate settles the race with an open that timed out: its
 * state is read and changed here under the mutex.
 */
#include "capture/watchdog/watchdog.hpp"
#include "tolvo_recorder/recorder.hpp"

namespace tolvo_recorder {

namespace log = platform::log;

void device_thread_main(std::shared_ptr<CaptureBackend> backend, RecorderConfig config, RecorderTimings timings,
                        std::shared_ptr<RecorderShared> shared, std::shared_ptr<OpenGate> gate,
                        FailureHandler on_failure, platform::channel::Sender<OpenResult> result,
                        platform::channel::Sender<DeviceCommand> commands_tx,
                        platform::channel::Receiver<DeviceCommand> commands,
                        platform::channel::Sender<Done> device_done) {
  auto pipeline = build_capture_pipeline(*backend, config, shared, std::move(commands_tx), timings);
  // Taken after the slow build, so the opener can still mark the gate Abandoned meanwhile.
  std::unique_lock lock(gate->mutex);
  if (!pipeline) {
    gate->state = OpenGate::Delivered;
    (void)result.send(std::unexpected(std::move(pipeline.error())));
    return;
  }
  if (gate->state == OpenGate::Abandoned) {
    // The gate is free before the stream is destroyed, so a slow release holds up nobody waiting
    // on the mutex.
    lock.unlock();
    log::warn(kEngineTarget, "the platform finished opening a stream after open timed out; releasing it");
    pipeline->stream.reset();
    log::debug(kEngineTarget, "released the late-opened stream");
    return;
  }
  // State and result change under one lock, so a thread holding the mutex cannot see Delivered
  // before the send.
  gate->state = OpenGate::Delivered;
  std::unique_ptr<RecorderStream> stream = std::move(pipeline->stream);
  (void)result.send(OpenedFacts{std::move(pipeline->device), pipeline->device_rate, pipeline->device_channels,
                                pipeline->output_rate, pipeline->output_channels, pipeline->frames_per_chunk,
                                std::move(pipeline->delivery)});
  lock.unlock();
  result.reset();
  watchdog_loop(*backend, std::move(stream), std::move(commands), std::move(shared), timings,
                std::move(on_failure));
  (void)device_done;
}

}  // namespace tolvo_recorder
