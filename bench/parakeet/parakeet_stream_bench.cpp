// parakeet_stream_bench: streaming with random-weight Parakeet models on the
// CPU at 1, 2 and 4 threads, fed in 100 ms pieces:
//   BM_CacheAware      the catalog's encoder (24 blocks of 1024, Q8_0) as
//                      "chunked_limited" with att_context_left 70 and the
//                      menu (70, 13), (70, 6), RNN-T head, 2 minutes: ms per
//                      chunk at the start, middle and end (tenths 2, 5 and
//                      10), the flatness ratio (last tenth over second), the
//                      peak held samples and the real-time factor;
//   BM_DecodeSetup     the decode call's own set-up (step graphs and thread
//                      pool), which every chunk pays, separately;
//   BM_CacheAwareMid   6 blocks of 256, 10 minutes: the same figures and the
//                      slope of chunk time over chunk index (us per 100
//                      chunks);
//   BM_Buffered        "chunked_limited_with_rc" (6 blocks of 256), one
//                      (L, C, R) menu entry per argument, 2 minutes: ms per
//                      window and the peak held samples.
//   BM_Load            the catalog model's file loaded and freed.
// The model files are written beside the executable at start, with the
// same generator as parakeet_bench, and removed at exit.
#include <benchmark/benchmark.h>

#include "arch/parakeet/parakeet.hpp"
#include "bench_kit.hpp"
#include "bench_models.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/parakeet_gguf.hpp"
#include "model_loading.hpp"
#include "transcribe.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <unistd.h>

