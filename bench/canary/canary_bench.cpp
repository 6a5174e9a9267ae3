// canary_bench: for a random-weight "canary2" model of the 980M-parameter
// shape (encoder 32 blocks of width 1024, 8 heads, d_ff 4096, kernel 9, 256
// subsampling channels, 128 mels; decoder 8 layers of width 1024, 8 heads,
// d_ff 4096, 1024 positions, 16384 tokens, 25 languages) with Q8_0
// matrices like the catalog's file, at 1, 2 and 4 threads on the CPU:
//   BM_Encode      milliseconds of one encoder pass over 30 s and its share
//                  of a bare ggml_mul_mat of its largest product (d_ff x
//                  d_model over the same frames) at the same thread count;
//   BM_DecodeStep  microseconds of one per-token decoding step (graph build,
//                  allocation, compute, arg-max read-back) at a cache fill of
//                  128 positions;
//   BM_Run         one transcribe_run over 30 s of audio in Russian with the
//                  real-time factor, the mel, encode and decode times of
//                  transcribe_result_timings and the decoding step count
//                  (random weights rarely end a text);
//   BM_Load        the model file loaded and freed.
// The model file is generated beside the executable at start and removed
// at exit.
#include <benchmark/benchmark.h>

#include "arch/canary/canary.hpp"
#include "bench_kit.hpp"
#include "fastconformer_shape.hpp"
#include "kit/engine/canary_gguf.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "transcribe.h"

#include <memory>
#include <vector>

namespace {

namespace ca = transcribe::canary;
using namespace fastconformer_bench;

constexpr int kVocab = 16384;

bench_kit::BenchModel& bench_model() {
  static bench_kit::BenchModel model("canary_bench", "canary-q8_0.gguf", [](const std::filesystem::path& path) {
    testkit::CanaryFixture f;
    f.layout = testkit::CanaryLayout::kSingleSp;
    shape_encoder(f.encoder, GGML_TYPE_Q8_0);
    f.dec_layers = kDecLayers;
    f.dec_d = kD;
    f.dec_heads = kHeads;
    f.dec_ff = kDecInner;
    f.max_position = 1024;
    f.dec_matrix = GGML_TYPE_Q8_0;
    f.extra_languages = {"bg", "cs", "da", "el", "es", "et", "fi", "fr", "hr", "hu", "it",
                         "lt", "lv", "mt", "nl", "pl", "pt", "ro", "sk", "sl", "sv", "uk"};
    f.fillers = kVocab - 16 - 19 - static_cast<int>(f.extra_languages.size());
    testkit::canary_gguf(f).write(path);
  });
  return model;
}

struct Setup {
  explicit Setup(benchmark::State& state)
      : model(bench_model().as<const ca::CanaryModel>()),
        session(state, bench_model().get(), static_cast<int>(state.range(0))),
        canary(session.get()) {
    state.SetLabel("Q8_0");
  }
  bool ok() const { return model != nullptr && canary != nullptr; }
  const ca::CanaryModel* model = nullptr;
  bench_kit::BenchSession<ca::CanarySession> session;
  ca::CanarySession* canary = nullptr;
};

void BM_Encode(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  const std::vector<float> pcm = bench_kit::speech_like(30);
  int n_mels = 0, n_frames = 0;
  std::vector<float> feats;
  setup.model->frontend->compute(pcm.data(), pcm.size(), feats, &n_mels, &n_frames, 0, 0);
  std::vector<float> host;
  int32_t t_enc = 0;
  double total = 0.0;
  for (auto _ : state) {
    int64_t us = 0;
    const double t0 = bench_kit::now_s();
    if (ca::encode_one_to_host(*setup.canary, *setup.model, feats.data(), n_frames, host, t_enc, us) != 0)
      state.SkipWithError("encode failed");
    total += bench_kit::now_s() - t0;
  }
  const double per = total / static_cast<double>(state.iterations());
  const double gflops = encoder_flops(t_enc) / per / 1e9;
  const double bare = bare_mul_mat_gflops(GGML_TYPE_Q8_0, t_enc, static_cast<int>(state.range(0)));
  state.counters["ms"] = per * 1000.0;
  state.counters["GFLOP/s"] = gflops;
  state.counters["bare_GFLOP/s"] = bare;
  state.counters["share"] = gflops / bare;
  state.counters["T_enc"] = t_enc;
  setup.canary->release_compute();
}

void BM_DecodeStep(benchmark::State& state) {
  constexpr int kFill = 128;
  Setup setup(state);
  if (!setup.ok()) return;
  ca::CanarySession* s = setup.canary;
  const ca::CanaryModel& m = *setup.model;
  const int T = 375;  // 30 s of audio
  if (!transcribe::cohere::kv_cache_init(s->kv, m.devices.primary, 1024, T, kD, kDecLayers, 1,
                                         transcribe::cohere::kCanaryDecoder) ||
      ca::ensure_sched(*s, m, "bench: sched") != 0) {
    state.SkipWithError("cache failed");
    return;
  }
  const ca::AedDecoder dec = ca::decoder_view(m);
  const int32_t token = 440, pos = kFill;
  for (auto _ : state) {
    transcribe::new_compute_ctx(*s, transcribe::fixed_graph_budget(0, static_cast<size_t>(4) << 20));
    transcribe::cohere::DecoderGraph g =
        transcribe::cohere::build_decoder_graph_kv(s->compute_ctx, dec, s->kv, 1, kFill, T, true, s->dec_flash);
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
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = "ru";
  double total = 0.0;
  transcribe_timings t{};
  t.struct_size = sizeof t;
  for (auto _ : state) {
    const double t0 = bench_kit::now_s();
    const transcribe_status st = transcribe_run(setup.session.raw(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
    total += bench_kit::now_s() - t0;
    if (st != 0 && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED && st != TRANSCRIBE_ERR_OUTPUT_REPETITION)
      state.SkipWithError("run failed");
    transcribe_result_timings(setup.session.raw(), &t);
  }
  state.counters["rtf"] = total / static_cast<double>(state.iterations()) / 30.0;
  state.counters["mel_ms"] = t.mel_ms;
  state.counters["encode_ms"] = t.encode_ms;
  state.counters["decode_ms"] = t.decode_ms;
  state.counters["steps"] = static_cast<double>(setup.canary->kv.n_past - 10);
}

void Threads(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 2, 4}) b->Args({threads});
}

BENCHMARK(BM_Encode)->Apply(Threads)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeStep)->Apply(Threads)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Run)->Apply(Threads)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) { bench_kit::load_benchmark(state, bench_model()); }
BENCHMARK(BM_Load)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_kit::run_main(argc, argv); }
