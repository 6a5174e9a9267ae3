// The 980M-parameter shape of the FastConformer encoder-decoder families'
// benchmarks: the matrix-product FLOPs of an encoder pass, and a bare
// ggml_mul_mat of its largest product for comparison.
#pragma once

#include "bench_kit.hpp"
#include "kit/engine/fastconformer_gguf.hpp"

namespace fastconformer_bench {

constexpr int kD = 1024, kHeads = 8, kFf = 4096, kBlocks = 32, kChannels = 256, kMels = 128;
constexpr int kDecLayers = 8, kDecInner = 4096;

// The encoder of the shape with `matrix` weights and F16 kernels.
inline void shape_encoder(testkit::FastConformerFixture& e, ggml_type matrix) {
  e.layers = kBlocks;
  e.d_model = kD;
  e.heads = kHeads;
  e.d_ff = kFf;
  e.kernel = 9;
  e.channels = kChannels;
  e.mels = kMels;
  e.matrix = matrix;
  e.kernel_type = GGML_TYPE_F16;
}

// Matrix-product FLOPs of one encoder pass over T encoder frames.
inline double encoder_flops(double T) {
  const double D = kD, F = kFf, C = kChannels, Fp = kMels / 8;
  double per_block = 2 * 2 * (2 * D * F * T);      // two feed-forwards, two products each
  per_block += 4 * 2 * D * D * T;                   // q, k, v, out
  per_block += 2 * D * D * (2 * T - 1);             // positional projection
  per_block += 2 * T * T * D + 2 * T * (2 * T - 1) * D + 2 * T * T * D;  // scores and values
  per_block += 2 * D * 2 * D * T + 2 * D * D * T;   // point-wise convolutions
  return kBlocks * per_block + 2 * C * Fp * D * T + 2 * D * D * T;
}

// GFLOP/s of a bare ggml_mul_mat of a [D, F] weight of `type` over T columns.
inline double bare_mul_mat_gflops(ggml_type type, int T, int threads) {
  return bench_kit::bare_gflops_own_scheduler({type, kD, kFf, GGML_TYPE_F32, T}, threads, 5);
}

}  // namespace fastconformer_bench
