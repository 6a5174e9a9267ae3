// conformer_bench: one conformer block of d_model 512, 8 heads, kernel 9,
// FFN 2048 with random F16 matrices over 125 frames (10 s after the 8x
// front), batch 1 and 4, fused attention on and off; the subsampling front
// over 1000 frames x 80 bins with 256 channels. CPU only, 1 and 4 threads.
#include <benchmark/benchmark.h>

#include "../causal_lm/bench_graph.hpp"
#include "conformer/conformer.hpp"

#include <vector>

namespace {

using namespace transcribe;

// Times two parts of a speech encoder separately: one conformer block, and the convolutional front
// that turns mel frames into block inputs. Both declare weights on a BenchGraph, commit them, add
// the inputs and let a library function return the output tensor, which build takes with an empty
// callback because there are no masks or indices to write. Only compute is timed, and the result
// is plain time without a throughput counter.
constexpr int kD = 512, kHeads = 8, kKernel = 9, kFf = 2048, kFrames = 125;

ConformerBlockWeights block_weights(blockbench::BenchGraph& g) {
  ConformerBlockWeights w;
  auto vec = [&](int64_t n) { return g.weight(GGML_TYPE_F32, {n}); };
  // Matrices are F16 with input width first; vec keeps norms and biases in F32.
  auto mat = [&](int64_t in, int64_t out) { return g.weight(GGML_TYPE_F16, {in, out}); };
  w.norm_ff1_weight = vec(kD);
  w.norm_ff1_bias = vec(kD);
  w.ff1_linear1_weight = mat(kD, kFf);
  w.ff1_linear1_bias = vec(kFf);
  w.ff1_linear2_weight = mat(kFf, kD);
  w.ff1_linear2_bias = vec(kD);
  w.norm_attn_weight = vec(kD);
  w.norm_attn_bias = vec(kD);
  w.attn_linear_q_weight = mat(kD, kD);
  w.attn_linear_k_weight = mat(kD, kD);
  w.attn_linear_v_weight = mat(kD, kD);
  w.attn_linear_out_weight = mat(kD, kD);
  w.attn_linear_pos_weight = mat(kD, kD);
  // One bias vector per head: 512 / 8 = 64 values for each of 8 heads, so kD must stay divisible
  // by kHeads.
  w.attn_pos_bias_u = g.weight(GGML_TYPE_F32, {kD / kHeads, kHeads});
  w.attn_pos_bias_v = g.weight(GGML_TYPE_F32, {kD / kHeads, kHeads});
  w.norm_conv_weight = vec(kD);
  w.norm_conv_bias = vec(kD);
  // The first point-wise product widens 512 to 1024 channels, but the depth-wise kernel below has
  // 512, so a gate has to halve them in between.
  w.conv_pointwise1_weight = mat(kD, 2 * kD);
  w.conv_depthwise_weight = g.weight(GGML_TYPE_F32, {kKernel, kD});
  w.conv_pointwise2_weight = mat(kD, kD);
  w.conv_bn_scale = vec(kD);
  w.conv_bn_shift = vec(kD);
  w.norm_ff2_weight = vec(kD);
  w.norm_ff2_bias = vec(kD);
  w.ff2_linear1_weight = mat(kD, kFf);
  w.ff2_linear1_bias = vec(kFf);
  w.ff2_linear2_weight = mat(kFf, kD);
  w.ff2_linear2_bias = vec(kD);
  w.norm_out_weight = vec(kD);
  w.norm_out_bias = vec(kD);
  g.commit();
  return w;
}

void BM_ConformerBlock(benchmark::State& state) {
  const int B = static_cast<int>(state.range(0));
  blockbench::BenchGraph g(static_cast<int>(state.range(2)));
  const ConformerBlockWeights w = block_weights(g);
  ConformerBlockParams p;
  p.d_model = kD;
  p.n_head = kHeads;
  p.conv_kernel = kKernel;
  p.use_flash = state.range(1) != 0;
  p.kv_cast_type = kKvCastAuto;
  ggml_tensor* x = g.input(GGML_TYPE_F32, {kD, kFrames, B});
  // Relative offsets between 125 frames run from -124 to 124, hence 2 * 125 - 1 = 249 rows. There
  // is no batch dimension: the sequences share one table.
  ggml_tensor* pos = g.input(GGML_TYPE_F32, {kD, 2 * kFrames - 1});
  ggml_tensor* y = conformer_block(g.ctx(), x, pos, w, p);
  if (y == nullptr) state.SkipWithError("block refused");
  g.build(y, [] {});
  for (auto _ : state) g.compute();
}
// Eight runs, with range(0) batch, range(1) flash and range(2) threads, in the order of these
// lists.
BENCHMARK(BM_ConformerBlock)
    ->ArgsProduct({{1, 4}, {0, 1}, {1, 4}})
    ->ArgNames({"batch", "flash", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The kernels {3, 3, 1, C} of conv2 and conv5 are depth-wise, one filter per channel; the 1x1
// kernels of conv3 and conv6 mix the 256 channels.
void BM_PreEncode1000x80(benchmark::State& state) {
  constexpr int C = 256, T = 1000, bins = 80;
  blockbench::BenchGraph g(static_cast<int>(state.range(0)));
  PreEncodeWeights w;
  w.conv0_weight = g.weight(GGML_TYPE_F32, {3, 3, 1, C});
  w.conv0_bias = g.weight(GGML_TYPE_F32, {C});
  w.conv2_weight = g.weight(GGML_TYPE_F32, {3, 3, 1, C});
  w.conv2_bias = g.weight(GGML_TYPE_F32, {C});
  w.conv3_weight = g.weight(GGML_TYPE_F32, {1, 1, C, C});
  w.conv3_bias = g.weight(GGML_TYPE_F32, {C});
  w.conv5_weight = g.weight(GGML_TYPE_F32, {3, 3, 1, C});
  w.conv5_bias = g.weight(GGML_TYPE_F32, {C});
  w.conv6_weight = g.weight(GGML_TYPE_F32, {1, 1, C, C});
  w.conv6_bias = g.weight(GGML_TYPE_F32, {C});
  // The 8x reduction leaves 80 / 8 = 10 bins per channel, so a frame flattens to 256 * 10 = 2560
  // values. The 10 has to follow any change of bins; in time, 1000 frames become the 125 of
  // kFrames.
  w.out_weight = g.weight(GGML_TYPE_F16, {C * 10, kD});
  w.out_bias = g.weight(GGML_TYPE_F32, {kD});
  g.commit();
  PreEncodeOptions opts;
  opts.direct_dw_pre_encode = true;
  ggml_tensor* mel = g.input(GGML_TYPE_F32, {T, bins, 1, 1});
  ggml_tensor* y = conformer_pre_encode(g.ctx(), w, mel, opts, nullptr, "bench", nullptr);
  if (y == nullptr) state.SkipWithError("front refused");
  g.build(y, [] {});
  for (auto _ : state) g.compute();
}
BENCHMARK(BM_PreEncode1000x80)->Arg(1)->Arg(4)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
