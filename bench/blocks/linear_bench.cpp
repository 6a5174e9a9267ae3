// linear_bench: what asking a product with a narrow weight to accumulate in
// F32 costs. graph::linear of a 1024 x 1024 weight (F16 or Q8_0) over 128
// rows (an encoder's product) and 1 row (a decode step), asking for F32
// accumulation or leaving the backend its own choice:
//   BM_Linear/<device>/<type>/<f32>/<rows>   device 0 processor, 1 the first
//                                            GPU (Vulkan); type 1 F16, 8 Q8_0
//   BM_MulMatProcessor/<type>/<f32>/<rows>   ggml's own processor product
//                                            (the engine's blocked kernel
//                                            takes the 128-row products)
// Processor runs use 4 threads.
#include <benchmark/benchmark.h>

#include "graph_helpers.hpp"
#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using transcribe::graph::MatmulPrecision;

constexpr int kIn = 1024, kOut = 1024, kThreads = 4;

void init_backends() {
  static const bool done = [] {
    transcribe_init_backends_params params;
    transcribe_init_backends_params_init(&params);
    if (transcribe_init_backends_ex(&params) != TRANSCRIBE_OK) throw std::runtime_error("backend init");
    return true;
  }();
  (void)done;
}

ggml_backend_t open_backend(int device) {
  init_backends();
  if (device == 0) {
    ggml_backend_t b = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ggml_backend_reg_t reg = b != nullptr ? ggml_backend_dev_backend_reg(ggml_backend_get_device(b)) : nullptr;
    auto set_threads = reg != nullptr ? reinterpret_cast<ggml_backend_set_n_threads_t>(
                                            ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"))
                                      : nullptr;
    if (set_threads != nullptr) set_threads(b, kThreads);
    return b;
  }
  ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
  return dev != nullptr ? ggml_backend_dev_init(dev, nullptr) : nullptr;
}

std::vector<float> values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// One product graph on one backend; `plain` builds ggml_mul_mat itself.
// The type, the F32 request and the rows are the arguments from `first` on.
void run(benchmark::State& state, int device, bool plain, int first) {
  const auto type = static_cast<ggml_type>(state.range(first));
  const bool f32 = state.range(first + 1) != 0;
  const int rows = static_cast<int>(state.range(first + 2));
  ggml_backend_t backend = open_backend(device);
  if (backend == nullptr) {
    state.SkipWithError("no such device");
    return;
  }
  ggml_init_params wp{ggml_tensor_overhead() * 4, nullptr, true};
  ggml_context* wctx = ggml_init(wp);
  ggml_tensor* w = ggml_new_tensor_2d(wctx, type, kIn, kOut);
  ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, backend);
  {
    const std::vector<float> v = values(static_cast<size_t>(kIn) * kOut, 1);
    std::vector<uint8_t> bytes(ggml_nbytes(w));
    ggml_get_type_traits(type)->from_float_ref(v.data(), bytes.data(), static_cast<int64_t>(v.size()));
    ggml_backend_tensor_set(w, bytes.data(), 0, bytes.size());
  }
  ggml_init_params gp{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(gp);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kIn, rows);
  ggml_set_input(x);
  ggml_tensor* y = nullptr;
  if (plain) {
    y = ggml_mul_mat(ctx, w, x);
    if (f32) transcribe::accumulate_f32(y);
  } else {
    y = transcribe::graph::linear(ctx, x, w, nullptr, f32 ? MatmulPrecision::kF32ForF16 : MatmulPrecision::kWeightType);
  }
  ggml_set_output(y);
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, y);
  ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
  if (!ggml_gallocr_alloc_graph(galloc, g)) throw std::runtime_error("graph alloc");
  const std::vector<float> xv = values(static_cast<size_t>(kIn) * rows, 2);
  ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
  ggml_backend_graph_compute(backend, g);  // the device's pipelines are built on first use
  for (auto _ : state) {
    if (ggml_backend_graph_compute(backend, g) != GGML_STATUS_SUCCESS) {
      state.SkipWithError("compute failed");
      break;
    }
    ggml_backend_synchronize(backend);
  }
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * kIn * kOut * rows, benchmark::Counter::kIsIterationInvariantRate,
                                                 benchmark::Counter::kIs1000);
  ggml_gallocr_free(galloc);
  ggml_free(ctx);
  ggml_backend_buffer_free(wbuf);
  ggml_free(wctx);
  ggml_backend_free(backend);
}

void BM_Linear(benchmark::State& state) { run(state, static_cast<int>(state.range(0)), false, 1); }

void BM_MulMatProcessor(benchmark::State& state) { run(state, 0, true, 0); }

}  // namespace

BENCHMARK(BM_Linear)
    ->ArgNames({"device", "type", "f32", "rows"})
    ->ArgsProduct({{0, 1}, {GGML_TYPE_F16, GGML_TYPE_Q8_0}, {0, 1}, {128, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK(BM_MulMatProcessor)
    ->ArgNames({"type", "f32", "rows"})
    ->ArgsProduct({{GGML_TYPE_F16, GGML_TYPE_Q8_0}, {0, 1}, {128, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK_MAIN();
