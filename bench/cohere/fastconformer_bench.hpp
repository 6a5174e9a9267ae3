// What the benchmarks of the FastConformer encoder-decoder families share:
// the clock, 16 kHz test audio, the matrix-product FLOPs of an encoder pass
// of the 980M-parameter shape, and a bare ggml_mul_mat of its largest
// product for comparison.
#pragma once

#include "threads.hpp"

#include <ggml-backend.h>
#include <ggml.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

namespace fastconformer_bench {

constexpr int kD = 1024, kHeads = 8, kFf = 4096, kBlocks = 32, kChannels = 256, kMels = 128;
constexpr int kDecLayers = 8, kDecInner = 4096;

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline std::vector<float> audio(int seconds) {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(static_cast<size_t>(seconds) * 16000);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = 0.3f * static_cast<float>(std::sin(2 * 3.141592653589793 * 220 * static_cast<double>(i) / 16000.0)) +
           noise(rng);
  return x;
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
  ggml_init_params p{3 * ggml_tensor_overhead() + ggml_graph_overhead() + 1024, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, type, kD, kFf);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kD, T);
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, y);
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  ggml_backend_buffer_clear(buf, 0);
  ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, true);
  transcribe::sched_set_n_threads(sched, threads);
  ggml_backend_sched_alloc_graph(sched, g);
  ggml_backend_sched_graph_compute(sched, g);  // warm-up
  const int reps = 5;
  const double t0 = now_s();
  for (int i = 0; i < reps; ++i) ggml_backend_sched_graph_compute(sched, g);
  const double dt = (now_s() - t0) / reps;
  ggml_backend_sched_free(sched);
  ggml_backend_buffer_free(buf);
  ggml_backend_free(cpu);
  ggml_free(ctx);
  return 2.0 * kD * kFf * T / dt / 1e9;
}

}  // namespace fastconformer_bench
