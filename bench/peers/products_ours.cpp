// products_ours: this engine's side of the product bench. One product
// Y = X · Wᵀ of the encoders' shapes (X [M, K] activations, W [N, K] an F32
// weight) on the processor's CPU backend at the given thread count, by the
// engine's product kernel (or, with --ggml, ggml's own product; with
// --eigen, Eigen's blocked product on one thread, the kernel the engine
// used before its own). It writes
// X, W (row-major F32) and a line of shapes beside PREFIX, computes the
// product once, writes Y as PREFIX.ours.f32, prints "ready", then answers
// every "run" line on its standard input with the milliseconds of one
// more product. With --avx2 the kernel keeps to its AVX2 block where the
// processor would take the AVX-512 one.
//
//   products_ours M N K THREADS PREFIX [--ggml | --eigen | --avx2]
//   products_ours --peak     one core's measured F32 FMA peak, GFLOP/s, of
//                            8-lane FMAs, then (where the kernel's AVX-512
//                            variant runs) of 16-lane ones
#include "eigen_product.hpp"
#include "kit/engine/block_rig.hpp"
#include "processor_products.hpp"
#include "products/gemm.hpp"

#include <ggml-backend.h>

#include <immintrin.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Twelve independent chains of 8-lane fused multiply-adds: as many as two
// FMA units with a latency of up to six cycles keep busy.
__attribute__((target("avx2,fma"), noinline)) double fma_peak() {
  volatile float seed[12] = {.1f, .2f, .3f, .4f, .5f, .6f, .7f, .8f, .9f, .11f, .12f, .13f};
  __m256 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_ps(seed[i]);
  const __m256 b = _mm256_set1_ps(0.9999f), c = _mm256_set1_ps(0.0001f);
  const long rounds = 50'000'000;
  double best = 0.0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const double t0 = seconds();
    for (long r = 0; r < rounds; ++r) {
#pragma GCC unroll 12
      for (int i = 0; i < 12; ++i) a[i] = _mm256_fmadd_ps(a[i], b, c);
    }
    best = std::max(best, static_cast<double>(rounds) * 12 * 16 / (seconds() - t0) / 1e9);
  }
  __m256 sum = a[0];
  for (int i = 1; i < 12; ++i) sum = _mm256_add_ps(sum, a[i]);
  float lanes[8];
  _mm256_storeu_ps(lanes, sum);
  if (lanes[0] == 12345.0f) std::fprintf(stderr, " ");
  return best;
}

// The same chains of 16-lane fused multiply-adds; only where the processor
// has AVX-512F.
__attribute__((target("avx512f"), noinline)) double fma_peak_wide() {
  volatile float seed[12] = {.1f, .2f, .3f, .4f, .5f, .6f, .7f, .8f, .9f, .11f, .12f, .13f};
  __m512 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm512_set1_ps(seed[i]);
  const __m512 b = _mm512_set1_ps(0.9999f), c = _mm512_set1_ps(0.0001f);
  const long rounds = 50'000'000;
  double best = 0.0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const double t0 = seconds();
    for (long r = 0; r < rounds; ++r) {
#pragma GCC unroll 12
      for (int i = 0; i < 12; ++i) a[i] = _mm512_fmadd_ps(a[i], b, c);
    }
    best = std::max(best, static_cast<double>(rounds) * 12 * 32 / (seconds() - t0) / 1e9);
  }
  __m512 sum = a[0];
  for (int i = 1; i < 12; ++i) sum = _mm512_add_ps(sum, a[i]);
  float lanes[16];
  _mm512_storeu_ps(lanes, sum);
  if (lanes[0] == 12345.0f) std::fprintf(stderr, " ");
  return best;
}

void write_floats(const std::string& path, const std::vector<float>& v) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()),
                                              static_cast<std::streamsize>(v.size() * sizeof(float)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--peak") {
    std::printf("%.2f", fma_peak());
    if (transcribe::products::wide_kernel_on()) std::printf(" %.2f", fma_peak_wide());
    std::printf("\n");
    return 0;
  }
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: products_ours M N K THREADS PREFIX [--ggml | --eigen | --avx2] | products_ours --peak\n");
    return 2;
  }
  const int64_t m = std::stoll(argv[1]), n = std::stoll(argv[2]), k = std::stoll(argv[3]);
  const int threads = std::stoi(argv[4]);
  const std::string prefix = argv[5];
  const bool ggml_side = argc > 6 && std::string(argv[6]) == "--ggml";
  const bool eigen_side = argc > 6 && std::string(argv[6]) == "--eigen";
  if (argc > 6 && std::string(argv[6]) == "--avx2") transcribe::products::set_wide_kernel(false);

  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(m * k)), w(static_cast<size_t>(n * k));
  for (float& v : x) v = dist(gen);
  for (float& v : w) v = dist(gen);
  write_floats(prefix + ".input.f32", x);
  write_floats(prefix + ".weight.f32", w);
  std::ofstream(prefix + ".shapes") << "input " << m << " " << k << "\nweight " << n << " " << k << "\n";

  if (eigen_side) {
    std::vector<float> y(static_cast<size_t>(m * n));
    auto product = [&] { bench::eigen_gemm_nt(m, n, k, x.data(), k, w.data(), k, y.data(), n); };
    product();
    write_floats(prefix + ".ours.f32", y);
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line) && line == "run") {
      const double t0 = seconds();
      product();
      std::printf("%.3f\n", (seconds() - t0) * 1e3);
      std::fflush(stdout);
    }
    return 0;
  }

  testkit::Rig rig;
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(rig.backend()));
  auto set_threads = reinterpret_cast<void (*)(ggml_backend_t, int)>(
      ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
  set_threads(rig.backend(), threads);
  ggml_tensor* weight = rig.weight(GGML_TYPE_F32, {k, n}, w);
  rig.commit();
  ggml_context* ctx = rig.begin();
  ggml_tensor* input = rig.input_f({k, m}, x);
  ggml_tensor* y =
      ggml_side ? ggml_mul_mat(ctx, weight, input) : transcribe::processor_mul_mat(ctx, weight, input);
  rig.run({y});
  write_floats(prefix + ".ours.f32", testkit::get_floats(y));
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line) && line == "run") {
    const double t0 = seconds();
    const bool ok = ggml_backend_graph_compute(rig.backend(), rig.graph()) == GGML_STATUS_SUCCESS;
    std::printf("%.3f\n", ok ? (seconds() - t0) * 1e3 : -1.0);
    std::fflush(stdout);
  }
  return 0;
}
