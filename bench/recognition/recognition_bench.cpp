// Chunk planning over a long recording, and the overhead of chunked
// recognition over the engine's own time: the fake worker takes a fixed
// 200 ms per request, so wall time minus runs x 200 ms is what planning,
// refinement, copies, padding, framing and the pipe cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "chunking/chunking.hpp"
#include "fake_worker/fake_worker_report.hpp"
#include "kit/whisper_scripted/whisper_scripted.hpp"
#include "transcription/recognize.hpp"
#include "transcription/service.hpp"
#include "transcription/tests/script_models.hpp"

namespace {

using namespace vocarin;

// The generator starts from the fixed seed 1, so equal lengths give equal samples in every run and
// timings stay comparable. The shift leaves 24 bits, which a float holds exactly, and the division
// and subtraction map them to -0.5 up to but not including 0.5. For the first sample x becomes
// 1015568748, the shift gives 3967065, and the result is about -0.2635.
std::vector<float> noise(std::uint64_t n) {
  std::vector<float> s(n);
  std::uint32_t x = 1;
  for (auto& v : s) {
    // Unsigned overflow wraps modulo 2^32, which the sequence relies on; a signed type would make
    // it undefined.
    x = x * 1664525u + 1013904223u;
    v = static_cast<float>(x >> 8) / static_cast<float>(1u << 24) - 0.5f;
  }
  return s;
}

void BM_PlanAndSnapTenMinutes(benchmark::State& state) {
  const std::uint64_t total = 600 * 16000;
  const auto samples = noise(total);
  std::vector<audio::PauseMarker> pauses;
  // The markers fall at 2 s, 4 s and so on up to 598 s, 299 in all, since p stays below the total.
  for (std::uint64_t p = 2 * 16000; p < total; p += 2 * 16000) pauses.push_back({p, 0.2f});  // too short to cut
  for (auto _ : state) {
    // The plan is built again in each pass, so the snapping below starts from fresh chunks and not
    // from cuts it has already moved. Both steps are inside the measured time.
    auto chunks = chunking::plan_chunks(total, pauses, true, 27.0f, false, 1.0f);
    chunking::snap_hard_cuts(samples, total, chunks, 30000 * 16);
    benchmark::DoNotOptimize(chunks.data());
  }
}
BENCHMARK(BM_PlanAndSnapTenMinutes)->Unit(benchmark::kMicrosecond);

// This one value is both the delay given to the fake worker and the time subtracted per chunk. The
// two must stay equal, or the overhead counters are off by the difference times the number of
// chunks.
constexpr int kRunMs = 200;

void BM_ChunkedRecognitionOverhead(benchmark::State& state) {
  const std::uint64_t seconds = static_cast<std::uint64_t>(state.range(0));
  testkit::FakeWorkerScript script(
      {{"load", {{"capabilities", {{"max_audio_ms", 30000}}}}},
       {"runs", nlohmann::json::array()},
       {"default", {{"text", "words"}, {"delay_ms", kRunMs}}}});
  settings::Settings settings;
  settings.selected_model = "m";
  settings.compute_device = "cpu";
  settings.model_unload_timeout = settings::ModelUnloadTimeout::never;
  auto models = std::make_shared<transcription::testing::ScriptModels>();
  models->files["m"] = script.path();
  auto service = std::make_shared<transcription::TranscriptionServiceImpl>(
      testkit::fake_worker_path(), models, [settings] { return settings; }, nullptr);
  (void)service->preload_selected_model();
  const auto samples = noise(seconds * 16000);
  std::vector<audio::PauseMarker> pauses;
  // For 60 s the markers fall at 7, 18, 29, 40 and 51 s; for 600 s there are 54 of them.
  for (std::uint64_t p = 16000 * 7; p < samples.size(); p += 16000 * 11) pauses.push_back({p, 0.5f});
  // This plan only supplies the chunk count; the service is given the samples and pauses, not the
  // chunks. The subtraction below holds only while these arguments lead to as many chunks as the
  // service sends requests.
  const auto chunks = chunking::plan_chunks(samples.size(), pauses, true, 27.0f, false, 1.0f);
  double overhead_ms = 0;
  double wall_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto outcome = service->transcribe_recording(samples, pauses, std::nullopt);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!outcome) state.SkipWithError("recognition failed");
    wall_ms += wall;
    // With 3 chunks the engine's share is 600 ms, so a wall time of 640 ms adds 40 ms of overhead.
    overhead_ms += wall - static_cast<double>(chunks.size() * kRunMs);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["chunks"] = static_cast<double>(chunks.size());
  state.counters["wall_ms"] = wall_ms / n;
  state.counters["engine_ms"] = static_cast<double>(chunks.size() * kRunMs);
  state.counters["overhead_ms"] = overhead_ms / n;
  // The sum is first averaged over the passes, then over the chunks: 120 ms over 3 passes of 3
  // chunks is about 13.3 ms per chunk.
  state.counters["overhead_per_chunk_ms"] = overhead_ms / n / static_cast<double>(chunks.size());
  (void)service->unload_engine_checked();
}
// The pass count is fixed because each pass waits out the scripted delay of its chunks, which
// makes the 600 s case slow by design.
BENCHMARK(BM_ChunkedRecognitionOverhead)->Arg(60)->Arg(600)->Unit(benchmark::kMillisecond)->Iterations(3);

#ifdef VOCARIN_EXE
// The same 60 s through the program's own worker role over a scripted
// Whisper file on the processor: wall time against the time the
// recognition itself reports.
void BM_RealWorkerSixtySeconds(benchmark::State& state) {
  const auto model = std::filesystem::temp_directory_path() / "recognition-bench-whisper.gguf";
  testkit::whisper_scripted_gguf(testkit::hello_world_script()).write(model);
  settings::Settings settings;
  settings.selected_model = "tiny";
  settings.compute_device = "cpu";
  settings.model_unload_timeout = settings::ModelUnloadTimeout::never;
  auto models = std::make_shared<transcription::testing::ScriptModels>();
  models->files["tiny"] = model;
  auto service = std::make_shared<transcription::TranscriptionServiceImpl>(
      VOCARIN_EXE, models, [settings] { return settings; }, nullptr);
  (void)service->preload_selected_model();
  const auto samples = noise(60 * 16000);
  std::vector<audio::PauseMarker> pauses;
  for (std::uint64_t p = 16000 * 7; p < samples.size(); p += 16000 * 11) pauses.push_back({p, 0.5f});
  double wall_ms = 0;
  double elapsed_ms = 0;
  for (auto _ : state) {
    // The begin and end calls stand outside the clock readings, so they are not part of wall_ms.
    // The end call comes before the outcome is checked, which keeps the pair balanced when the
    // loop breaks off.
    service->begin_engine_use();
    const auto t0 = std::chrono::steady_clock::now();
    auto outcome = service->transcribe_recording(samples, pauses, std::nullopt);
    wall_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    service->end_engine_use();
    if (!outcome) {
      state.SkipWithError("recognition failed");
      break;
    }
    // The outcome is dereferenced only here, after the check above has ruled out a failed result.
    elapsed_ms += std::chrono::duration<double, std::milli>(outcome->elapsed).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["wall_ms"] = wall_ms / n;
  state.counters["reported_ms"] = elapsed_ms / n;
  (void)service->unload_engine_checked();
  // The file goes last, after the engine that was given it has been asked to unload.
  std::filesystem::remove(model);
}
BENCHMARK(BM_RealWorkerSixtySeconds)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

}  // namespace

BENCHMARK_MAIN();
