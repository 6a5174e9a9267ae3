// The device thread's watch over its stream: silence, stalls, a stuck sink,
// a suspended process and stream errors become the recorder's first
// failure, after which the stream is released and the handler told.
#pragma once

#include <memory>

#include "capture/engine/pipeline.hpp"

namespace tolvo_recorder {

// The process-wide instant since-epoch times count from, taken at first use.
platform::clock::Instant library_epoch();

// Runs until Release, the end of the command channel, or a caught fault.
void watchdog_loop(CaptureBackend& backend, std::unique_ptr<RecorderStream> stream,
                   platform::channel::Receiver<DeviceCommand> commands, std::shared_ptr<RecorderShared> shared,
                   const RecorderTimings& timings, FailureHandler handler);

// Run by stop before it stops the recording: records Stalled when the
// process was suspended during the recording for at least the callback gap
// bound and the watchdog has not yet noticed.
void check_suspend_gap(RecorderShared& shared, const RecorderTimings& timings);

}  // namespace tolvo_recorder
