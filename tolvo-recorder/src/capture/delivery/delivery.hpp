// The delivery thread: reads the ring, resamples, cuts chunks for the
// recording's sink, and runs Start, Stop (with the pause handshake) and
// Close.
#pragma once

#include <memory>
#include <optional>

#include "capture/engine/shared.hpp"
#include "capture/resampler/resampler.hpp"
#include "capture/transport/audio_ring.hpp"

namespace tolvo_recorder {

inline constexpr std::string_view kDeliveryTarget = "tolvo_recorder::capture::delivery";

struct DeliveryContext {
  Resampler resampler;
  Duration pause_ack_bound{};
  RingConsumer ring;
  std::uint16_t output_channels = 1;
  std::uint32_t device_rate = 0;
  std::uint32_t output_rate = 0;
};

struct ActiveRecording final : ChunkReceiver {
  std::unique_ptr<RecordingSink> sink;
  std::optional<RecordingEnd> end;
  platform::clock::Instant started;
  std::optional<Duration> first_chunk;
  std::uint64_t dropped_frames = 0;
  std::uint64_t device_frames = 0;
  std::uint64_t delivered_frames = 0;
  std::uint64_t zero_run = 0;
  std::uint64_t longest_zero_run = 0;
  std::uint32_t overruns = 0;
  bool heard_nonzero = false;
  const RecorderShared* shared = nullptr;

  bool runs() const { return !end.has_value(); }
  // The hand-off of one chunk to the sink (sink_on_chunk).
  void on_chunk(const ChunkView& chunk) override;
};

// Returns on Close or when every sender of the command channel is gone.
void delivery_thread_main(DeliveryContext ctx, platform::channel::Receiver<DeliveryCommand> commands,
                          std::shared_ptr<RecorderShared> shared);

}  // namespace tolvo_recorder
