// granite5_ctc_bench: a random-weight model at the scale of
// "granite-speech-5.0-470m-turboctc" (16 layers of width 1024, 8 heads of
// 128, intermediate 4096, kernel 15, context 200, 80 mels with deltas, 512
// CTC classes, subsampling after layers 4 and 8, self-conditioning after
// layer 8; F16 matrices and kernels) on the CPU at 1, 2 and 4 threads:
//   BM_Encode        one encoder pass over 30 s (1500 stacked frames):
//                    milliseconds and GFLOP/s of its products;
//   BM_BareMatMul    one ggml_mul_mat of the encoder's largest product
//                    shape (a feed-forward up projection at full length:
//                    F16 [1024, 4096] by F32 [1024, 1500]); the ratio of the
//                    two is printed at exit;
//   BM_Features      the stacked features of 30 s;
//   BM_GreedyDecode  the host decode of 30 s of logits;
//   BM_Run           one transcribe_run over 30 s: the real-time factor;
//   BM_Batch4 / BM_Single4  run_batch of four 10 s utterances (one padded
//                    graph) against four single runs;
//   BM_Load          the model file loaded and freed.
// The model file is written at start into a folder beside the executable
// (inside the build tree) and removed at exit.
#include <benchmark/benchmark.h>

#include "arch/granite5_ctc/granite5_ctc.hpp"
#include "bench_kit.hpp"
#include "devices.hpp"
#include "kit/engine/granite5_ctc_gguf.hpp"
#include "transcribe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

namespace g5 = transcribe::granite5_ctc;
namespace fs = std::filesystem;

// Built once, on the first call. The model file, the operation count and the bare product all read
// their sizes from this one object, so a changed size reaches all three together.
const testkit::Granite5CtcFixture& fixture() {
  static const testkit::Granite5CtcFixture f = testkit::granite5_ctc_bench_fixture();
  return f;
}

// The static local delays the file until a benchmark or the load test first asks for the model;
// later calls share the same one.
bench_kit::BenchModel& bench_model() {
  static bench_kit::BenchModel model("granite5_ctc_bench", "granite5_ctc.gguf", [](const std::filesystem::path& path) { testkit::granite5_ctc_gguf(fixture()).write(path); });
  return model;
}

// Members initialise in declaration order, and g is read out of session, so session has to stay
// declared before g. The cast yields null for a model that did not load or has another type, so
// callers test ok() before touching model or g.
struct Setup {
  explicit Setup(benchmark::State& state, int threads)
      : model(dynamic_cast<const g5::Granite5CtcModel*>(bench_model().get())), session(state, bench_model().get(), threads), g(session.get()) {}
  bool ok() const { return model != nullptr && g != nullptr; }
  const g5::Granite5CtcModel* model = nullptr;
  bench_kit::BenchSession<g5::Granite5CtcSession> session;
  g5::Granite5CtcSession* g = nullptr;
};

// Floating-point operations of the encoder's products over E stacked
// frames (attention over padded blocks, the self-conditioning heads and
// the final head included).
double encoder_flops(int64_t E) {
  // Each product of an [a, b] matrix by n rows counts as 2 * n * a * b, one multiplication and one
  // addition per weight. The fields are widened to double first because the totals pass the 32-bit
  // range.
  const testkit::Granite5CtcFixture& f = fixture();
  const double D = f.hidden, F = f.intermediate, A = f.n_heads * f.head_dim, I = f.hidden * f.expansion;
  const double V = f.output_dim, K = f.kernel, c = f.context, hd = f.head_dim, H = f.n_heads;
  double flops = 2.0 * static_cast<double>(E) * f.input_dim() * D;
  // L is the length entering the current layer. With both halvings, 1500 frames become 750 and
  // then 375, so later layers cost less.
  int64_t L = E;
  for (int l = 0; l < f.n_layers; ++l) {
    const bool halve = std::find(f.subsample_layers.begin(), f.subsample_layers.end(), l) != f.subsample_layers.end();
    // n is the length on entry and out the length on leaving. They differ only in a halving layer,
    // where the steps behind the stride are charged for half the rows.
    const double n = static_cast<double>(L), out = static_cast<double>(halve ? L / 2 : L);
    // Attention works on whole blocks, so the length is rounded up: at context 200, 1500 frames
    // give 7.5 blocks, counted as 8 blocks or 1600 rows.
    const double padded = std::ceil(n / c) * c;
    // Two halves, each with one product up and one down. At n = 1500 this is 8 * 1500 * 1024 *
    // 4096, about 50.3 GFLOP per layer.
    flops += 2 * 2 * (2 * n * D * F);                                           // feed-forward halves
    flops += 2 * padded * D * 3 * A + 2 * n * A * D;                            // q, kv, out
    // The relative offsets within a block of c run from -(c - 1) to c - 1, hence 2c - 1 of them:
    // 399 for a context of 200.
    flops += padded / c * H * (2 * 2 * c * c * hd + 2 * (2 * c - 1) * c * hd);  // scores, values, positions
    flops += 2 * n * D * 2 * I + 2 * out * I * K + 2 * out * I * D;             // convolution module
    // l counts from 0 and self_cond_layer from 1. The two products go to the classes and back,
    // over the already halved length if this layer also halves.
    if (l + 1 == f.self_cond_layer) flops += 2 * 2 * out * D * V;
    if (halve) L /= 2;
  }
  return flops + 2.0 * static_cast<double>(L) * D * V;
}

