// The speech detector's cost per 256-sample block, and the capture sink's
// per-chunk work with the speech gate on, over seeded noise with bursts of
// a voiced tone so that the gate opens and closes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "audio/capture/capture_sink.hpp"
#include "audio/capture/speech_detector.hpp"

namespace {

using namespace vocarin::audio;

std::vector<float> test_audio(std::size_t blocks) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> v(blocks * kBlockSamples);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const bool voiced = (i / 16000) % 2 == 1;  // a second of "voice", a second of noise
    const float t = static_cast<float>(i) / 16000.0f;
    const float phase = std::fmod(t * 130.0f, 1.0f);
    v[i] = noise(rng) + (voiced ? 0.3f * std::exp(-phase * 6.0f) * std::sin(6.2831855f * 5.0f * phase) : 0.0f);
  }
  return v;
}

void BM_DetectorPerBlock(benchmark::State& state) {
  const auto audio = test_audio(1000);
  VadSpeechDetector detector;
  std::size_t b = 0;
  for (auto _ : state) {
    auto r = detector.classify(std::span<const float>(audio).subspan((b % 1000) * kBlockSamples, kBlockSamples));
    benchmark::DoNotOptimize(r);
    ++b;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DetectorPerBlock);

void BM_SinkChunkWithGate(benchmark::State& state) {
  const auto audio = test_audio(1000);
  auto level = make_level_slot();
  auto sink = std::make_unique<AppCaptureSink>(level, vad_gate_new(), LiveSender{});
  std::size_t b = 0;
  for (auto _ : state) {
    if (b % 1000 == 0) {
      state.PauseTiming();
      sink = std::make_unique<AppCaptureSink>(level, vad_gate_new(), LiveSender{});
      state.ResumeTiming();
    }
    const std::span<const float> chunk = std::span<const float>(audio).subspan((b % 1000) * kBlockSamples, kBlockSamples);
    sink_process_chunk(*sink, tolvo_recorder::ChunkView{chunk, kBlockSamples, 16000, 1});
    ++b;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SinkChunkWithGate);

}  // namespace

BENCHMARK_MAIN();
