// moonshine_bench: a random-weight model of the family's smallest scale
// (6 + 6 layers of width 288, 8 heads, ffn 1152, vocabulary 32768, stem
// kernels (127, 7, 3), strides (64, 3, 2), 448 positions; F16 matrices and
// kernels), on the CPU at 1, 2 and 4 threads:
//   BM_Encode       one encoder pass over 30 s of audio: milliseconds and
//                   GFLOP/s of its matrix products (the stem's im2col
//                   products included);
//   BM_BareMatMul   one ggml_mul_mat of the encoder's largest product shape
//                   (the second stem convolution: F16 [7 x 288, 2498] by
//                   F16 [7 x 288, 576], F32 accumulation): its GFLOP/s, the
//                   ceiling the encoder is compared with (the ratio is
//                   printed at exit);
//   BM_TokenRebuilt one decoding token at n_past 64 on the processor's path
//                   (prompt graph built, allocated and computed per token);
//   BM_TokenStep    the same token on the reusable step graph (four small
//                   uploads and a compute per token), to show what the
//                   processor pays for rebuilding;
//   BM_Run          one transcribe_run over 30 s: the real-time factor and
//                   the positions decoded (random weights rarely end a
//                   text, so a run mostly decodes to its cap);
//   BM_Load         the model file loaded and freed.
// The model file is generated beside the executable at start and removed
// at exit.
#include <benchmark/benchmark.h>

#include "arch/moonshine/moonshine.hpp"
#include "bench_kit.hpp"
#include "devices.hpp"
#include "graph_helpers.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/moonshine_gguf.hpp"
#include "threads.hpp"
#include "transcribe.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

namespace m = transcribe::moonshine;

// The model file, the operation counts and the bare product's shape all come from this one
// fixture, so they stay in step when its sizes change.
const testkit::MoonshineFixture& fixture() {
  static const testkit::MoonshineFixture f = testkit::moonshine_bench_fixture();
  return f;
}

// One model shared by the benchmarks here; the callback writes its file from the fixture to the
// path it is given.
bench_kit::BenchModel& bench_model() {
  static bench_kit::BenchModel model("moonshine_bench", "moonshine.gguf", [](const std::filesystem::path& path) { testkit::moonshine_gguf(fixture()).write(path); });
  return model;
}

// Model and session for one benchmark run, with the thread count taken from the first benchmark
// argument. Members are initialised in declaration order, so session must stay above moonshine,
// which is read from it.
struct Setup {
  explicit Setup(benchmark::State& state)
      : model(dynamic_cast<const m::MoonshineModel*>(bench_model().get())), session(state, bench_model().get(), static_cast<int>(state.range(0))), moonshine(session.get()) {}
  // The cast yields null for a missing model or one of another type, so callers check this before
  // they dereference either pointer.
  bool ok() const { return model != nullptr && moonshine != nullptr; }
  const m::MoonshineModel* model = nullptr;
  bench_kit::BenchSession<m::MoonshineSession> session;
  m::MoonshineSession* moonshine = nullptr;
};

// 480000 samples are 30 s at 16 kHz: a 220 Hz tone with noise from a fixed seed, so each call
// returns the same input.
std::vector<float> thirty_seconds() {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(480000);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = 0.3f * static_cast<float>(std::sin(2 * 3.141592653589793 * 220 * static_cast<double>(i) / 16000.0)) +
           noise(rng);
  return x;
}

// Floating-point operations of the encoder's matrix products for n samples.
double encoder_flops(int64_t n) {
  const testkit::MoonshineFixture& f = fixture();
  // Output lengths of the three unpadded stem convolutions, each (length - kernel) / stride
  // rounded down, plus 1. For 480000 samples: 479873 / 64 gives L1 = 7499, 7492 / 3 gives L2 =
  // 2498, and 2495 / 2 gives T = 1248.
  const double L1 = static_cast<double>((n - f.kernels[0]) / f.strides[0] + 1);
  const double L2 = std::floor((L1 - f.kernels[1]) / f.strides[1]) + 1;
  const double T = std::floor((L2 - f.kernels[2]) / f.strides[2]) + 1;
  const double d = f.d_model;
  // A multiply and an add count as two operations. The first convolution has a single input
  // channel, hence no input factor; the other two multiply by the channels of the stage before.
  double flops = 2.0 * L1 * f.kernels[0] * f.channels[0];
  flops += 2.0 * L2 * f.kernels[1] * f.channels[0] * f.channels[1];
  flops += 2.0 * T * f.kernels[2] * f.channels[1] * f.channels[2];
  // Per layer: four d x d projections, two T x T attention products (scores, then weighted values)
  // and two feed-forward products. With T = 1248, d = 288 and ffn 1152 that is 0.83 + 1.79 + 1.66
  // = 4.28 GFLOP, so attention, which grows with T squared, is the largest part.
  const double layer = 4 * 2.0 * T * d * d + 2 * 2.0 * T * T * d + 2 * 2.0 * T * d * f.enc_ffn;
  return flops + f.enc_layers * layer;
}