// Both maps are keyed by thread count, so a ratio needs BM_Encode and BM_BareMatMul to have run
// with the same argument.
bench_kit::EncoderShare g_encoder("encoder (30 s)");

// Calls the family's run directly and reports the encoder time the session recorded, not the time
// of the whole call, so features and decoding stay out of the figure.
void BM_Encode(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  Setup setup(state, threads);
  if (!setup.ok()) return;
  const std::vector<float> pcm = bench_kit::speech_like(30);
  int64_t encode_us = 0;
  for (auto _ : state) {
    if (g5::run(setup.session.raw(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) != 0)
      state.SkipWithError("run failed");
    encode_us += setup.g->encode_us;
    // The session counts microseconds and the library expects seconds. The registration has
    // UseManualTime, so this value is the reported time.
    state.SetIterationTime(static_cast<double>(setup.g->encode_us) / 1e6);
  }
  const double s = static_cast<double>(encode_us) / 1e6 / static_cast<double>(state.iterations());
  // 1500 is the stacked length of the 30 s clip above; a change to the clip length must change it
  // too.
  const double gflops = encoder_flops(1500) / s / 1e9;
  state.counters["GFLOP/s"] = gflops;
  g_encoder.measured[threads] = gflops;
  setup.g->release_compute();
}

// Runs one product on the model's own primary backend, which gives the speed the encoder's GFLOP/s
// is held against.
void BM_BareMatMul(benchmark::State& state) {
  const g5::Granite5CtcModel* model = bench_model().as<const g5::Granite5CtcModel>();
  if (model == nullptr) {
    state.SkipWithError("model failed");
    return;
  }
  const testkit::Granite5CtcFixture& f = fixture();
  const int64_t T = 1500;
  // The context holds only tensor and graph records (no_alloc is true); the data gets its memory
  // from the backend buffer below.
  ggml_init_params p{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, f.hidden, f.intermediate);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, f.hidden, T);
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, y);
  ggml_backend_t cpu = model->devices.primary;
  // Allocates every tensor in the context, the result y included, so it must follow the graph's
  // construction and come before the two uploads.
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  std::vector<ggml_fp16_t> wv(static_cast<size_t>(ggml_nelements(w)), ggml_fp32_to_fp16(0.01f));
  std::vector<float> xv(static_cast<size_t>(ggml_nelements(x)), 0.5f);
  ggml_backend_tensor_set(w, wv.data(), 0, ggml_nbytes(w));
  ggml_backend_tensor_set(x, xv.data(), 0, ggml_nbytes(x));
  const transcribe::BackendProcs procs = transcribe::backend_procs(cpu);
  // The setter is looked up at run time and may be absent for a backend, hence the null test.
  if (procs.set_n_threads != nullptr) procs.set_n_threads(cpu, static_cast<int>(state.range(0)));
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(cpu, graph);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // 2 * 1024 * 4096 * 1500, about 12.6 GFLOP for each iteration.
  const double flops = 2.0 * f.hidden * static_cast<double>(f.intermediate) * static_cast<double>(T);
  const double gflops = flops * static_cast<double>(state.iterations()) / seconds / 1e9;
  state.counters["GFLOP/s"] = gflops;
  g_encoder.bare[static_cast<int>(state.range(0))] = gflops;
  // The buffer goes before the context whose tensors point into it. The backend belongs to the
  // model and is not freed here.
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
}