namespace {

namespace pk = transcribe::parakeet;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;


using parakeet_bench::catalog_cache_aware;
using parakeet_bench::mid;

testkit::ParakeetFixture mid_buffered() {
  testkit::ParakeetFixture f = mid(testkit::parakeet_bench_fixture("rnnt"));
  f.style = "chunked_limited_with_rc";
  f.chunk_left = {70, 10, 0};
  f.chunk_chunk = {14, 2};
  f.chunk_right = {13, 3, 0};
  return f;
}

parakeet_bench::ModelFiles& files() {
  static parakeet_bench::ModelFiles f("parakeet_stream_bench", [](const std::string& name) {
    return name == "catalog" ? catalog_cache_aware() : name == "mid" ? mid(catalog_cache_aware()) : mid_buffered();
  });
  return f;
}

std::vector<float> audio(int64_t samples) {
  std::vector<float> pcm(static_cast<size_t>(samples));
  std::mt19937 rng(11);
  std::normal_distribution<float> n(0.0f, 0.1f);
  for (float& x : pcm) x = n(rng);
  return pcm;
}

struct StreamFigures {
  std::vector<double> step_ms;  // per chunk or window
  size_t peak_held = 0;
  double wall_s = 0.0;
  bool ok = true;
};

// Streams `seconds` of audio in 100 ms pieces; one figure per step.
StreamFigures stream(benchmark::State& state, pk::ParakeetModel* m, int threads, double seconds, const void* ext) {
  StreamFigures f;
  bench_kit::BenchSession<pk::ParakeetSession> s(state, m, threads);
  if (!s.ok()) {
    f.ok = false;
    return f;
  }
  pk::ParakeetSession& ps = *s;
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  sp.ext = ext;
  if (transcribe_stream_begin(s.raw(), nullptr, &sp) != 0) {
    f.ok = false;
    return f;
  }
  Clock::time_point last = Clock::now();
  auto mark = [&] {
    const Clock::time_point now = Clock::now();
    f.step_ms.push_back(std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  };
  ps.stream.on_chunk = [&](const pk::StreamChunkTrace&) { mark(); };
  ps.stream.on_window = [&](const pk::BufferedWindowTrace&) { mark(); };
  const std::vector<float> pcm = audio(static_cast<int64_t>(seconds * 16000));
  const auto t0 = Clock::now();
  for (size_t at = 0; at < pcm.size() && f.ok; at += 1600) {
    last = Clock::now();
    f.ok = transcribe_stream_feed(s.raw(), pcm.data() + at, 1600, nullptr) == 0;
    f.peak_held = std::max(f.peak_held, ps.stream.pending_pcm.size());
  }
  f.ok = f.ok && transcribe_stream_finalize(s.raw(), nullptr) == 0;
  f.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  ps.stream.on_chunk = nullptr;
  ps.stream.on_window = nullptr;
  return f;
}

// Mean ms of tenth k (1-based) of the steps, the last (partial) step left out.
double tenth(const std::vector<double>& ms, int k) {
  const size_t n = ms.size() > 1 ? ms.size() - 1 : ms.size();
  const size_t from = n * static_cast<size_t>(k - 1) / 10, to = std::max(from + 1, n * static_cast<size_t>(k) / 10);
  double sum = 0.0;
  for (size_t i = from; i < to && i < n; ++i) sum += ms[i];
  return sum / static_cast<double>(std::min(to, n) - from);
}

// Least-squares slope of step time over step index, in us per 100 steps.
double slope(const std::vector<double>& ms) {
  const size_t n = ms.size() > 2 ? ms.size() - 1 : 0;
  if (n < 2) return 0.0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 1; i < n; ++i) {  // the first chunk has a size of its own
    const double x = static_cast<double>(i), y = ms[i];
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double k = static_cast<double>(n - 1);
  return (k * sxy - sx * sy) / (k * sxx - sx * sx) * 100.0 * 1000.0;
}

void report(benchmark::State& state, const StreamFigures& f, double seconds) {
  state.counters["chunks"] = static_cast<double>(f.step_ms.size());
  state.counters["ms_start"] = tenth(f.step_ms, 2);
  state.counters["ms_middle"] = tenth(f.step_ms, 5);
  state.counters["ms_end"] = tenth(f.step_ms, 10);
  state.counters["end_vs_start"] = tenth(f.step_ms, 10) / tenth(f.step_ms, 2);
  state.counters["peak_held_samples"] = static_cast<double>(f.peak_held);
  state.counters["rtf"] = f.wall_s / seconds;
}

void BM_CacheAware(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  pk::ParakeetModel* m = files().model("catalog");
  if (m == nullptr) return state.SkipWithError("model");
  StreamFigures f;
  for (auto _ : state) {
    f = stream(state, m, threads, 120.0, nullptr);
    if (!f.ok) return state.SkipWithError("stream");
  }
  report(state, f, 120.0);
}
BENCHMARK(BM_CacheAware)->Arg(1)->Arg(2)->Arg(4)->ArgName("threads")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_DecodeSetup(benchmark::State& state) {
  pk::ParakeetModel* m = files().model("catalog");
  if (m == nullptr) return state.SkipWithError("model");
  for (auto _ : state) {
    pk::PredictorStepGraph step;
    pk::parakeet_cpu_threadpool_init(step, m->decoder.predictor, static_cast<int>(state.range(0)));
    pk::JointStepGraph joint;
    pk::build_joint_graph(joint, m->decoder.joint, step.backend);
    if (!joint.built) return state.SkipWithError("setup");
  }
}
BENCHMARK(BM_DecodeSetup)->Arg(1)->Arg(2)->Arg(4)->ArgName("threads")->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CacheAwareMid(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  pk::ParakeetModel* m = files().model("mid");
  if (m == nullptr) return state.SkipWithError("model");
  StreamFigures f;
  for (auto _ : state) {
    f = stream(state, m, threads, 600.0, nullptr);
    if (!f.ok) return state.SkipWithError("stream");
  }
  report(state, f, 600.0);
  state.counters["slope_us_per_100"] = slope(f.step_ms);
}
BENCHMARK(BM_CacheAwareMid)->Arg(1)->Arg(2)->Arg(4)->ArgName("threads")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Buffered(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  pk::ParakeetModel* m = files().model("buffered");
  if (m == nullptr) return state.SkipWithError("model");
  transcribe_parakeet_buffered_ext ext;
  transcribe_parakeet_buffered_ext_init(&ext);
  ext.left_ms = static_cast<int32_t>(state.range(1)) * 80;
  ext.chunk_ms = static_cast<int32_t>(state.range(2)) * 80;
  ext.right_ms = static_cast<int32_t>(state.range(3)) * 80;
  StreamFigures f;
  for (auto _ : state) {
    f = stream(state, m, threads, 120.0, &ext);
    if (!f.ok) return state.SkipWithError("stream");
  }
  double sum = 0.0;
  for (double ms : f.step_ms) sum += ms;
  state.counters["windows"] = static_cast<double>(f.step_ms.size());
  state.counters["ms_per_window"] = f.step_ms.empty() ? 0.0 : sum / static_cast<double>(f.step_ms.size());
  state.counters["peak_held_samples"] = static_cast<double>(f.peak_held);
  state.counters["rtf"] = f.wall_s / 120.0;
}
BENCHMARK(BM_Buffered)
    ->ArgsProduct({{1, 2, 4}, {10}, {2}, {3}})
    ->ArgsProduct({{1, 2, 4}, {70}, {14}, {13}})
    ->ArgsProduct({{1, 2, 4}, {0}, {2}, {0}})
    ->ArgNames({"threads", "L", "C", "R"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_Load(benchmark::State& state) { bench_kit::load_benchmark(state, files().bench_model("catalog")); }
BENCHMARK(BM_Load)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_kit::run_main(argc, argv); }