// Filled by BM_Encode (measured) and BM_BareMatMul (bare), both keyed by thread count, so a ratio
// needs both to have run with the same argument.
bench_kit::EncoderShare g_encoder("encoder");

void BM_Encode(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  const std::vector<float> pcm = thirty_seconds();
  std::vector<float> frames;
  int T = 0;
  int64_t compute_us = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (m::encode(*setup.moonshine, *setup.model, pcm.data(), static_cast<int>(pcm.size()), frames, T, compute_us) != 0)
      state.SkipWithError("encode failed");
    // The benchmark is registered with UseManualTime, so each iteration must report its own time
    // here.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // The rate is based on the compute time encode reports, not on the wall time of the call.
  // Dividing by the iterations relies on encode adding to compute_us on each call.
  const double seconds = static_cast<double>(compute_us) / 1e6 / static_cast<double>(state.iterations());
  const double gflops = encoder_flops(static_cast<int64_t>(pcm.size())) / seconds / 1e9;
  state.counters["T"] = T;
  state.counters["GFLOP/s"] = gflops;
  g_encoder.measured[static_cast<int>(state.range(0))] = gflops;
  setup.moonshine->release_compute();
}

void BM_BareMatMul(benchmark::State& state) {
  const m::MoonshineModel* model = dynamic_cast<const m::MoonshineModel*>(bench_model().get());
  if (model == nullptr) {
    state.SkipWithError("model failed");
    return;
  }
  const testkit::MoonshineFixture& f = fixture();
  // Same length formulas as in encoder_flops, in integers: L1 = 7499, L2 = 2498 and K = 7 x 288 =
  // 2016.
  const int64_t L1 = (480000 - f.kernels[0]) / f.strides[0] + 1;
  const int64_t L2 = (L1 - f.kernels[1]) / f.strides[1] + 1;
  const int64_t K = static_cast<int64_t>(f.kernels[1]) * f.channels[0];
  // The last field is no_alloc: the context holds just tensor and graph headers, and the data
  // lives in the backend buffer allocated below.
  ggml_init_params p{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* cols = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, K, L2);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, K, f.channels[1]);
  ggml_tensor* y = transcribe::accumulate_f32(ggml_mul_mat(ctx, cols, w));
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, y);
  ggml_backend_t cpu = model->devices.primary;
  // Allocates every tensor made in ctx so far, so it must follow the graph's construction and
  // precede the uploads.
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  // One array serves both uploads, so it is sized for the larger tensor: 2016 x 2498 values for
  // cols, of which w takes the first 2016 x 576.
  std::vector<ggml_fp16_t> values(static_cast<size_t>(K * std::max<int64_t>(L2, f.channels[1])), ggml_fp32_to_fp16(0.01f));
  ggml_backend_tensor_set(cols, values.data(), 0, ggml_nbytes(cols));
  ggml_backend_tensor_set(w, values.data(), 0, ggml_nbytes(w));
  const transcribe::BackendProcs procs = transcribe::backend_procs(cpu);
  // No session is made here, so the thread count is set directly on the model's backend. A backend
  // without this function keeps its own setting.
  if (procs.set_n_threads != nullptr) procs.set_n_threads(cpu, static_cast<int>(state.range(0)));
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(cpu, graph);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // 2 x 2016 x 2498 x 576 is 5.80 GFLOP per product, so 0.1 s each would give 58 GFLOP/s.
  const double flops = 2.0 * static_cast<double>(K) * static_cast<double>(L2) * f.channels[1];
  const double gflops = flops * static_cast<double>(state.iterations()) / seconds / 1e9;
  state.counters["GFLOP/s"] = gflops;
  g_encoder.bare[static_cast<int>(state.range(0))] = gflops;
  // The buffer and the context belong to this function; the backend belongs to the model and must
  // not be freed here.
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
}

// The session's cache after an encoder pass and the cross projection of a
// 30 s input, as a run leaves it.
bool prepare_decoder(Setup& setup, int& T) {
  const std::vector<float> pcm = thirty_seconds();
  const m::Hparams& hp = setup.model->hparams;
  m::MoonshineSession& s = *setup.moonshine;
  int64_t us = 0;
  // Comes first because it sets T, which sizes the cross part of the cache, and fills enc_frames,
  // which is uploaded below.
  if (m::encode(s, *setup.model, pcm.data(), static_cast<int>(pcm.size()), s.enc_frames, T, us) != 0) return false;
  if (!m::kv_cache_init(s.cache, setup.model->devices.primary, hp.max_position_embeddings, T, hp.dec_d_model,
                        hp.dec_n_layers, GGML_TYPE_F32))
    return false;
  // The session owns compute_ctx, so the old context is freed before the pointer is replaced;
  // ggml_free accepts null.
  ggml_free(s.compute_ctx);
  ggml_init_params p{16u << 20, nullptr, true};
  s.compute_ctx = ggml_init(p);
  m::CrossKvGraph g = m::build_cross_kv_graph(s.compute_ctx, setup.model->weights, hp, s.cache, T);
  // The scheduler still holds the allocation of the previous graph and must be reset before it
  // takes another. Input tensors have no memory until the new allocation succeeds, so the upload
  // comes after it.
  ggml_backend_sched_reset(s.sched);
  if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g.graph)) return false;
  ggml_backend_tensor_set(g.encoder_out, s.enc_frames.data(), 0, s.enc_frames.size() * sizeof(float));
  return ggml_backend_sched_graph_compute(s.sched, g.graph) == GGML_STATUS_SUCCESS;
}

