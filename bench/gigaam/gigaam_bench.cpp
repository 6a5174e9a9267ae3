// gigaam_bench: for random-weight CTC and RNN-T models of the catalog's
// 221M-parameter shape (16 blocks of width 768, 16 heads, d_ff 3072,
// kernel 31, 64 mels, n_fft 400, window 320, hop 160; Q8_0 linear weights,
// F16 convolution kernels; predictor and joint of width 320, 1025 classes)
// on the CPU:
//   BM_Frontend   the log-mel front end over 30 s at 1, 2, 4 and 8 threads;
//   BM_Encode     the encoder over 10 s (one pass) and 30 s (two windows) at
//                 1, 2 and 4 threads, 60 s and 5 min at 4 threads: ms, the
//                 GFLOP/s of its matrix products and their share of a bare
//                 ggml_mul_mat of its largest product (d_ff x d_model over
//                 the same frames) timed in the same run;
//   BM_Head       the CTC head and the RNN-T decode per encoder frame (µs);
//   BM_Run        one transcribe_run over 30 s per head, with its real-time
//                 factor;
//   BM_Batch      run_batch of 4 x 10 s against four single runs;
//   BM_Load       the CTC model's file loaded and freed.
// The model files are generated beside the executable at start and removed
// at exit.
#include <benchmark/benchmark.h>

#include "../causal_lm/bench_graph.hpp"
#include "bench_kit.hpp"

#include "arch/gigaam/gigaam.hpp"
#include "kit/engine/fastconformer_gguf.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/gigaam_gguf.hpp"
#include "threads.hpp"
#include "transcribe.h"

#include <ggml-backend.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

namespace g = transcribe::gigaam;

constexpr int kD = 768, kHeads = 16, kFf = 3072, kBlocks = 16, kMels = 64, kKernel = 31, kPred = 320,
              kClasses = 1025;

// head 0 CTC, 1 RNN-T.
bench_kit::BenchModel& bench_model(int head) {
  static std::map<int, std::unique_ptr<bench_kit::BenchModel>> models;
  std::unique_ptr<bench_kit::BenchModel>& slot = models[head];
  if (slot == nullptr)
    slot = std::make_unique<bench_kit::BenchModel>(
        "gigaam_bench", head == 0 ? "ctc.gguf" : "rnnt.gguf", [head](const std::filesystem::path& path) {
          testkit::GigaamFixture f;
          f.head = head == 0 ? testkit::GigaamHead::kCtc : testkit::GigaamHead::kRnnt;
          f.layers = kBlocks;
          f.d_model = kD;
          f.heads = kHeads;
          f.d_ff = kFf;
          f.conv_kernel = kKernel;
          f.subs_kernel = 5;
          f.mels = kMels;
          f.pred_hidden = f.joint_hidden = kPred;
          f.classes = kClasses;
          f.matrix = GGML_TYPE_Q8_0;
          f.pointwise = GGML_TYPE_F16;
          testkit::gigaam_gguf(f).write(path);
        });
  return *slot;
}

struct Setup {
  Setup(benchmark::State& state, int head, int threads)
      : raw(bench_model(head).get()),
        model(dynamic_cast<const g::GigaamModel*>(raw)),
        session(state, raw, threads),
        gs(session.get()) {
    state.SetLabel(head == 0 ? "ctc" : "rnnt");
  }
  bool ok() const { return model != nullptr && gs != nullptr; }
  transcribe_model* raw = nullptr;
  const g::GigaamModel* model = nullptr;
  bench_kit::BenchSession<g::GigaamSession> session;
  g::GigaamSession* gs = nullptr;
};

// Matrix-product FLOPs of one encoder graph over T mel frames.
double encoder_flops(double T) {
  const double D = kD, F = kFf, T1 = std::ceil(T / 2), Tp = std::ceil(T1 / 2);
  double block = 8 * D * F * Tp + 8 * D * D * Tp + 4 * Tp * Tp * D + 6 * D * D * Tp;
  return kBlocks * block + 2 * 5 * kMels * D * T1 + 2 * 5 * D * D * Tp;
}

// GFLOP/s of a bare ggml_mul_mat of a Q8_0 [d_model, d_ff] weight over T columns.
double bare_mul_mat_gflops(int T, int threads) {
  blockbench::BenchGraph g(threads);
  ggml_tensor* w = g.weight(GGML_TYPE_Q8_0, {kD, kFf});
  g.commit();
  ggml_tensor* x = g.input(GGML_TYPE_F32, {kD, T});
  g.build(ggml_mul_mat(g.ctx(), w, x), [] {});
  g.compute();  // warm-up
  const int reps = 5;
  const double t0 = bench_kit::now_s();
  for (int i = 0; i < reps; ++i) g.compute();
  const double dt = (bench_kit::now_s() - t0) / reps;
  return 2.0 * kD * kFf * T / dt / 1e9;
}

void BM_Frontend(benchmark::State& state) {
  Setup setup(state, 0, 1);
  if (!setup.ok()) return;
  const std::vector<float> pcm = bench_kit::speech_like(30);
  std::vector<float> mel;
  int32_t T = 0;
  for (auto _ : state)
    g::compute_mel(setup.model->mel, pcm.data(), static_cast<int32_t>(pcm.size()), mel, T,
                   static_cast<int32_t>(state.range(0)));
  state.counters["frames"] = T;
}

