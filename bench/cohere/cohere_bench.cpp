// cohere_bench: for random-weight models of the 980M-parameter shape
// (encoder 32 blocks of width 1024, 8 heads, d_ff 4096, kernel 9, 256
// subsampling channels, 128 mels; decoder 8 layers of width 1024, 8 heads,
// inner size 4096, 16384 tokens) with Q8_0 or F16 matrices, at 1, 2 and 4
// threads on the CPU:
//   BM_Encode      milliseconds of one encoder pass over 10 s and 30 s, its
//                  GFLOP/s (matrix products counted) and its share of a bare
//                  ggml_mul_mat of its largest product (d_ff x d_model over
//                  the same frames) at the same thread count;
//   BM_DecodeStep  microseconds of one per-token decoding step (graph build,
//                  allocation, compute, arg-max read-back) at a cache fill of
//                  128 positions;
//   BM_Run         one transcribe_run over 30 s of audio with the real-time
//                  factor (run time / 30 s) and the decoded token count
//                  beside it (random weights rarely end a text).
// The model files are generated into a temporary folder at start.
#include <benchmark/benchmark.h>

#include "arch/cohere/cohere.hpp"
#include "kit/engine/cohere_gguf.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "threads.hpp"
#include "transcribe.h"

#include <ggml-backend.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

namespace co = transcribe::cohere;

constexpr int kD = 1024, kHeads = 8, kFf = 4096, kBlocks = 32, kChannels = 256, kMels = 128;
constexpr int kDecLayers = 8, kDecInner = 4096;
constexpr ggml_type kTypes[] = {GGML_TYPE_Q8_0, GGML_TYPE_F16};

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct ModelFree {
  void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};
struct SessionFree {
  void operator()(transcribe_session* s) const { transcribe_session_free(s); }
};

class Models {
 public:
  static Models& get() {
    static Models models;
    return models;
  }
  transcribe_model* model(int type) {
    auto it = models_.find(type);
    if (it != models_.end()) return it->second.get();
    testkit::CohereFixture f;
    f.encoder.layers = kBlocks;
    f.encoder.d_model = kD;
    f.encoder.heads = kHeads;
    f.encoder.d_ff = kFf;
    f.encoder.kernel = 9;
    f.encoder.channels = kChannels;
    f.encoder.mels = kMels;
    f.encoder.matrix = kTypes[type];
    f.encoder.kernel_type = GGML_TYPE_F16;
    f.dec_layers = kDecLayers;
    f.dec_d = kD;
    f.dec_heads = kHeads;
    f.dec_inner = kDecInner;
    f.max_seq_len = 1024;
    f.fillers = 16384 - 16;
    f.dec_matrix = kTypes[type];
    f.embedding = kTypes[type];
    std::string path;
    {
      const testkit::GgufBuilder b = testkit::cohere_gguf(f);
      path = b.write(dir_.file(std::string(ggml_type_name(kTypes[type])) + ".gguf")).string();
    }
    transcribe_load_params lp;
    transcribe_load_params_init(&lp);
    lp.backend_request = TRANSCRIBE_BACKEND_CPU;
    transcribe_model* m = nullptr;
    if (transcribe_model_load_file(path.c_str(), &lp, &m) != 0) return nullptr;
    models_[type].reset(m);
    return m;
  }

 private:
  Models() {
    transcribe_init_backends_params p;
    transcribe_init_backends_params_init(&p);
    p.allowed_backends = TRANSCRIBE_BACKEND_MASK_CPU;
    transcribe_init_backends_ex(&p);
  }
  testkit::TempFolder dir_;
  std::map<int, std::unique_ptr<transcribe_model, ModelFree>> models_;
};

struct Setup {
  explicit Setup(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    raw = Models::get().model(type);
    model = dynamic_cast<const co::CohereModel*>(raw);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = static_cast<int>(state.range(1));
    transcribe_session* s = nullptr;
    if (raw != nullptr && transcribe_session_init(raw, &sp, &s) == 0) session.reset(s);
    cohere = dynamic_cast<co::CohereSession*>(session.get());
    if (model == nullptr || cohere == nullptr) state.SkipWithError("model or session failed");
    state.SetLabel(ggml_type_name(kTypes[type]));
  }
  bool ok() const { return model != nullptr && cohere != nullptr; }
  transcribe_model* raw = nullptr;
  const co::CohereModel* model = nullptr;
  std::unique_ptr<transcribe_session, SessionFree> session;
  co::CohereSession* cohere = nullptr;
};

std::vector<float> audio(int seconds) {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(static_cast<size_t>(seconds) * 16000);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = 0.3f * static_cast<float>(std::sin(2 * 3.141592653589793 * 220 * static_cast<double>(i) / 16000.0)) +
           noise(rng);
  return x;
}

