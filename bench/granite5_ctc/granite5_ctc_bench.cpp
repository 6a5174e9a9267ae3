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
//                    graph) against four single runs.
// The model file is written at start into a folder beside the executable
// (inside the build tree) and removed at exit.
#include <benchmark/benchmark.h>

#include "arch/granite5_ctc/granite5_ctc.hpp"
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

struct ModelFree {
  void operator()(transcribe_model* p) const { transcribe_model_free(p); }
};
struct SessionFree {
  void operator()(transcribe_session* p) const { transcribe_session_free(p); }
};

const testkit::Granite5CtcFixture& fixture() {
  static const testkit::Granite5CtcFixture f = testkit::granite5_ctc_bench_fixture();
  return f;
}

fs::path g_model_dir;

class Model {
 public:
  static Model& get() {
    static Model model;
    return model;
  }
  transcribe_model* raw() const { return model_.get(); }
  const g5::Granite5CtcModel* g() const { return dynamic_cast<const g5::Granite5CtcModel*>(model_.get()); }
  void release() { model_.reset(); }

 private:
  Model() {
    transcribe_init_backends_params p;
    transcribe_init_backends_params_init(&p);
    p.allowed_backends = TRANSCRIBE_BACKEND_MASK_CPU;
    transcribe_init_backends_ex(&p);
    fs::create_directories(g_model_dir);
    const fs::path path = g_model_dir / "granite5_ctc.gguf";
    testkit::granite5_ctc_gguf(fixture()).write(path);
    transcribe_load_params lp;
    transcribe_load_params_init(&lp);
    lp.backend_request = TRANSCRIBE_BACKEND_CPU;
    transcribe_model* raw = nullptr;
    if (transcribe_model_load_file(path.string().c_str(), &lp, &raw) == 0) model_.reset(raw);
  }
  std::unique_ptr<transcribe_model, ModelFree> model_;
};

struct Setup {
  Setup(benchmark::State& state, int threads) {
    transcribe_model* raw = Model::get().raw();
    model = Model::get().g();
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* s = nullptr;
    if (raw != nullptr && transcribe_session_init(raw, &sp, &s) == 0) session.reset(s);
    g = dynamic_cast<g5::Granite5CtcSession*>(session.get());
    if (model == nullptr || g == nullptr) state.SkipWithError("model or session failed");
  }
  bool ok() const { return model != nullptr && g != nullptr; }
  const g5::Granite5CtcModel* model = nullptr;
  std::unique_ptr<transcribe_session, SessionFree> session;
  g5::Granite5CtcSession* g = nullptr;
};

std::vector<float> speech_like(int seconds, unsigned seed = 5) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(static_cast<size_t>(seconds) * 16000);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = 0.3f * static_cast<float>(std::sin(2 * 3.141592653589793 * 220 * static_cast<double>(i) / 16000.0)) +
           noise(rng);
  return x;
}

// Floating-point operations of the encoder's products over E stacked
// frames (attention over padded blocks, the self-conditioning heads and
// the final head included).
double encoder_flops(int64_t E) {
  const testkit::Granite5CtcFixture& f = fixture();
  const double D = f.hidden, F = f.intermediate, A = f.n_heads * f.head_dim, I = f.hidden * f.expansion;
  const double V = f.output_dim, K = f.kernel, c = f.context, hd = f.head_dim, H = f.n_heads;
  double flops = 2.0 * static_cast<double>(E) * f.input_dim() * D;
  int64_t L = E;
  for (int l = 0; l < f.n_layers; ++l) {
    const bool halve = std::find(f.subsample_layers.begin(), f.subsample_layers.end(), l) != f.subsample_layers.end();
    const double n = static_cast<double>(L), out = static_cast<double>(halve ? L / 2 : L);
    const double padded = std::ceil(n / c) * c;
    flops += 2 * 2 * (2 * n * D * F);                                           // feed-forward halves
    flops += 2 * padded * D * 3 * A + 2 * n * A * D;                            // q, kv, out
    flops += padded / c * H * (2 * 2 * c * c * hd + 2 * (2 * c - 1) * c * hd);  // scores, values, positions
    flops += 2 * n * D * 2 * I + 2 * out * I * K + 2 * out * I * D;             // convolution module
    if (l + 1 == f.self_cond_layer) flops += 2 * 2 * out * D * V;
    if (halve) L /= 2;
  }
  return flops + 2.0 * static_cast<double>(L) * D * V;
}

std::map<int, double> g_encoder_gflops;
std::map<int, double> g_matmul_gflops;

