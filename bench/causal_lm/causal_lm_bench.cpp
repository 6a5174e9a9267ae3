// causal_lm_bench: one decoder layer of hidden 1024, 16 query heads, 8 KV
// heads, head_dim 64, FFN 3072 with random F16 weights on the CPU: a
// prefill of 512 tokens, a step at n_kv 1024 and a batched step of 4
// sequences at n_kv 1024; flash and soft-max paths, 1 and 4 threads.
// GFLOP/s counts the weight matrix products only.
#include <benchmark/benchmark.h>

#include "bench_graph.hpp"
#include "causal_lm/causal_lm.hpp"

#include <cmath>
#include <vector>

namespace {

using namespace transcribe;

// Times one decoder layer in three shapes of work: a whole prompt, a single token and four
// sequences stepping together. Each benchmark creates a BenchGraph with its thread count, takes
// the weights from layer, sets up a KV cache and declares its inputs, after which a
// causal_lm_block function returns the output tensor y. build receives y with a callback that
// writes mask, positions and cache rows, and the timed loop then holds nothing but compute. Mask,
// positions and rows must describe the same cells. Each benchmark frees its cache itself, after
// report has turned the iteration count into a rate.
constexpr int kEmbd = 1024, kHeads = 16, kKvHeads = 8, kHeadDim = 64, kFf = 3072, kCtx = 1024;

// Multiply-adds of the projections and the FFN per token, times 2.
constexpr double kFlopsPerToken =
    2.0 * (double{kEmbd} * (kHeads * kHeadDim * 2 + kKvHeads * kHeadDim * 2) + double{kEmbd} * 2 * kFf +
           double{kFf} * kEmbd);

// Shapes follow ggml order, input width first. wq maps 1024 to 16 * 64 = 1024, while wk and wv
// give only 8 * 64 = 512 because two query heads share each KV head. commit comes after the last
// weight is declared.
CausalLayerWeights layer(blockbench::BenchGraph& g) {
  CausalLayerWeights w;
  w.attn_norm = g.weight(GGML_TYPE_F32, {kEmbd});
  w.ffn_norm = g.weight(GGML_TYPE_F32, {kEmbd});
  w.wq = g.weight(GGML_TYPE_F16, {kEmbd, kHeads * kHeadDim});
  w.wk = g.weight(GGML_TYPE_F16, {kEmbd, kKvHeads * kHeadDim});
  w.wv = g.weight(GGML_TYPE_F16, {kEmbd, kKvHeads * kHeadDim});
  w.wo = g.weight(GGML_TYPE_F16, {kHeads * kHeadDim, kEmbd});
  // The q and k norms have 64 entries, one head's width, not the full 1024.
  w.q_norm = g.weight(GGML_TYPE_F32, {kHeadDim});
  w.k_norm = g.weight(GGML_TYPE_F32, {kHeadDim});
  // One matrix yields both halves of the gated FFN: 2 * 3072 = 6144 outputs, which the gate
  // reduces to the 3072 that down takes.
  w.gate_up = g.weight(GGML_TYPE_F16, {kEmbd, 2 * kFf});
  w.down = g.weight(GGML_TYPE_F16, {kFf, kEmbd});
  g.commit();
  return w;
}

const CausalLmHParams kHp{kHeads, kKvHeads, kHeadDim, 32768, 1e-6f, 1000000.0f};

// Row i is open (0) in cells 0 to first + i and -inf beyond, with the range clamped to n_kv.
// mask(512, 512, 0) is the causal triangle, whereas mask(1024, 1, 1023) is a single row with every
// cell open.
std::vector<ggml_fp16_t> mask(int n_kv, int rows, int first) {
  std::vector<ggml_fp16_t> m(static_cast<size_t>(n_kv) * rows, ggml_fp32_to_fp16(-INFINITY));
  for (int i = 0; i < rows; ++i)
    for (int p = 0; p <= first + i && p < n_kv; ++p) m[static_cast<size_t>(i) * n_kv + p] = ggml_fp32_to_fp16(0.0f);
  return m;
}

// kIsRate divides by elapsed time, so the value must be the work of all iterations, and the call
// belongs after the loop, when the count is final. A token costs 25,165,824 FLOPs, so a 512-token
// prefill counts about 12.9 GFLOP per iteration.
void report(benchmark::State& state, double tokens) {
  state.counters["GFLOP/s"] = benchmark::Counter(kFlopsPerToken * tokens * 1e-9 * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

void BM_Prefill512(benchmark::State& state) {
  const bool flash = state.range(0) != 0;
  blockbench::BenchGraph g(static_cast<int>(state.range(1)));
  const CausalLayerWeights w = layer(g);
  KvCache kv;
  if (!kv_cache_init(kv, g.backend(), kCtx, kHeadDim, kKvHeads, 1, GGML_TYPE_F16)) state.SkipWithError("kv");
  constexpr int T = 512;
  ggml_tensor* x = g.input(GGML_TYPE_F32, {kEmbd, T});
  ggml_tensor* m = g.input(GGML_TYPE_F16, {T, T});
  ggml_tensor* pos = g.input(GGML_TYPE_I32, {T});
  ggml_tensor* y = causal_lm_block_prefill(g.ctx(), g.graph(), x, w, kHp, kv, 0, T, m, pos, {flash, false, 0, 1});
  std::vector<int32_t> positions(T);
  for (int i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = i;
  // The callback holds positions by reference, so that vector has to outlive every call of it.
  g.build(y, [&] {
    g.set(m, mask(T, T, 0));
    g.set(pos, positions);
  });
  for (auto _ : state) g.compute();
  report(state, T);
  kv_cache_free(kv);
}
// The order of the lists fixes the indices: range(0) is flash, range(1) threads. Wall time is used
// because the calling thread's CPU time would miss work done on other compute threads.
BENCHMARK(BM_Prefill512)->ArgsProduct({{0, 1}, {1, 4}})->ArgNames({"flash", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Step(benchmark::State& state) {
  const bool flash = state.range(0) != 0;
  blockbench::BenchGraph g(static_cast<int>(state.range(1)));
  const CausalLayerWeights w = layer(g);
  KvCache kv;
  if (!kv_cache_init(kv, g.backend(), kCtx, kHeadDim, kKvHeads, 1, GGML_TYPE_F16)) state.SkipWithError("kv");
  ggml_tensor* x = g.input(GGML_TYPE_F32, {kEmbd, 1});
  ggml_tensor* m = g.input(GGML_TYPE_F16, {kCtx, 1});
  ggml_tensor* pos = g.input(GGML_TYPE_I32, {1});
  ggml_tensor* row = g.input(GGML_TYPE_I64, {1});
  ggml_tensor* y = causal_lm_block_step(g.ctx(), g.graph(), x, w, kHp, kv, 0, kCtx, m, pos, row, flash);
  g.build(y, [&] {
    g.set(m, mask(kCtx, 1, kCtx - 1));
    g.set(pos, std::vector<int32_t>{kCtx - 1});
    // 1023 is the last valid row of a 1024-cell cache, and matches both the position and the last
    // cell the mask opens.
    g.set(row, std::vector<int64_t>{kCtx - 1});
  });
  for (auto _ : state) g.compute();
  report(state, 1);
  kv_cache_free(kv);
}
BENCHMARK(BM_Step)->ArgsProduct({{0, 1}, {1, 4}})->ArgNames({"flash", "threads"})->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StepBatched4(benchmark::State& state) {
  constexpr int B = 4;
  blockbench::BenchGraph g(static_cast<int>(state.range(0)));
  const CausalLayerWeights w = layer(g);
  KvCache kv;
  if (!kv_cache_init_batched(kv, g.backend(), kCtx, kHeadDim, kKvHeads, 1, B, GGML_TYPE_F16)) state.SkipWithError("kv");
  ggml_tensor* x = g.input(GGML_TYPE_F32, {kEmbd, B});
  ggml_tensor* m = g.input(GGML_TYPE_F16, {kCtx, B});
  ggml_tensor* pos = g.input(GGML_TYPE_I32, {B});
  ggml_tensor* rows = g.input(GGML_TYPE_I64, {1, B});
  // The flash path is fixed to true here, which leaves the thread count as the only argument,
  // range(0).
  ggml_tensor* y = causal_lm_block_step_batched(g.ctx(), g.graph(), x, w, kHp, kv, 0, kCtx, B, m, pos, rows, true);
  g.build(y, [&] {
    std::vector<ggml_fp16_t> all;
    for (int b = 0; b < B; ++b) {
      // Sequence b stands at position 1023 - b, so each has a different mask: b = 0 opens all 1024
      // cells, b = 3 opens 0 to 1020 and hides three. Appending the rows in order of b gives the
      // {kCtx, B} layout.
      const std::vector<ggml_fp16_t> r = mask(kCtx, 1, kCtx - 1 - b);
      all.insert(all.end(), r.begin(), r.end());
    }
    g.set(m, all);
    // Entry b must equal the kCtx - 1 - b used for the mask. The four entries are written out, so
    // a change of B needs both lists changed too.
    g.set(pos, std::vector<int32_t>{kCtx - 1, kCtx - 2, kCtx - 3, kCtx - 4});
    g.set(rows, std::vector<int64_t>{kCtx - 1, kCtx - 2, kCtx - 3, kCtx - 4});
  });
  for (auto _ : state) g.compute();
  report(state, B);
  kv_cache_free(kv);
}
BENCHMARK(BM_StepBatched4)->ArgsProduct({{1, 4}})->ArgNames({"threads"})->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
