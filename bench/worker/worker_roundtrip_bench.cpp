// Round trips through the worker supervisor on the fake worker: starting a
// worker with its greeting, and one recognition request carrying 10 s of
// 16 kHz audio. Times are wall-clock milliseconds per round trip (the work
// happens in other threads and processes).
#include "engine/supervisor/supervisor.hpp"
#include "fake_worker/fake_worker_report.hpp"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

namespace sv = vocarin::supervisor;

void BM_SpawnAndHandshake(benchmark::State& state) {
  for (auto _ : state) {
    auto worker = sv::spawn_worker(testkit::fake_worker_path(), false);
    if (!worker) {
      state.SkipWithError(sv::fmt_worker_error(worker.error()));
      return;
    }
    state.PauseTiming();
    (void)sv::shutdown_worker(std::move(*worker));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SpawnAndHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunTenSeconds(benchmark::State& state) {
  auto worker = sv::spawn_worker(testkit::fake_worker_path(), false);
  if (!worker) {
    state.SkipWithError(sv::fmt_worker_error(worker.error()));
    return;
  }
  std::vector<float> audio(10 * 16000);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  for (auto _ : state) {
    auto text = sv::worker_transcribe(*worker, audio, {});
    if (!text) {
      state.SkipWithError(sv::fmt_worker_error(text.error()));
      break;
    }
    benchmark::DoNotOptimize(text->text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * audio.size() * sizeof(float)));
  (void)sv::shutdown_worker(std::move(*worker));
}
BENCHMARK(BM_RunTenSeconds)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