// The argument is the thread count handed to the feature code. out is kept across iterations, so
// its storage can be reused after the first.
void BM_Features(benchmark::State& state) {
  const g5::Granite5CtcModel* model = bench_model().as<const g5::Granite5CtcModel>();
  if (model == nullptr) {
    state.SkipWithError("model failed");
    return;
  }
  const std::vector<float> pcm = bench_kit::speech_like(30);
  std::vector<float> out;
  int32_t E = 0;
  for (auto _ : state) {
    auto st = g5::compute_features(*model->frontend, model->hparams, pcm.data(), static_cast<int64_t>(pcm.size()),
                                   static_cast<int>(state.range(0)), out, &E);
    benchmark::DoNotOptimize(st);
  }
  state.counters["frames"] = E;
}

void BM_GreedyDecode(benchmark::State& state) {
  const testkit::Granite5CtcFixture& f = fixture();
  const int T = 375;  // 30 s after both halvings
  // A fixed seed gives the same logits on each run. Independent draws over 512 classes make two
  // neighbouring frames agree only about once in 512, so there are few repeats to collapse.
  std::mt19937 rng(3);
  std::normal_distribution<float> logit(0.0f, 1.0f);
  std::vector<float> logits(static_cast<size_t>(T) * static_cast<size_t>(f.output_dim));
  for (float& v : logits) v = logit(rng);
  std::vector<g5::CtcTokenHit> hits;
  for (auto _ : state) {
    g5::greedy_ctc(logits.data(), T, f.output_dim, 0, hits);
    benchmark::DoNotOptimize(hits.data());
  }
  state.counters["tokens"] = static_cast<double>(hits.size());
}

// Times the whole public call by the wall clock. The factor is mean seconds over 30, so a 3 s run
// gives 0.1.
void BM_Run(benchmark::State& state) {
  Setup setup(state, static_cast<int>(state.range(0)));
  if (!setup.ok()) return;
  const std::vector<float> pcm = bench_kit::speech_like(30);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (transcribe_run(setup.session.raw(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) != 0)
      state.SkipWithError("run failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["RTF"] = seconds / static_cast<double>(state.iterations()) / 30.0;
}

// ptrs points into the buffers of pcm, so a Four must outlive the calls that use it, and a copy
// would still point at the source's samples.
struct Four {
  Four() {
    for (unsigned i = 0; i < 4; ++i) pcm.push_back(bench_kit::speech_like(10, 11 + i));
    for (const auto& u : pcm) {
      ptrs.push_back(u.data());
      counts.push_back(static_cast<int32_t>(u.size()));
    }
  }
  std::vector<std::vector<float>> pcm;
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
};

void BM_Batch4(benchmark::State& state) {
  Setup setup(state, static_cast<int>(state.range(0)));
  if (!setup.ok()) return;
  const Four four;
  for (auto _ : state) {
    // Empties the results of the previous iteration, so each batch starts from an empty list.
    setup.session->batch_results.clear();
    if (g5::run_batch(setup.session.raw(), four.ptrs.data(), four.counts.data(), 4, nullptr) != 0)
      state.SkipWithError("batch failed");
  }
  setup.g->release_compute();
}

// Uses the same clips as BM_Batch4, and one iteration covers all four, so the two times compare
// directly.
void BM_Single4(benchmark::State& state) {
  Setup setup(state, static_cast<int>(state.range(0)));
  if (!setup.ok()) return;
  const Four four;
  for (auto _ : state)
    for (int i = 0; i < 4; ++i)
      if (transcribe_run(setup.session.raw(), four.ptrs[static_cast<size_t>(i)], four.counts[static_cast<size_t>(i)],
                         nullptr) != 0)
        state.SkipWithError("run failed");
}

BENCHMARK(BM_Encode)->Arg(1)->Arg(2)->Arg(4)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareMatMul)->Arg(1)->Arg(2)->Arg(4)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Features)->Arg(1)->Arg(2)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
// No Arg here: the decode takes no thread count and never reads state.range.
BENCHMARK(BM_GreedyDecode)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch4)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Single4)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) { bench_kit::load_benchmark(state, bench_model()); }
BENCHMARK(BM_Load)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_kit::run_main(argc, argv, {&g_encoder}); }