// Matrix-product FLOPs of one encoder pass over T encoder frames.
double encoder_flops(double T) {
  const double D = kD, F = kFf, C = kChannels, Fp = kMels / 8;
  double per_block = 2 * 2 * (2 * D * F * T);      // two feed-forwards, two products each
  per_block += 4 * 2 * D * D * T;                   // q, k, v, out
  per_block += 2 * D * D * (2 * T - 1);             // positional projection
  per_block += 2 * T * T * D + 2 * T * (2 * T - 1) * D + 2 * T * T * D;  // scores and values
  per_block += 2 * D * 2 * D * T + 2 * D * D * T;   // point-wise convolutions
  return kBlocks * per_block + 2 * C * Fp * D * T + 2 * D * D * T;
}

// GFLOP/s of a bare ggml_mul_mat of a [D, F] weight of `type` over T columns.
double bare_mul_mat_gflops(ggml_type type, int T, int threads) {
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

void BM_Encode(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  const int seconds = static_cast<int>(state.range(2));
  const std::vector<float> pcm = audio(seconds);
  int n_mels = 0, n_frames = 0;
  std::vector<float> feats;
  setup.model->frontend->compute(pcm.data(), pcm.size(), feats, &n_mels, &n_frames, 0, 0);
  std::vector<float> host;
  int32_t t_enc = 0;
  double total = 0.0;
  for (auto _ : state) {
    int64_t us = 0;
    const double t0 = now_s();
    if (co::encode_one_to_host(*setup.cohere, *setup.model, feats.data(), n_frames, host, t_enc, us) != 0)
      state.SkipWithError("encode failed");
    total += now_s() - t0;
  }
  const double per = total / static_cast<double>(state.iterations());
  const double gflops = encoder_flops(t_enc) / per / 1e9;
  const double bare = bare_mul_mat_gflops(kTypes[state.range(0)], t_enc, static_cast<int>(state.range(1)));
  state.counters["ms"] = per * 1000.0;
  state.counters["GFLOP/s"] = gflops;
  state.counters["bare_GFLOP/s"] = bare;
  state.counters["share"] = gflops / bare;
  state.counters["T_enc"] = t_enc;
  setup.cohere->release_compute();
}

void BM_DecodeStep(benchmark::State& state) {
  constexpr int kFill = 128;
  Setup setup(state);
  if (!setup.ok()) return;
  co::CohereSession* s = setup.cohere;
  const co::CohereModel& m = *setup.model;
  const int T = 125;  // 10 s of audio
  if (!co::kv_cache_init(s->cache, m.devices.primary, 1024, T, kD, kDecLayers, 1) ||
      co::ensure_sched(*s, m, "bench: sched") != 0) {
    state.SkipWithError("cache failed");
    return;
  }
  const co::AedDecoder dec = co::decoder_view(m);
  const int32_t token = 440, pos = kFill;
  for (auto _ : state) {
    transcribe::new_compute_ctx_mb(*s, 4);
    co::DecoderGraph g = co::build_decoder_graph_kv(s->compute_ctx, dec, s->cache, 1, kFill, T, true, s->dec_flash);
    ggml_backend_sched_reset(s->sched);
    if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s->sched, g.graph)) {
      state.SkipWithError("step graph failed");
      break;
    }
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof pos);
    if (ggml_backend_sched_graph_compute(s->sched, g.graph) != GGML_STATUS_SUCCESS) state.SkipWithError("compute");
    int32_t next = 0;
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    benchmark::DoNotOptimize(next);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  s->release_compute();
}

void BM_Run(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  const std::vector<float> pcm = audio(30);
  double total = 0.0;
  for (auto _ : state) {
    const double t0 = now_s();
    const transcribe_status st = transcribe_run(setup.session.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
    total += now_s() - t0;
    if (st != 0 && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED && st != TRANSCRIBE_ERR_OUTPUT_REPETITION)
      state.SkipWithError("run failed");
  }
  state.counters["rtf"] = total / static_cast<double>(state.iterations()) / 30.0;
  state.counters["steps"] = static_cast<double>(setup.cohere->cache.n_past - co::kPromptLength);
}

void EncodeArgs(benchmark::internal::Benchmark* b) {
  for (int type : {0, 1})
    for (int threads : {1, 2, 4})
      for (int seconds : {10, 30}) b->Args({type, threads, seconds});
}
void StepArgs(benchmark::internal::Benchmark* b) {
  for (int type : {0, 1})
    for (int threads : {1, 2, 4}) b->Args({type, threads});
}

BENCHMARK(BM_Encode)->Apply(EncodeArgs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeStep)->Apply(StepArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Run)->Apply(StepArgs)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
