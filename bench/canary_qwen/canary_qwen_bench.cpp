// canary_qwen_bench: for a random-weight model of the default variant's
// scale (about 2.5B parameters: the encoder of the Canary benchmark, 32
// blocks of width 1024; a decoder of 28 layers, hidden 2048, 16 query and 8
// KV heads of 128, ffn 6144, a vocabulary of 150000) with Q8_0 matrices, on
// the CPU at 1, 2 and 4 threads:
//   BM_Encode   one encoder pass over 30 s and its share of a bare
//               ggml_mul_mat of its largest product (goal: at least 70%);
//   BM_Prefill  the prefill of the prompts of 10 s and 30 s of audio and its
//               share of a bare product of the decoder's largest matrix (the
//               packed gate/up) at the prompt length (goal: at least 70%);
//   BM_Run      one run over 30 s: the real-time factor, the step count and
//               the per-step compute p50 and p99 of the profiling lines;
//   BM_Load     the model file loaded and freed.
// The model file is written at start beside the executable and removed at
// exit. CANARY_QWEN_BENCH_ENC_LAYERS / CANARY_QWEN_BENCH_DEC_LAYERS
// shrink the stacks for a short look on a small machine.
#include <benchmark/benchmark.h>

#include "arch/canary_qwen/canary_qwen.hpp"
#include "bench_kit.hpp"
#include "fastconformer_shape.hpp"
#include "kit/engine/canary_qwen_gguf.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "threads.hpp"
#include "transcribe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

namespace cq = transcribe::canary_qwen;
using namespace fastconformer_bench;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

testkit::CanaryQwenFixture fixture() {
  testkit::CanaryQwenFixture f = testkit::canary_qwen_bench_fixture();
  f.encoder.layers = env_int("CANARY_QWEN_BENCH_ENC_LAYERS", f.encoder.layers);
  f.dec_layers = env_int("CANARY_QWEN_BENCH_DEC_LAYERS", f.dec_layers);
  return f;
}

bench_kit::BenchModel& bench_model() {
  static bench_kit::BenchModel model("canary_qwen_bench", "canary-qwen-q8_0.gguf", [](const std::filesystem::path& path) {
    testkit::canary_qwen_gguf(fixture()).write(path);
  });
  return model;
}

struct Setup {
  explicit Setup(benchmark::State& state)
      : model(bench_model().as<const cq::CanaryQwenModel>()),
        session(state, bench_model().get(), static_cast<int>(state.range(0))),
        cqs(session.get()) {
    state.SetLabel("Q8_0");
  }
  bool ok() const { return model != nullptr && cqs != nullptr; }
  const cq::CanaryQwenModel* model = nullptr;
  bench_kit::BenchSession<cq::CanaryQwenSession> session;
  cq::CanaryQwenSession* cqs = nullptr;
};

// Matrix-product FLOPs of the decoder over a prompt of T tokens (causal
// attention, the head on the last position only).
double prefill_flops(const cq::CanaryQwenHParams& hp, double T) {
  const double h = hp.hidden_size, kv = double{1} * hp.dec_n_kv_heads * hp.head_dim, I = hp.intermediate_size;
  double per_layer = 2 * T * (h * h * 2 + h * kv * 2);  // q, o, k, v
  per_layer += 2 * T * (h * 2 * I + I * h);             // gate/up, down
  per_layer += 2 * 2 * (T * (T + 1) / 2) * h;           // scores and values
  return hp.dec_n_layers * per_layer + 2 * h * hp.vocab_size;
}

void BM_Encode(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  const std::vector<float> pcm = bench_kit::speech_like(30);
  int n_mels = 0, n_frames = 0;
  std::vector<float> feats;
  setup.model->frontend->compute(pcm.data(), pcm.size(), feats, &n_mels, &n_frames, 0, 0);
  std::vector<float> host;
  int32_t T = 0;
  double total = 0.0;
  for (auto _ : state) {
    int64_t us = 0;
    const double t0 = bench_kit::now_s();
    if (cq::encode_one(*setup.cqs, *setup.model, feats.data(), n_frames, host, T, us) != 0)
      state.SkipWithError("encode failed");
    total += bench_kit::now_s() - t0;
  }
  const double per = total / static_cast<double>(state.iterations());
  const int blocks = setup.model->hparams.encoder.n_layers;
  const double gflops = encoder_flops(T) * blocks / kBlocks / per / 1e9;
  const double bare = bare_mul_mat_gflops(GGML_TYPE_Q8_0, T, static_cast<int>(state.range(0)));
  state.counters["ms"] = per * 1000.0;
  state.counters["GFLOP/s"] = gflops;
  state.counters["bare_GFLOP/s"] = bare;
  state.counters["share"] = gflops / bare;
  state.counters["T_audio"] = T;
  setup.cqs->release_compute();
}

