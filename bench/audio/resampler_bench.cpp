// Capture path costs: transport_push per 10 ms packet, and 48000 Hz stereo
// or 44100 Hz audio through the transport and the resampler to 16000 Hz
// mono, as input samples per second on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "capture/resampler/resampler.hpp"
#include "capture/transport/transport.hpp"

namespace {

using namespace tolvo_recorder;

// Summing one sample per chunk gives the resampler's output a use; reading samples[0] needs chunks
// that are not empty.
struct Discard : ChunkReceiver {
  float sink = 0;
  void on_chunk(const ChunkView& c) override { sink += c.samples[0]; }
};

// Both ends of one ring, filled and drained by the same thread.
struct Pipe {
  std::shared_ptr<RecorderShared> shared =
      std::make_shared<RecorderShared>(std::make_shared<platform::clock::BootClock>());
  CaptureProducer producer;
  RingConsumer consumer;
  Pipe(std::uint32_t rate, std::uint16_t mode, std::uint16_t channels) {
    producer.channel_mode = mode;
    producer.device_channels = channels;
    producer.shared = shared;
    // The mode and device channels must be set by now, because output_channels() sizes the ring.
    auto [p, c] = create_primed_audio_ring(rate, producer.output_channels());
    producer.ring = std::move(p);
    consumer = std::move(c);
  }
};

void capture_to_16k(benchmark::State& state, std::uint32_t rate, std::uint16_t channels) {
  Pipe pipe(rate, ChannelMode::Mean, channels);
  auto r = resampler_new(rate, 16000, 256, 1);
  Discard out;
  // Ten milliseconds of interleaved samples: 48000 / 100 * 2 = 960 floats for stereo, 441 for
  // 44100 Hz mono.
  std::vector<float> packet(std::size_t(rate / 100) * channels);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = float(std::sin(0.01 * double(i)));
  for (auto _ : state) {
    transport_push(std::span<const float>(packet), pipe.producer);
    // Draining after each push keeps the ring from filling up over the iterations. The resampler
    // is made outside the loop, so one instance takes the packets as a continuous stream.
    transport_read(pipe.consumer, SIZE_MAX, 1, false, [&](std::span<const float> s, bool) {
      (void)resampler_process(*r, s, out);
    });
  }
  benchmark::DoNotOptimize(out.sink);
  // Items are samples across channels, so a stereo frame counts as two.
  state.SetItemsProcessed(state.iterations() * std::int64_t(packet.size()));
}

void BM_Capture48kStereoTo16k(benchmark::State& s) { capture_to_16k(s, 48000, 2); }
void BM_Capture44k1MonoTo16k(benchmark::State& s) { capture_to_16k(s, 44100, 1); }
BENCHMARK(BM_Capture48kStereoTo16k);
BENCHMARK(BM_Capture44k1MonoTo16k);

template <class T>
void BM_Push(benchmark::State& state) {
  const auto mode = static_cast<std::uint16_t>(state.range(0));
  Pipe pipe(48000, mode, 2);
  std::vector<T> packet(960);
  for (auto _ : state) {
    transport_push(std::span<const T>(packet), pipe.producer);
    // The empty callback drops the samples to make room for the next push; the measured time
    // therefore includes this read.
    transport_read(pipe.consumer, SIZE_MAX, pipe.producer.output_channels(), true,
                   [](std::span<const float>, bool) {});
  }
  state.SetItemsProcessed(state.iterations() * 960);
}
BENCHMARK(BM_Push<float>)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Push<std::int16_t>)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Push<tolvo_audio::I24>)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
