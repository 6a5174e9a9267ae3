// sensevoice_bench: a random-weight model at the small model's shape (80
// mels x 7 = 560 inputs, 1 + 49 main blocks and 20 second-stack blocks of
// width 512, 4 heads, d_ff 2048, kernel 11, a vocabulary of 25000; F16
// matrices and kernels), on the CPU at 1, 2 and 4 threads:
//   BM_Frontend        the filter banks of 30 s of audio (one thread);
//   BM_BatchFeatures   the features of four 10 s utterances through
//                      parallel_for;
//   BM_Encode          one encoder pass over 10 s and 30 s: milliseconds
//                      and GFLOP/s of its matrix products;
//   BM_BareMatMul      one ggml_mul_mat of the encoder's largest product
//                      shape (the CTC head over 10 s: F16 [512, 25000] by
//                      F32 [512, 171]), the ceiling the encoder is compared
//                      with (the ratio is printed at exit);
//   BM_Run             one transcribe_run over 10 s: the real-time factor;
//   BM_Batch4 / BM_Single4  run_batch of four 10 s utterances against four
//                      single runs.
// The model file is generated into a temporary folder at start and removed
// at exit.
#include <benchmark/benchmark.h>

#include "arch/sensevoice/sensevoice.hpp"
#include "devices.hpp"
#include "graph_helpers.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/sensevoice_gguf.hpp"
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

namespace sv = transcribe::sensevoice;

struct ModelFree {
  void operator()(transcribe_model* p) const { transcribe_model_free(p); }
};
struct SessionFree {
  void operator()(transcribe_session* p) const { transcribe_session_free(p); }
};

const testkit::SenseVoiceFixture& fixture() {
  static const testkit::SenseVoiceFixture f = testkit::sensevoice_bench_fixture();
  return f;
}

class Model {
 public:
  static Model& get() {
    static Model model;
    return model;
  }
  transcribe_model* raw() const { return model_.get(); }

 private:
  Model() {
    transcribe_init_backends_params p;
    transcribe_init_backends_params_init(&p);
    p.allowed_backends = TRANSCRIBE_BACKEND_MASK_CPU;
    transcribe_init_backends_ex(&p);
    const std::string path = testkit::sensevoice_gguf(fixture()).write(dir_.file("sensevoice.gguf")).string();
    transcribe_load_params lp;
    transcribe_load_params_init(&lp);
    lp.backend_request = TRANSCRIBE_BACKEND_CPU;
    transcribe_model* raw = nullptr;
    if (transcribe_model_load_file(path.c_str(), &lp, &raw) == 0) model_.reset(raw);
  }
  testkit::TempFolder dir_;  // declared first: removed after the model
  std::unique_ptr<transcribe_model, ModelFree> model_;
};

