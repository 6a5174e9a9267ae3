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
//                  beside it (random weights rarely end a text);
//   BM_Load        the model file loaded and freed.
// The model files are generated beside the executable at start and removed
// at exit.
#include <benchmark/benchmark.h>

#include "arch/cohere/cohere.hpp"
#include "bench_kit.hpp"
#include "fastconformer_shape.hpp"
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

using namespace fastconformer_bench;
constexpr ggml_type kTypes[] = {GGML_TYPE_Q8_0, GGML_TYPE_F16};

bench_kit::BenchModel& bench_model(int type) {
  static std::map<int, std::unique_ptr<bench_kit::BenchModel>> models;
  std::unique_ptr<bench_kit::BenchModel>& slot = models[type];
  if (slot == nullptr)
    slot = std::make_unique<bench_kit::BenchModel>(
        "cohere_bench", std::string(ggml_type_name(kTypes[type])) + ".gguf", [type](const std::filesystem::path& path) {
          testkit::CohereFixture f;
          shape_encoder(f.encoder, kTypes[type]);
          f.dec_layers = kDecLayers;
          f.dec_d = kD;
          f.dec_heads = kHeads;
          f.dec_inner = kDecInner;
          f.max_seq_len = 1024;
          f.fillers = 16384 - 16;
          f.dec_matrix = kTypes[type];
          f.embedding = kTypes[type];
          testkit::cohere_gguf(f).write(path);
        });
  return *slot;
}

struct Setup {
  explicit Setup(benchmark::State& state)
      : model(bench_model(static_cast<int>(state.range(0))).as<const co::CohereModel>()),
        session(state, bench_model(static_cast<int>(state.range(0))).get(), static_cast<int>(state.range(1))),
        cohere(session.get()) {
    state.SetLabel(ggml_type_name(kTypes[state.range(0)]));
  }
  bool ok() const { return model != nullptr && cohere != nullptr; }
  const co::CohereModel* model = nullptr;
  bench_kit::BenchSession<co::CohereSession> session;
  co::CohereSession* cohere = nullptr;
};

void BM_Encode(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  const int seconds = static_cast<int>(state.range(2));
  const std::vector<float> pcm = bench_kit::speech_like(seconds);
  int n_mels = 0, n_frames = 0;
  std::vector<float> feats;
  setup.model->frontend->compute(pcm.data(), pcm.size(), feats, &n_mels, &n_frames, 0, 0);
  std::vector<float> host;
  int32_t t_enc = 0;
  double total = 0.0;
  for (auto _ : state) {
    int64_t us = 0;
    const double t0 = bench_kit::now_s();
    if (co::encode_one_to_host(*setup.cohere, *setup.model, feats.data(), n_frames, host, t_enc, us) != 0)
      state.SkipWithError("encode failed");
    total += bench_kit::now_s() - t0;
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
    transcribe::new_compute_ctx(*s, transcribe::fixed_graph_budget(0, static_cast<size_t>(4) << 20));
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
  const std::vector<float> pcm = bench_kit::speech_like(30);
  double total = 0.0;
  for (auto _ : state) {
    const double t0 = bench_kit::now_s();
    const transcribe_status st = transcribe_run(setup.session.raw(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
    total += bench_kit::now_s() - t0;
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

void BM_Load(benchmark::State& state) { bench_kit::load_benchmark(state, bench_model(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_Load)->ArgName("type")->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_kit::run_main(argc, argv); }
