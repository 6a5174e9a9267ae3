/*
 * Builds a ring's storage and its two ends, which share ownership, so the storage lives as long as
 * either end. The primed variant then takes the whole ring once through reserve, publish, read and
 * release, leaving it empty with both counts equal to the capacity.
 */
#include "capture/transport/audio_ring.hpp"

#include <algorithm>

namespace tolvo_recorder {

std::pair<RingProducer, RingConsumer> make_audio_ring(std::size_t capacity) {
  // At least one slot, since positions are taken modulo the capacity.
  auto storage = std::make_shared<detail::RingStorage>(std::max<std::size_t>(1, capacity));
  return {RingProducer(storage), RingConsumer(storage)};
}

std::pair<RingProducer, RingConsumer> create_primed_audio_ring(std::uint32_t device_rate,
                                                               std::uint16_t output_channels) {
  // 48000 Hz with 2 output channels gives 192000 samples.
  const std::size_t capacity = std::size_t(device_rate) * output_channels * 2;
  auto [producer, consumer] = make_audio_ring(capacity);
  // Writing every slot once up front keeps page faults off the capture path.
  auto slots = producer.reserve(producer.capacity());
  if (!slots || slots->size() != producer.capacity())
    detail::broken_invariant("new audio ring has its full capacity available");
  std::fill(slots->first.begin(), slots->first.end(), 0.0f);
  std::fill(slots->second.begin(), slots->second.end(), 0.0f);
  producer.publish(producer.capacity());
  const auto primed = consumer.read(producer.capacity());
  if (!primed) detail::broken_invariant("pre-filled audio ring is readable");
  consumer.release(producer.capacity());
  return {std::move(producer), std::move(consumer)};
}

}  // namespace tolvo_recorder