void BM_Prefill(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  cq::CanaryQwenSession& s = *setup.cqs;
  const cq::CanaryQwenModel& m = *setup.model;
  const auto& hp = m.hparams;
  const int seconds = static_cast<int>(state.range(1));
  const int A = transcribe::subsampled_length(m.frontend->frame_count(static_cast<uint64_t>(seconds) * 16000), 8);
  const std::vector<int32_t> ids = cq::build_prompt(m, A);
  const int T = static_cast<int>(ids.size());
  const int prefix = static_cast<int>(m.prefix_ids.size());
  const std::vector<float> audio_rows(static_cast<size_t>(A) * hp.hidden_size, 0.01f);
  std::vector<int32_t> pos(static_cast<size_t>(T));
  for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
  const std::vector<ggml_fp16_t> mask = transcribe::chat_causal_mask(T);
  double total = 0.0;
  for (auto _ : state) {
    if (transcribe::new_compute_ctx(s, transcribe::fixed_graph_budget(0, static_cast<size_t>(32) << 20)) != 0 || cq::ensure_sched(s, m) != 0) break;
    cq::CanaryQwenPrefillGraph g = cq::build_decoder_graph(s.compute_ctx, m.weights, hp, s.kv, T, A, prefix,
                                                           T - prefix - A, s.dec_flash, true);
    ggml_backend_sched_reset(s.sched);
    if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
      state.SkipWithError("prefill failed");
      break;
    }
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * 4);
    ggml_backend_tensor_set(g.enc_out, audio_rows.data(), 0, audio_rows.size() * 4);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * 4);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * 2);
    transcribe::sched_set_n_threads(s.sched, s.n_threads);
    const double t0 = bench_kit::now_s();
    ggml_backend_sched_graph_compute(s.sched, g.graph);
    total += bench_kit::now_s() - t0;
  }
  const double per = total / static_cast<double>(state.iterations());
  const double gflops = prefill_flops(hp, T) / per / 1e9;
  const double bare =
      bench_kit::bare_gflops_own_scheduler({GGML_TYPE_Q8_0, hp.hidden_size, 2 * int64_t{hp.intermediate_size}, GGML_TYPE_F32, T},
                                           static_cast<int>(state.range(0)), 3);
  state.counters["ms"] = per * 1000.0;
  state.counters["T_prompt"] = T;
  state.counters["GFLOP/s"] = gflops;
  state.counters["bare_GFLOP/s"] = bare;
  state.counters["share"] = gflops / bare;
  s.release_compute();
}

// The per-step figures of the profiling lines.
struct StepFigures {
  std::mutex mutex;
  double p50 = 0.0;
  double p99 = 0.0;
  int steps = 0;
};

void capture(int /*level*/, const char* text, void* user) {
  auto* f = static_cast<StepFigures*>(user);
  std::lock_guard<std::mutex> lock(f->mutex);
  const char* at = std::strstr(text, "per-step compute ms:");
  if (at != nullptr) {
    double mean = 0, p50 = 0, p90 = 0, p99 = 0;
    if (std::sscanf(at, "per-step compute ms: mean=%lf p50=%lf p90=%lf p99=%lf", &mean, &p50, &p90, &p99) == 4) {
      f->p50 = p50;
      f->p99 = p99;
    }
  }
  at = std::strstr(text, " steps=");
  if (at != nullptr) std::sscanf(at, " steps=%d", &f->steps);
}

void BM_Run(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  const std::vector<float> pcm = bench_kit::speech_like(30);
  StepFigures figures;
  setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
  transcribe_log_set(capture, &figures);
  double total = 0.0;
  for (auto _ : state) {
    const double t0 = bench_kit::now_s();
    const transcribe_status st =
        transcribe_run(setup.session.raw(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
    total += bench_kit::now_s() - t0;
    if (st != 0 && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED && st != TRANSCRIBE_ERR_OUTPUT_REPETITION)
      state.SkipWithError("run failed");
  }
  transcribe_log_set(nullptr, nullptr);
  unsetenv("TRANSCRIBE_PERF_DEBUG");
  state.counters["rtf"] = total / static_cast<double>(state.iterations()) / 30.0;
  state.counters["steps"] = figures.steps;
  state.counters["step_p50_ms"] = figures.p50;
  state.counters["step_p99_ms"] = figures.p99;
}

void Threads(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 2, 4}) b->Args({threads});
}
void ThreadsAndSeconds(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 2, 4})
    for (int seconds : {10, 30}) b->Args({threads, seconds});
}

BENCHMARK(BM_Encode)->Apply(Threads)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Prefill)->Apply(ThreadsAndSeconds)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run)->Apply(Threads)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) { bench_kit::load_benchmark(state, bench_model()); }
BENCHMARK(BM_Load)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_kit::run_main(argc, argv); }