struct Setup {
  Setup(benchmark::State& state, int threads) {
    transcribe_model* raw = Model::get().raw();
    model = dynamic_cast<const sv::SenseVoiceModel*>(raw);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* s = nullptr;
    if (raw != nullptr && transcribe_session_init(raw, &sp, &s) == 0) session.reset(s);
    sensevoice = dynamic_cast<sv::SenseVoiceSession*>(session.get());
    if (model == nullptr || sensevoice == nullptr) state.SkipWithError("model or session failed");
  }
  bool ok() const { return model != nullptr && sensevoice != nullptr; }
  const sv::SenseVoiceModel* model = nullptr;
  std::unique_ptr<transcribe_session, SessionFree> session;
  sv::SenseVoiceSession* sensevoice = nullptr;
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

// LFR rows plus the prefix for n samples.
int64_t positions(int64_t n) {
  const testkit::SenseVoiceFixture& f = fixture();
  const int64_t frames = (n - f.win_length) / f.hop_length + 1;
  return (frames + f.lfr_n - 1) / f.lfr_n + 4;
}

// Floating-point operations of the encoder's matrix products over Tp
// positions (the attention products included).
double encoder_flops(int64_t Tp) {
  const testkit::SenseVoiceFixture& f = fixture();
  const double T = static_cast<double>(Tp), d = f.d_model, D = f.input_width(), F = f.d_ff;
  auto block = [&](double W) { return 2 * T * W * 3 * d + 2 * T * d * d + 2 * 2 * T * T * d + 2 * 2 * T * d * F; };
  double flops = block(D) + (f.n_blocks - 1 + f.tp_blocks) * block(d);
  return flops + 2 * T * d * f.vocab;
}

std::map<int, double> g_encoder_gflops;
std::map<int, double> g_matmul_gflops;

void BM_Frontend(benchmark::State& state) {
  const auto* model = dynamic_cast<const sv::SenseVoiceModel*>(Model::get().raw());
  if (model == nullptr) {
    state.SkipWithError("model failed");
    return;
  }
  const std::vector<float> pcm = speech_like(30);
  std::vector<float> rows;
  for (auto _ : state) {
    int32_t T = transcribe::kaldi_fbank_lfr(*model->frontend, pcm.data(), static_cast<int64_t>(pcm.size()), rows);
    benchmark::DoNotOptimize(T);
  }
  state.counters["rows"] = static_cast<double>(rows.size()) / fixture().input_width();
}

void BM_BatchFeatures(benchmark::State& state) {
  const auto* model = dynamic_cast<const sv::SenseVoiceModel*>(Model::get().raw());
  if (model == nullptr) {
    state.SkipWithError("model failed");
    return;
  }
  std::vector<std::vector<float>> pcm;
  for (unsigned i = 0; i < 4; ++i) pcm.push_back(speech_like(10, 7 + i));
  std::vector<std::vector<float>> rows(4);
  for (auto _ : state) {
    bool ok = transcribe::parallel_for(4, static_cast<int>(state.range(0)), [&](int i) {
      const auto& u = pcm[static_cast<size_t>(i)];
      return transcribe::kaldi_fbank_lfr(*model->frontend, u.data(), static_cast<int64_t>(u.size()),
                                         rows[static_cast<size_t>(i)]) > 0;
    });
    benchmark::DoNotOptimize(ok);
  }
}

void BM_Encode(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int seconds = static_cast<int>(state.range(1));
  Setup setup(state, threads);
  if (!setup.ok()) return;
  const std::vector<float> pcm = speech_like(seconds);
  int64_t encode_us = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (sv::run(setup.session.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) != 0)
      state.SkipWithError("run failed");
    encode_us += setup.sensevoice->encode_us;
    state.SetIterationTime(static_cast<double>(setup.sensevoice->encode_us) / 1e6);
    benchmark::DoNotOptimize(start);
  }
  const double s = static_cast<double>(encode_us) / 1e6 / static_cast<double>(state.iterations());
  const double gflops = encoder_flops(positions(static_cast<int64_t>(pcm.size()))) / s / 1e9;
  state.counters["GFLOP/s"] = gflops;
  if (seconds == 10) g_encoder_gflops[threads] = gflops;
  setup.sensevoice->release_compute();
}

void BM_BareMatMul(benchmark::State& state) {
  const auto* model = dynamic_cast<const sv::SenseVoiceModel*>(Model::get().raw());
  if (model == nullptr) {
    state.SkipWithError("model failed");
    return;
  }
  const testkit::SenseVoiceFixture& f = fixture();
  const int64_t Tp = positions(160000);
  ggml_init_params p{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, f.d_model, f.vocab);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, f.d_model, Tp);
  ggml_tensor* y = transcribe::accumulate_f32(ggml_mul_mat(ctx, w, x));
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
  const double flops = 2.0 * f.d_model * static_cast<double>(f.vocab) * static_cast<double>(Tp);
  const double gflops = flops * static_cast<double>(state.iterations()) / seconds / 1e9;
  state.counters["GFLOP/s"] = gflops;
  g_matmul_gflops[static_cast<int>(state.range(0))] = gflops;
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
}

void BM_Run(benchmark::State& state) {
  Setup setup(state, static_cast<int>(state.range(0)));
  if (!setup.ok()) return;
  const std::vector<float> pcm = speech_like(10);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (transcribe_run(setup.session.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) != 0)
      state.SkipWithError("run failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["RTF"] = seconds / static_cast<double>(state.iterations()) / 10.0;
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
    if (sv::run_batch(setup.session.get(), four.ptrs.data(), four.counts.data(), 4, nullptr) != 0)
      state.SkipWithError("batch failed");
  }
}

void BM_Single4(benchmark::State& state) {
  Setup setup(state, static_cast<int>(state.range(0)));
  if (!setup.ok()) return;
  const Four four;
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i)
      if (transcribe_run(setup.session.get(), four.ptrs[static_cast<size_t>(i)], four.counts[static_cast<size_t>(i)],
                         nullptr) != 0)
        state.SkipWithError("run failed");
  }
}

BENCHMARK(BM_Frontend)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchFeatures)->Arg(1)->Arg(2)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)
    ->Args({1, 10})->Args({2, 10})->Args({4, 10})->Args({1, 30})->Args({2, 30})->Args({4, 30})
    ->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareMatMul)->Arg(1)->Arg(2)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run)->Arg(1)->Arg(2)->Arg(4)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch4)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Single4)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [threads, bare] : g_matmul_gflops) {
    auto it = g_encoder_gflops.find(threads);
    if (it != g_encoder_gflops.end() && bare > 0)
      std::printf("encoder (10 s) / bare mul_mat at %d threads: %.1f / %.1f GFLOP/s = %.0f%%\n", threads, it->second,
                  bare, 100.0 * it->second / bare);
  }
  benchmark::Shutdown();
  return 0;
}