void BM_Encode(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0)), seconds = static_cast<int>(state.range(1));
  Setup setup(state, 0, threads);
  if (!setup.ok()) return;
  const std::vector<float> pcm = bench_kit::speech_like(seconds);
  std::vector<float> mel;
  int32_t T = 0;
  g::compute_mel(setup.model->mel, pcm.data(), static_cast<int32_t>(pcm.size()), mel, T, 8);
  const std::vector<int32_t> plan = g::plan_windows((T - 1) / 4 + 1);
  double total = 0.0, flops = 0.0;
  int32_t frames = 0, width = 0;
  for (auto _ : state) {
    const double t0 = bench_kit::now_s();
    transcribe_status st = TRANSCRIBE_OK;
    if (plan.size() <= 2) {
      st = g::encode(*setup.gs, *setup.model, mel.data(), T, false, setup.gs->enc_buf, frames, width);
      flops = encoder_flops(T);
    } else {
      st = g::encode_windowed(*setup.gs, *setup.model, mel.data(), T, plan, width);
      frames = (T - 1) / 4 + 1;
      flops = 0.0;
      for (size_t w = 0; w + 1 < plan.size(); ++w) {
        const int cs = std::max(plan[w] - 50, 0), ce = std::min(plan[w + 1] + 50, frames);
        flops += encoder_flops(ce == frames ? T - 4 * cs : 4 * (ce - cs));
      }
    }
    if (st != 0) state.SkipWithError("encode failed");
    total += bench_kit::now_s() - t0;
  }
  const double per = total / static_cast<double>(state.iterations());
  const double gflops = flops / per / 1e9;
  state.counters["ms"] = per * 1000.0;
  state.counters["GFLOP/s"] = gflops;
  state.counters["windows"] = plan.empty() ? 1 : static_cast<double>(plan.size() - 1);
  if (seconds <= 30) {
    const int cols = plan.size() <= 2 ? frames : std::min(frames, 625);
    const double bare = bare_mul_mat_gflops(cols, threads);
    state.counters["bare_GFLOP/s"] = bare;
    state.counters["share"] = gflops / bare;
  }
  setup.gs->release_compute();
}

void BM_Head(benchmark::State& state) {
  const int head = static_cast<int>(state.range(0));
  Setup setup(state, head, 1);
  if (!setup.ok()) return;
  const int frames = 750;
  const std::vector<float> rows = testkit::fastconformer_values(static_cast<size_t>(frames) * kD, 3, 1.0f);
  std::vector<int32_t> ids, at;
  double total = 0.0;
  for (auto _ : state) {
    const double t0 = bench_kit::now_s();
    if (head == 0)
      g::ctc_head(setup.model->head, setup.model->hparams, rows.data(), frames, ids, at);
    else
      g::rnnt_greedy(setup.model->head, setup.model->hparams, rows.data(), frames, g::kMaxSymbolsPerFrame, ids, at);
    benchmark::DoNotOptimize(ids.data());
    total += bench_kit::now_s() - t0;
  }
  state.counters["us_per_frame"] = total / static_cast<double>(state.iterations()) / frames * 1e6;
  state.counters["tokens"] = static_cast<double>(ids.size());
}

void BM_Run(benchmark::State& state) {
  const int head = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  Setup setup(state, head, threads);
  if (!setup.ok()) return;
  const std::vector<float> pcm = bench_kit::speech_like(30);
  double total = 0.0;
  for (auto _ : state) {
    const double t0 = bench_kit::now_s();
    if (transcribe_run(setup.session.raw(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) != 0)
      state.SkipWithError("run failed");
    total += bench_kit::now_s() - t0;
  }
  state.counters["rtf"] = total / static_cast<double>(state.iterations()) / 30.0;
}

void BM_Batch(benchmark::State& state) {
  const bool batched = state.range(0) == 1;
  const int threads = static_cast<int>(state.range(1));
  Setup setup(state, 0, threads);
  if (!setup.ok()) return;
  const bench_kit::Utterances utterances(4, 10, 5);
  const std::vector<const float*>& ptrs = utterances.pcm;
  const std::vector<int32_t>& n = utterances.counts;
  for (auto _ : state) {
    if (batched) {
      setup.gs->batch_results.clear();
      if (g::run_batch(setup.session.raw(), ptrs.data(), n.data(), 4, nullptr) != 0) state.SkipWithError("batch");
    } else {
      for (size_t i = 0; i < 4; ++i)
        if (transcribe_run(setup.session.raw(), ptrs[i], n[i], nullptr) != 0) state.SkipWithError("run");
    }
  }
  state.SetLabel(batched ? "run_batch 4 x 10 s" : "4 single runs of 10 s");
}

void EncodeArgs(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 2, 4})
    for (int seconds : {10, 30}) b->Args({threads, seconds});
  b->Args({4, 60});
  b->Args({4, 300});
}

BENCHMARK(BM_Frontend)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Apply(EncodeArgs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Head)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run)->ArgsProduct({{0, 1}, {1, 2, 4}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch)->ArgsProduct({{0, 1}, {4}})->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) { bench_kit::load_benchmark(state, bench_model(0)); }
BENCHMARK(BM_Load)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_kit::run_main(argc, argv); }