// Position at which both token benchmarks decode. prepare_decoder decodes no tokens, so the 64
// earlier positions hold no real text; they just set how much the token attends to.
constexpr int kPast = 64;

void BM_TokenRebuilt(benchmark::State& state) {
  Setup setup(state);
  int T = 0;
  if (!setup.ok() || !prepare_decoder(setup, T)) {
    state.SkipWithError("decoder setup failed");
    return;
  }
  m::MoonshineSession& s = *setup.moonshine;
  const int32_t token = 300;
  const int32_t pos = kPast;
  int32_t next = 0;
  for (auto _ : state) {
    // Context, graph and allocation are renewed inside the timed loop on purpose: this is the cost
    // that BM_TokenStep avoids. The position stays at 64, so each iteration does the same work.
    ggml_free(s.compute_ctx);
    ggml_init_params p{4u << 20, nullptr, true};
    s.compute_ctx = ggml_init(p);
    m::DecoderGraph g = m::build_decoder_graph_kv(s.compute_ctx, setup.model->weights, setup.model->hparams, s.cache,
                                                  1, kPast, T, true, s.flash_dec);
    ggml_backend_sched_reset(s.sched);
    if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
      state.SkipWithError("graph failed");
      break;
    }
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof pos);
    ggml_backend_sched_graph_compute(s.sched, g.graph);
    // Reading the result back is part of a token's cost, since a decoder needs it to choose the
    // next input.
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    benchmark::DoNotOptimize(next);
  }
  s.release_compute();
}

void BM_TokenStep(benchmark::State& state) {
  Setup setup(state);
  int T = 0;
  if (!setup.ok() || !prepare_decoder(setup, T)) {
    state.SkipWithError("decoder setup failed");
    return;
  }
  m::MoonshineSession& s = *setup.moonshine;
  const int max_n_kv = m::step_window(setup.model->hparams.max_position_embeddings);
  ggml_free(s.compute_ctx);
  ggml_init_params p{8u << 20, nullptr, true};
  s.compute_ctx = ggml_init(p);
  // The graph is built and allocated once, before the timed loop. Its window is capped at the
  // cache's n_ctx so that it cannot reach past the cache.
  m::StepGraph g = m::build_step_graph(s.compute_ctx, setup.model->weights, setup.model->hparams, s.cache,
                                       std::min(max_n_kv, s.cache.n_ctx), T, s.flash_dec);
  ggml_backend_sched_reset(s.sched);
  if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    state.SkipWithError("graph failed");
    return;
  }
  // The step graph has a fixed window, so unused positions are masked with minus infinity. Entries
  // 0 to 64 are opened: the 64 past positions and the token itself, 65 in all. The window must
  // therefore be larger than kPast.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(g.max_n_kv), ggml_fp32_to_fp16(-INFINITY));
  for (int i = 0; i <= kPast; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  const int32_t token = 300;
  const int32_t pos = kPast;
  // The cache row is uploaded as a 64-bit index, unlike the 32-bit token and position; each
  // upload's size must fit its tensor's type.
  const int64_t row = kPast;
  int32_t next = 0;
  for (auto _ : state) {
    // The values never change, but they are uploaded on each pass so that the loop carries the
    // full cost of a decoding step.
    ggml_backend_tensor_set(g.token_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.pos_id, &pos, 0, sizeof pos);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_sched_graph_compute(s.sched, g.graph);
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    benchmark::DoNotOptimize(next);
  }
  s.release_compute();
}

void BM_Run(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  const std::vector<float> pcm = thirty_seconds();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const transcribe_status st = transcribe_run(setup.session.raw(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
    // Truncated and repetitive output are normal ends for random weights and still count as a full
    // run; other non-zero statuses are failures.
    if (st != 0 && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED && st != TRANSCRIBE_ERR_OUTPUT_REPETITION)
      state.SkipWithError("run failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Seconds of work per second of audio, averaged over the runs: 1.5 s for the 30 s input gives
  // 0.05, and values below 1 are faster than real time.
  state.counters["RTF"] = seconds / static_cast<double>(state.iterations()) / 30.0;
  // Read from the session's cache after the loop, so it describes the last run.
  state.counters["positions"] = setup.moonshine->cache.n_past;
}

// The arguments are thread counts, read through state.range(0). BM_BareMatMul must keep the same
// list for the shares to pair up.
BENCHMARK(BM_Encode)->Arg(1)->Arg(2)->Arg(4)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareMatMul)->Arg(1)->Arg(2)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenRebuilt)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TokenStep)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Run)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) { bench_kit::load_benchmark(state, bench_model()); }
BENCHMARK(BM_Load)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Passing g_encoder lets run_main report the encoder's share after the benchmarks have filled it.
int main(int argc, char** argv) { return bench_kit::run_main(argc, argv, {&g_encoder}); }
