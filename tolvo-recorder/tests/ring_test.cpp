/*
 * Checks the sample ring between one producer and one consumer. The producer reserves space, fills
 * it and publishes; the consumer reads, uses the samples and releases them. Either side may get
 * its span as two slices when it crosses the end of the buffer. Capacity and counts are in
 * samples, not frames.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "capture/transport/audio_ring.hpp"

namespace {

using namespace tolvo_recorder;

TEST(AudioRing, PrimedRingIsEmptyWithFullCapacity) {
  auto [producer, consumer] = create_primed_audio_ring(48000, 1);
  // Two seconds of audio: 48000 * 1 * 2 samples, and 44100 * 2 * 2 = 176400 for the stereo ring
  // below.
  EXPECT_EQ(producer.capacity(), 96000u);
  EXPECT_EQ(producer.free_space(), 96000u);
  EXPECT_EQ(consumer.readable(), 0u);
  EXPECT_FALSE(consumer.read(1).has_value());
  auto [p2, c2] = create_primed_audio_ring(44100, 2);
  EXPECT_EQ(p2.capacity(), 176400u);
}

TEST(AudioRing, ReserveOnlyWhatIsFreeAndReadWrappedAsTwoSlices) {
  auto [producer, consumer] = make_audio_ring(10);
  auto w = producer.reserve(8);
  ASSERT_TRUE(w);
  for (std::size_t i = 0; i < 8; ++i) w->first[i] = float(i);
  producer.publish(8);
  // Only two of the ten places are free. A request that doesn't fit is refused whole, not
  // shortened.
  EXPECT_FALSE(producer.reserve(3).has_value());
  // Releasing the first six leaves samples 6 and 7 unread and eight places free, so the next write
  // starts at position 8.
  consumer.release(consumer.read(6)->size());
  // Positions 8, 9 then 0..3: a write across the end.
  auto w2 = producer.reserve(6);
  ASSERT_TRUE(w2);
  EXPECT_EQ(w2->first.size(), 2u);
  EXPECT_EQ(w2->second.size(), 4u);
  float v = 8;
  for (auto& x : w2->first) x = v++;
  for (auto& x : w2->second) x = v++;
  producer.publish(6);
  auto r = consumer.read(8);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.size(), 4u);  // 6..9
  EXPECT_EQ(r->second.size(), 4u);  // 0..3
  std::vector<float> got(r->first.begin(), r->first.end());
  got.insert(got.end(), r->second.begin(), r->second.end());
  EXPECT_EQ(got, (std::vector<float>{6, 7, 8, 9, 10, 11, 12, 13}));
  consumer.release(8);
  EXPECT_EQ(producer.free_space(), 10u);
}

TEST(AudioRing, OneProducerOneConsumerKeepOrder) {
  auto [producer, consumer] = make_audio_ring(64);
  // Every value up to 200000 is exact in a float, so comparing for equality is valid.
  constexpr int kTotal = 200000;
  std::thread writer([&producer] {
    int next = 0;
    while (next < kTotal) {
      // Batches of up to 7 don't divide 64 evenly, so writes cross the end of the ring at changing
      // places.
      const std::size_t n = std::min<std::size_t>(producer.free_space(), 7);
      if (n == 0) continue;
      auto s = producer.reserve(n);
      for (auto& x : s->first) x = float(next++);
      for (auto& x : s->second) x = float(next++);
      producer.publish(n);
    }
  });
  int expected = 0;
  while (expected < kTotal) {
    const std::size_t n = consumer.readable();
    if (n == 0) continue;
    auto s = consumer.read(n);
    for (float x : s->first) ASSERT_EQ(x, float(expected++));
    for (float x : s->second) ASSERT_EQ(x, float(expected++));
    // Released only after the comparison: from here on the producer may overwrite these samples.
    consumer.release(n);
  }
  writer.join();
}

}  // namespace