void BM_Encode(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  Setup setup(state, threads);
  if (!setup.ok()) return;
  const std::vector<float> pcm = speech_like(30);
  int64_t encode_us = 0;
  for (auto _ : state) {
    if (g5::run(setup.session.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) != 0)
      state.SkipWithError("run failed");
    encode_us += setup.g->encode_us;
    state.SetIterationTime(static_cast<double>(setup.g->encode_us) / 1e6);
  }
  const double s = static_cast<double>(encode_us) / 1e6 / static_cast<double>(state.iterations());
  const double gflops = encoder_flops(1500) / s / 1e9;
  state.counters["GFLOP/s"] = gflops;
  g_encoder_gflops[threads] = gflops;
  setup.g->release_compute();
}

void BM_BareMatMul(benchmark::State& state) {
  const g5::Granite5CtcModel* model = Model::get().g();
  if (model == nullptr) {
    state.SkipWithError("model failed");
    return;
  }
  const testkit::Granite5CtcFixture& f = fixture();
  const int64_t T = 1500;
  ggml_init_params p{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, f.hidden, f.intermediate);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, f.hidden, T);
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, y);
  ggml_backend_t cpu = model->devices.primary;
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  std::vector<ggml_fp16_t> wv(static_cast<size_t>(ggml_nelements(w)), ggml_fp32_to_fp16(0.01f));
  std::vector<float> xv(static_cast<size_t>(ggml_nelements(x)), 0.5f);
  ggml_backend_tensor_set(w, wv.data(), 0, ggml_nbytes(w));
  ggml_backend_tensor_set(x, xv.data(), 0, ggml_nbytes(x));
  const transcribe::BackendProcs procs = transcribe::backend_procs(cpu);
  if (procs.set_n_threads != nullptr) procs.set_n_threads(cpu, static_cast<int>(state.range(0)));
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(cpu, graph);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double flops = 2.0 * f.hidden * static_cast<double>(f.intermediate) * static_cast<double>(T);
  const double gflops = flops * static_cast<double>(state.iterations()) / seconds / 1e9;
  state.counters["GFLOP/s"] = gflops;
  g_matmul_gflops[static_cast<int>(state.range(0))] = gflops;
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
}

void BM_Features(benchmark::State& state) {
  const g5::Granite5CtcModel* model = Model::get().g();
  if (model == nullptr) {
    state.SkipWithError("model failed");
    return;
  }
  const std::vector<float> pcm = speech_like(30);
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

void BM_Run(benchmark::State& state) {
  Setup setup(state, static_cast<int>(state.range(0)));
  if (!setup.ok()) return;
  const std::vector<float> pcm = speech_like(30);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (transcribe_run(setup.session.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) != 0)
      state.SkipWithError("run failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["RTF"] = seconds / static_cast<double>(state.iterations()) / 30.0;
}

struct Four {
  Four() {
    for (unsigned i = 0; i < 4; ++i) pcm.push_back(speech_like(10, 11 + i));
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
    setup.session->batch_results.clear();
    if (g5::run_batch(setup.session.get(), four.ptrs.data(), four.counts.data(), 4, nullptr) != 0)
      state.SkipWithError("batch failed");
  }
  setup.g->release_compute();
}

void BM_Single4(benchmark::State& state) {
  Setup setup(state, static_cast<int>(state.range(0)));
  if (!setup.ok()) return;
  const Four four;
  for (auto _ : state)
    for (int i = 0; i < 4; ++i)
      if (transcribe_run(setup.session.get(), four.ptrs[static_cast<size_t>(i)], four.counts[static_cast<size_t>(i)],
                         nullptr) != 0)
        state.SkipWithError("run failed");
}

BENCHMARK(BM_Encode)->Arg(1)->Arg(2)->Arg(4)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareMatMul)->Arg(1)->Arg(2)->Arg(4)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Features)->Arg(1)->Arg(2)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GreedyDecode)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch4)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Single4)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_model_dir = fs::absolute(fs::path(argv[0])).parent_path() / "granite5_ctc_bench_model";
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [threads, bare] : g_matmul_gflops) {
    auto it = g_encoder_gflops.find(threads);
    if (it != g_encoder_gflops.end() && bare > 0)
      std::printf("encoder (30 s) / bare mul_mat at %d threads: %.1f / %.1f GFLOP/s = %.0f%%\n", threads, it->second,
                  bare, 100.0 * it->second / bare);
  }
  benchmark::Shutdown();
  std::error_code ec;
  if (fs::exists(g_model_dir, ec)) Model::get().release();
  fs::remove_all(g_model_dir, ec);
  return 0;
}
