/*
 * Checks the path from a device packet to the ring and back out. A push converts each sample to
 * float, applies the channel mode, writes whole frames and updates the shared counters; a read
 * hands the samples over as one or two slices. Pausing works through two shared flags, a request
 * and an acknowledgement, which the push looks at for each packet.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "capture/transport/transport.hpp"

namespace {

using namespace tolvo_recorder;
namespace ta = tolvo_audio;

// Plays both ends on one thread: tests push through `producer` and read from `consumer`, with the
// counters and pause flags in `shared`.
struct Fixture {
  std::shared_ptr<RecorderShared> shared =
      std::make_shared<RecorderShared>(std::make_shared<platform::clock::BootClock>());
  CaptureProducer producer;
  RingConsumer consumer;

  Fixture(std::uint16_t mode, std::uint16_t index, std::uint16_t device_channels,
          std::size_t capacity_samples = 0) {
    producer.channel_mode = mode;
    producer.channel_index = index;
    producer.device_channels = device_channels;
    producer.shared = shared;
    // The mode and channel count must be set before this, since output_channels() depends on them.
    // A capacity of 0 picks the primed ring of the usual size.
    auto [p, c] = capacity_samples ? make_audio_ring(capacity_samples)
                                   : create_primed_audio_ring(48000, producer.output_channels());
    producer.ring = std::move(p);
    consumer = std::move(c);
  }
  std::vector<float> read_all() {
    std::vector<float> out;
    transport_read(consumer, SIZE_MAX, producer.output_channels(), false,
                   [&](std::span<const float> s, bool) { out.insert(out.end(), s.begin(), s.end()); });
    return out;
  }
};

template <class T>
float convert(T x) {
  Fixture f(ChannelMode::All, 0, 1);
  const T one[] = {x};
  transport_push(std::span<const T>(one), f.producer);
  // at(0) throws if the sample never reached the ring, so a lost sample can't pass as a value.
  return f.read_all().at(0);
}

TEST(Transport, ConversionTable) {
  EXPECT_EQ(convert<std::uint8_t>(0), -1.0f);
  EXPECT_EQ(convert<std::uint8_t>(128), 0.0f);
  // Unsigned types are centred first and then scaled: (255 - 128) / 128 = 0.9921875. Signed types
  // are just divided, so full scale is reached only on the negative side.
  EXPECT_EQ(convert<std::uint8_t>(255), 0.9921875f);
  EXPECT_EQ(convert<std::int8_t>(-128), -1.0f);
  EXPECT_EQ(convert<std::int16_t>(-32768), -1.0f);
  EXPECT_EQ(convert<std::int16_t>(16384), 0.5f);
  EXPECT_EQ(convert<std::uint16_t>(0), -1.0f);
  // One more than the largest 24-bit value. It comes out as exactly 1.0, so the result isn't
  // clamped to the 24-bit range.
  EXPECT_EQ(convert<ta::I24>({8388608}), 1.0f);
  EXPECT_EQ(convert<ta::I24>({-4194304}), -0.5f);
  EXPECT_EQ(convert<ta::U24>({8388608}), 0.0f);
  EXPECT_EQ(convert<ta::U24>({0}), -1.0f);
  EXPECT_EQ(convert<std::int32_t>(std::numeric_limits<std::int32_t>::min()), -1.0f);
  EXPECT_EQ(convert<std::uint32_t>(0x80000000u), 0.0f);
  EXPECT_EQ(convert<std::int64_t>(std::numeric_limits<std::int64_t>::min()), -1.0f);
  EXPECT_EQ(convert<std::uint64_t>(0), -1.0f);
  EXPECT_EQ(convert<float>(0.25f), 0.25f);
  // Float input isn't clamped or filtered, so infinity passes through.
  EXPECT_TRUE(std::isinf(convert<float>(std::numeric_limits<float>::infinity())));
  EXPECT_EQ(convert<double>(0.1), 0.1f);
}

TEST(Transport, ChannelModes) {
  {
    Fixture f(ChannelMode::Mean, 0, 2);
    // 0.5 and -0.5 average to 0.
    const std::int16_t frame[] = {16384, -16384};
    transport_push(std::span<const std::int16_t>(frame), f.producer);
    const auto out = f.read_all();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], 0.0f);
  }
  {
    Fixture f(ChannelMode::Single, 1, 2);
    const float frames[] = {1, 2, 3, 4, 5};  // the fifth sample is an incomplete frame
    transport_push(std::span<const float>(frames), f.producer);
    // Index 1 takes the second sample of each pair. The fifth sample has no partner and is
    // dropped.
    EXPECT_EQ(f.read_all(), (std::vector<float>{2, 4}));
  }
  {
    Fixture f(ChannelMode::All, 0, 2);
    const float frames[] = {1, 2, 3, 4, 5};
    transport_push(std::span<const float>(frames), f.producer);
    EXPECT_EQ(f.read_all(), (std::vector<float>{1, 2, 3, 4}));
  }
  // A mono device gives the same output under every mode, as there is nothing to mix or pick.
  for (std::uint16_t mode : {0, 1, 2}) {
    Fixture f(mode, 0, 1);
    const float mono[] = {0.5f, -0.25f};
    transport_push(std::span<const float>(mono), f.producer);
    EXPECT_EQ(f.read_all(), (std::vector<float>{0.5f, -0.25f})) << mode;
  }
}

TEST(Transport, FullRingKeepsTheFirstFramesAndCountsTheRest) {
  Fixture f(ChannelMode::All, 0, 2, 6);  // room for 3 frames
  const float frames[] = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
  transport_push(std::span<const float>(frames), f.producer);
  // Counted in frames, not samples: five frames came and three fit, so two are dropped. The packet
  // still counts as one callback with audio.
  EXPECT_EQ(f.shared->ring_dropped.load(), 2u);
  EXPECT_EQ(f.shared->callbacks_with_audio.load(), 1u);
  EXPECT_EQ(f.read_all(), (std::vector<float>{1, 1, 2, 2, 3, 3}));
}

TEST(Transport, PauseHandshake) {
  Fixture f(ChannelMode::Mean, 0, 2);
  // A buffer without a whole frame is not counted but acknowledges.
  f.shared->pause_requested = true;
  const float half[] = {0.5f};
  // One sample is less than a stereo frame. The acknowledgement must come even so, or whoever
  // waits for it would depend on a full packet arriving.
  transport_push(std::span<const float>(half), f.producer);
  EXPECT_EQ(f.shared->callbacks_with_audio.load(), 0u);
  EXPECT_TRUE(f.shared->pause_acknowledged.load());
  // Paused: counted, nothing written, nothing dropped.
  const float frame[] = {0.5f, 0.5f};
  transport_push(std::span<const float>(frame), f.producer);
  EXPECT_EQ(f.shared->callbacks_with_audio.load(), 1u);
  EXPECT_EQ(f.shared->ring_dropped.load(), 0u);
  EXPECT_TRUE(f.read_all().empty());
  // The buffer that first sees a request still lands.
  f.shared->pause_acknowledged = false;
  // The request is still set but not yet acknowledged, so this packet is written before the flag
  // goes up. Once the flag is seen, later packets add nothing to the ring.
  transport_push(std::span<const float>(frame), f.producer);
  EXPECT_TRUE(f.shared->pause_acknowledged.load());
  EXPECT_EQ(f.read_all(), (std::vector<float>{0.5f}));
}

TEST(Transport, ReadAfterPrimingIsEmptyAndWrappedReadsAreTwoWholeFrameSlices) {
  Fixture primed(ChannelMode::All, 0, 2);
  // With nothing to read, the callback isn't called at all and the count is 0.
  EXPECT_EQ(transport_read(primed.consumer, 100, 2, false, [](auto, bool) { FAIL(); }), 0u);

  Fixture f(ChannelMode::All, 0, 2, 8);  // 4 frames
  const float a[] = {1, 1, 2, 2, 3, 3};
  transport_push(std::span<const float>(a), f.producer);
  EXPECT_EQ(f.read_all().size(), 6u);
  const float b[] = {4, 4, 5, 5, 6, 6};
  // The first push and read left the position at sample 6 of 8, so frame 4 fills the end and
  // frames 5 and 6 go to the start.
  transport_push(std::span<const float>(b), f.producer);
  std::vector<std::vector<float>> slices;
  std::vector<bool> discards;
  const std::size_t n = transport_read(f.consumer, 100, 2, true, [&](std::span<const float> s, bool d) {
    slices.emplace_back(s.begin(), s.end());
    discards.push_back(d);
  });
  EXPECT_EQ(n, 6u);
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0], (std::vector<float>{4, 4}));
  EXPECT_EQ(slices[1], (std::vector<float>{5, 5, 6, 6}));
  // The flag given to the read is passed on with each slice.
  EXPECT_EQ(discards, (std::vector<bool>{true, true}));
  // A limit cuts to whole frames.
  transport_push(std::span<const float>(a), f.producer);
  // Three samples would split a stereo frame, so only two are read.
  EXPECT_EQ(transport_read(f.consumer, 3, 2, false, [](auto, bool) {}), 2u);
}

TEST(Transport, TaggedPacketsGoToTheirConversion) {
  Fixture f(ChannelMode::All, 0, 1);
  const std::uint8_t bytes[] = {0, 128};
  // The packet is an untyped pointer with a sample count, and the kind alone selects the
  // conversion; a wrong kind would misread the memory.
  transport_push_tagged({bytes, 2, SampleKind::U8}, f.producer);
  const std::int16_t words[] = {-16384};
  transport_push_tagged({words, 1, SampleKind::I16}, f.producer);
  // The packets keep their order in one ring: 0 and 128 become -1 and 0, then -16384 / 32768 gives
  // -0.5.
  EXPECT_EQ(f.read_all(), (std::vector<float>{-1.0f, 0.0f, -0.5f}));
}

}  // namespace
