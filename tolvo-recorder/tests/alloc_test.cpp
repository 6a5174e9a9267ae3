// The capture and read paths allocate nothing: every allocation of the
// process is counted while they run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "capture/transport/transport.hpp"

namespace {
// Constant-initialized, so it is ready even for allocations made while other static objects are
// being built.
std::atomic<long> g_allocations{0};
}

// Replaces the global operator for the whole test program. Zero bytes become one, because
// `malloc(0)` may return null and would look like exhausted memory.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tolvo_recorder;

TEST(TransportAllocations, PushAndReadAllocateNothing) {
  auto shared = std::make_shared<RecorderShared>(std::make_shared<platform::clock::BootClock>());
  CaptureProducer p;
  p.channel_mode = ChannelMode::Mean;
  p.device_channels = 2;
  p.shared = shared;
  auto [producer, consumer] = create_primed_audio_ring(48000, 1);
  p.ring = std::move(producer);
  std::vector<float> packet(960, 0.25f);
  std::vector<std::int16_t> words(960, 100);
  float sum = 0;
  // Read after the ring and both buffers exist, so only the loop is counted.
  const long before = g_allocations.load();
  // Each push holds 960 samples over 2 channels, or 480 frames.
  for (int i = 0; i < 1000; ++i) {
    transport_push(std::span<const float>(packet), p);
    transport_push_tagged({words.data(), words.size(), SampleKind::I16}, p);
    transport_read(consumer, 2400, 1, false, [&sum](std::span<const float> s, bool) { sum += s[0]; });
  }
  EXPECT_EQ(g_allocations.load() - before, 0);
  // Proves that audio really came through and the zero was not earned by idle calls.
  EXPECT_GT(sum, 0.0f);
}

}  // namespace
