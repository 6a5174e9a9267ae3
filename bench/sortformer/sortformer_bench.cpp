// sortformer_bench: a random-weight diarizer of a realistic shape (128 mels,
// frame hop 1280; encoder 17 blocks of 512 with 8 heads, d_ff 2048, kernel
// 9, 256 subsampling channels; transformer 18 layers of 192 with 8 heads,
// d_ff 768; 4 speakers), F16 matrices, on the CPU:
//   BM_Diarize/<threads>
//       one diarize of a generated 30-minute recording with the
//       "high_latency" preset; counters: the mean milliseconds of the first,
//       middle and last ten chunks (flat when the bounded cache works), the
//       real-time factor (diarize time / audio time), the network's GFLOP/s
//       over its matrix products, and that as a share of BM_MatMul's;
//   BM_MatMul/<threads>
//       a bare ggml_mul_mat of the network's largest product (the
//       feed-forward [512, 2048] F16 weight over the widest chunk's frames)
//       on the same backend and thread count, its GFLOP/s;
//   BM_Load
//       the model file loaded and freed.
// The model file is generated beside the executable at start and removed at
// exit.
#include <benchmark/benchmark.h>

#include "arch/sortformer/sortformer.hpp"
#include "bench_kit.hpp"
#include "devices.hpp"
#include "kit/engine/sortformer_gguf.hpp"
#include "roles.hpp"
#include "threads.hpp"
#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace {

namespace sf = transcribe::sortformer;

constexpr double kSeconds = 30 * 60;

struct Fixture {
  testkit::SortformerFixture shape = testkit::sortformer_bench_fixture();
  bench_kit::BenchModel file{"sortformer_bench", "diar.gguf",
                             [this](const std::filesystem::path& path) { testkit::sortformer_gguf(shape).write(path); },
                             TRANSCRIBE_BACKEND_AUTO};
  transcribe_model* model = nullptr;
  std::vector<float> audio;
  std::map<int, double> matmul_gflops;  // by thread count
  int widest_T = 0;
  Fixture() {
    bench_kit::init_cpu_backends();
    transcribe_log_set([](int, const char*, void*) {}, nullptr);
    model = file.get();
    // Alternating voices with pauses.
    audio.resize(static_cast<size_t>(kSeconds * 16000));
    for (size_t i = 0; i < audio.size(); ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      const int turn = static_cast<int>(t / 2.3) % 3;
      const double f0 = 140.0 + 90.0 * turn;
      const double amp = std::fmod(t, 2.3) < 1.9 ? 0.3 : 0.005;
      audio[i] = static_cast<float>(amp * std::sin(2 * M_PI * f0 * t) * (1.0 + 0.3 * std::sin(2 * M_PI * 3.1 * t)));
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Multiply-adds (x2) of the network's matrix products over T frames.
double network_flops(const testkit::SortformerFixture& s, double T) {
  const double D = s.enc.d_model, F = s.enc.d_ff, P = 2 * T - 1;
  double block = 2 * T * D * F * 2 * 2;  // two feed-forward modules
  block += 2 * T * D * D * 4 + 2 * P * D * D;  // q, k, v, out and the positions
  block += 2 * T * T * D * 2 + 2 * T * P * D;  // scores, values, positional scores
  block += 2 * T * D * 2 * D + 2 * T * D * D;  // point-wise convolutions
  const double E = s.tf_d_model, G = s.tf_d_ff;
  double layer = 2 * T * E * E * 4 + 2 * T * T * E * 2 + 2 * T * E * G * 2;
  return block * s.enc.layers + layer * s.tf_layers + 2 * T * D * E;
}

double bare_matmul_gflops(int threads, int T, int repeats) {
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  if (const auto procs = transcribe::backend_procs(cpu); procs.set_n_threads != nullptr) procs.set_n_threads(cpu, threads);
  ggml_init_params ip{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 512, 2048);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 512, T);
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, y);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  std::vector<ggml_fp16_t> wv(512 * 2048, ggml_fp32_to_fp16(0.01f));
  std::vector<float> xv(static_cast<size_t>(512 * T), 0.5f);
  ggml_backend_tensor_set(w, wv.data(), 0, wv.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
  ggml_backend_graph_compute(cpu, g);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repeats; ++i) ggml_backend_graph_compute(cpu, g);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  ggml_backend_free(cpu);
  return 2.0 * 512 * 2048 * T * repeats / s / 1e9;
}

void BM_MatMul(benchmark::State& state) {
  Fixture& f = fixture();
  const int threads = static_cast<int>(state.range(0));
  const int T = 188 + 124 + 124 + 2;
  double gflops = 0;
  for (auto _ : state) gflops = bare_matmul_gflops(threads, T, 20);
  f.matmul_gflops[threads] = gflops;
  state.counters["GFLOP/s"] = gflops;
}

double mean_ms(const std::vector<sf::SortformerChunkTrace>& t, size_t first, size_t count) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = first; i < std::min(t.size(), first + count); ++i, ++n) sum += static_cast<double>(t[i].elapsed_us);
  return n > 0 ? sum / static_cast<double>(n) / 1000.0 : 0.0;
}

void BM_Diarize(benchmark::State& state) {
  Fixture& f = fixture();
  if (f.model == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  transcribe_diarize_session* session = nullptr;
  transcribe::diarize_session_open(f.model, threads, &session);
  auto* s = dynamic_cast<sf::SortformerSession*>(session);
  std::vector<sf::SortformerChunkTrace> trace;
  s->stream.trace = &trace;
  transcribe_sortformer_diarize_ext ext{};
  ext.struct_size = sizeof ext;
  ext.tag = sf::kExtTag;
  ext.latency_preset = 2;
  transcribe_run_params rp{};
  rp.family = &ext;
  transcribe::DiarizationOutput out;
  double seconds = 0;
  for (auto _ : state) {
    trace.clear();
    const auto start = std::chrono::steady_clock::now();
    if (sf::kDiarizeOps.diarize(session, f.audio.data(), static_cast<int64_t>(f.audio.size()), &rp, out) != 0) {
      state.SkipWithError("diarize failed");
      break;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  double flops = 0, chunk_s = 0;
  for (const auto& t : trace) {
    flops += network_flops(f.shape, t.T);
    chunk_s += static_cast<double>(t.elapsed_us) / 1e6;
    f.widest_T = std::max(f.widest_T, t.T);
  }
  const size_t n = trace.size();
  state.counters["chunks"] = static_cast<double>(n);
  state.counters["ms_chunk_start"] = mean_ms(trace, 0, 10);
  state.counters["ms_chunk_middle"] = mean_ms(trace, n / 2 - std::min<size_t>(n / 2, 5), 10);
  state.counters["ms_chunk_end"] = mean_ms(trace, n >= 10 ? n - 10 : 0, 10);
  state.counters["rtf"] = seconds / kSeconds;
  state.counters["widest_T"] = f.widest_T;
  const double gflops = chunk_s > 0 ? flops / chunk_s / 1e9 : 0;
  state.counters["GFLOP/s"] = gflops;
  const auto it = f.matmul_gflops.find(threads);
  if (it != f.matmul_gflops.end() && it->second > 0) state.counters["share_of_matmul"] = gflops / it->second;
  delete session;
}

}  // namespace

BENCHMARK(BM_MatMul)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Diarize)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

namespace {
void BM_Load(benchmark::State& state) { bench_kit::load_benchmark(state, fixture().file); }
}  // namespace
BENCHMARK(BM_Load)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench_kit::run_main(argc, argv); }
