// From the capture thread to the delivery thread: each captured buffer is
// converted to f32, reduced by the channel mode and written as whole
// frames into the ring, without a lock, an allocation or a wait; the
// delivery thread reads whole frames back as at most two slices.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "capture/engine/shared.hpp"
#include "capture/transport/audio_ring.hpp"
#include "tolvo_audio/traits.hpp"

namespace tolvo_recorder {

struct CaptureProducer {
  std::uint16_t channel_mode = ChannelMode::Mean;  // 0 All, 1 Mean, 2 Single (and above)
  std::uint16_t channel_index = 0;
  RingProducer ring;
  std::shared_ptr<RecorderShared> shared;
  std::uint16_t device_channels = 1;

  std::uint16_t output_channels() const {
    return channel_mode == ChannelMode::All ? device_channels : 1;
  }
};

// One sample as f32, per sample type.
inline float sample_to_f32(std::int8_t x) { return float(x) * 0x1p-7f; }
inline float sample_to_f32(std::int16_t x) { return float(x) * 0x1p-15f; }
inline float sample_to_f32(tolvo_audio::I24 x) { return float(x.value) * 0x1p-23f; }
inline float sample_to_f32(std::int32_t x) { return float(x) * 0x1p-31f; }
inline float sample_to_f32(std::int64_t x) { return float(x) * 0x1p-63f; }
inline float sample_to_f32(std::uint8_t x) { return float(int(x) - 128) * 0x1p-7f; }
inline float sample_to_f32(std::uint16_t x) { return float(int(x) - 32768) * 0x1p-15f; }
inline float sample_to_f32(tolvo_audio::U24 x) {
  return float(static_cast<std::int32_t>(x.value - 8388608u)) * 0x1p-23f;
}
inline float sample_to_f32(std::uint32_t x) {
  return float(static_cast<std::int32_t>(x ^ 0x80000000u)) * 0x1p-31f;
}
inline float sample_to_f32(std::uint64_t x) {
  return float(static_cast<std::int64_t>(x ^ 0x8000000000000000ull)) * 0x1p-63f;
}
inline float sample_to_f32(float x) { return x; }
inline float sample_to_f32(double x) { return float(x); }

template <class T>
void transport_push(std::span<const T> samples, CaptureProducer& p) {
  RecorderShared& shared = *p.shared;
  const std::size_t dc = p.device_channels;
  const std::size_t frames = samples.size() / dc;
  if (frames >= 1) shared.callbacks_with_audio.fetch_add(1, std::memory_order_relaxed);
  const bool requested = shared.pause_requested.load(std::memory_order_acquire);
  if (requested && shared.pause_acknowledged.load(std::memory_order_acquire)) return;

  const std::size_t oc = p.output_channels();
  const std::size_t fit = p.ring.free_space() / oc;
  const std::size_t n = std::min(frames, fit);
  if (n >= 1) {
    auto slots = p.ring.reserve(n * oc);
    if (!slots) detail::broken_invariant("the producer just reported this many writable slots");
    std::size_t out = 0;
    auto put = [&slots, &out](float v) {
      const std::size_t first = slots->first.size();
      if (out < first)
        slots->first[out] = v;
      else
        slots->second[out - first] = v;
      ++out;
    };
    if (dc == 1 || p.channel_mode == ChannelMode::All) {
      for (std::size_t i = 0; i < n * dc; ++i) put(sample_to_f32(samples[i]));
    } else if (p.channel_mode == ChannelMode::Mean) {
      const float divisor = float(dc);
      for (std::size_t f = 0; f < n; ++f) {
        float sum = -0.0f;
        for (std::size_t c = 0; c < dc; ++c) sum += sample_to_f32(samples[f * dc + c]);
        put(sum / divisor);
      }
    } else {
      for (std::size_t f = 0; f < n; ++f) put(sample_to_f32(samples[f * dc + p.channel_index]));
    }
    p.ring.publish(n * oc);
  }
  if (frames > fit) shared.ring_dropped.fetch_add(frames - n, std::memory_order_relaxed);
  if (requested) shared.pause_acknowledged.store(true, std::memory_order_release);
}

// The capture data callback: each packet by its sample type.
void transport_push_tagged(const TaggedSamples& packet, CaptureProducer& p);

// Reads at most `limit` samples in whole frames of `frame_samples` and hands
// each contiguous slice to `process(slice, discard)`; returns the samples
// consumed.
template <class Process>
std::size_t transport_read(RingConsumer& ring, std::size_t limit, std::size_t frame_samples,
                           bool discard, Process&& process) {
  const std::size_t available = ring.readable();
  std::size_t n = std::min(limit, available);
  n -= n % frame_samples;
  if (n == 0) return 0;
  const auto slices = ring.read(n);
  if (!slices) detail::broken_invariant("reported audio ring slots must be readable");
  process(slices->first, discard);
  if (!slices->second.empty()) process(slices->second, discard);
  ring.release(n);
  return n;
}

}  // namespace tolvo_recorder
