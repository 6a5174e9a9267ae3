// A lock-free single-producer single-consumer ring of f32 samples. The
// producer reserves n slots, writes them in place and publishes them; the
// consumer reads what is published as at most two contiguous slices and
// releases it. Nothing is allocated after creation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <optional>
#include <algorithm>
#include <span>
#include <utility>

namespace tolvo_recorder {

namespace detail {

[[noreturn]] inline void broken_invariant(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct RingStorage {
  explicit RingStorage(std::size_t cap) : capacity(cap), data(new float[cap]) {}
  const std::size_t capacity;
  std::unique_ptr<float[]> data;
  // Monotonic counts of samples written and read; a position is count % capacity.
  alignas(64) std::atomic<std::size_t> write_count{0};
  alignas(64) std::atomic<std::size_t> read_count{0};
};

}  // namespace detail

// Two contiguous parts of the storage, in order.
struct RingSlices {
  std::span<float> first;
  std::span<float> second;
  std::size_t size() const { return first.size() + second.size(); }
};

struct ConstRingSlices {
  std::span<const float> first;
  std::span<const float> second;
  std::size_t size() const { return first.size() + second.size(); }
};

class RingProducer {
 public:
  RingProducer() = default;
  // Samples that can be written now.
  std::size_t free_space() const {
    const std::size_t w = s_->write_count.load(std::memory_order_relaxed);
    const std::size_t r = s_->read_count.load(std::memory_order_acquire);
    return s_->capacity - (w - r);
  }
  std::size_t capacity() const { return s_->capacity; }
  // Exactly n writable slots, or nothing when fewer are free.
  std::optional<RingSlices> reserve(std::size_t n) {
    if (n > free_space()) return std::nullopt;
    const std::size_t w = s_->write_count.load(std::memory_order_relaxed);
    const std::size_t pos = w % s_->capacity;
    const std::size_t first = std::min(n, s_->capacity - pos);
    return RingSlices{{s_->data.get() + pos, first}, {s_->data.get(), n - first}};
  }
  // Makes n reserved samples readable.
  void publish(std::size_t n) {
    s_->write_count.store(s_->write_count.load(std::memory_order_relaxed) + n,
                          std::memory_order_release);
  }

 private:
  friend std::pair<RingProducer, class RingConsumer> make_audio_ring(std::size_t);
  explicit RingProducer(std::shared_ptr<detail::RingStorage> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::RingStorage> s_;
};

class RingConsumer {
 public:
  RingConsumer() = default;
  // Samples that can be read now.
  std::size_t readable() const {
    const std::size_t r = s_->read_count.load(std::memory_order_relaxed);
    const std::size_t w = s_->write_count.load(std::memory_order_acquire);
    return w - r;
  }
  // The next n readable samples, or nothing when fewer are readable.
  std::optional<ConstRingSlices> read(std::size_t n) const {
    if (n > readable()) return std::nullopt;
    const std::size_t r = s_->read_count.load(std::memory_order_relaxed);
    const std::size_t pos = r % s_->capacity;
    const std::size_t first = std::min(n, s_->capacity - pos);
    return ConstRingSlices{{s_->data.get() + pos, first}, {s_->data.get(), n - first}};
  }
  // Hands n read samples back to the producer.
  void release(std::size_t n) {
    s_->read_count.store(s_->read_count.load(std::memory_order_relaxed) + n,
                         std::memory_order_release);
  }
  bool valid() const { return s_ != nullptr; }

 private:
  friend std::pair<RingProducer, RingConsumer> make_audio_ring(std::size_t);
  explicit RingConsumer(std::shared_ptr<detail::RingStorage> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::RingStorage> s_;
};

// A ring of `capacity` samples (at least 1).
std::pair<RingProducer, RingConsumer> make_audio_ring(std::size_t capacity);

// The recorder's ring: two seconds of device-rate audio after the channel
// mode (rate x output channels x 2 samples), primed so that every slot has
// been written once and the ring is empty.
std::pair<RingProducer, RingConsumer> create_primed_audio_ring(std::uint32_t device_rate,
                                                               std::uint16_t output_channels);

}  // namespace tolvo_recorder
