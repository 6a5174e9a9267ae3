// granite_nar_bench: a random-weight non-autoregressive Granite model
// (encoder 16 layers of width 1024, 8 heads of 128, feed-forward x4, kernel
// 15, expansion 2, context 200, max_pos_emb 512, 80 mels, 256 CTC classes,
// BPE head of 4097 classes over windows of 4 frames; projector 2 layers of
// 1024, 16 heads, mlp_ratio 4, block 15, rate 5, layer indices
// [4, 8, 12, -1]; decoder 24 layers of 2048, 32 query and 8 KV heads of 64,
// ffn 8192, vocabulary 49152, 4096 positions; F16 encoder and projector,
// Q8_0 decoder), on the CPU at 1, 2 and 4 threads:
//   BM_Encode      the encoder over 30 s (1500 stacked frames): ms, GFLOP/s;
//   BM_EncodeBare  one ggml_mul_mat of the encoder's largest product shape
//                  (feed-forward up, F16 [1024 x 4096] over 1500 frames);
//   BM_Projector   the projector over the 30 s encoder output: ms, GFLOP/s;
//   BM_Decoder     the one decoder pass over its 300 audio embeddings and a
//                  fixed 200-slot text: ms, GFLOP/s;
//   BM_Rtf         mel, encoder, projector and decoder of one 30 s clip,
//                  measured, over 30 s;
//   BM_Load        the model file loaded and freed.
// The encoder's ratio to its bare product is printed at exit (goal: at
// least 70%). The model file is generated beside the executable at start
// and removed at exit.
#include <benchmark/benchmark.h>

#include "arch/granite/conformer.hpp"
#include "bench_kit.hpp"
#include "arch/granite_nar/granite_nar.hpp"
#include "batch.hpp"
#include "devices.hpp"
#include "graph_helpers.hpp"
#include "kit/engine/granite_nar_gguf.hpp"
#include "threads.hpp"
#include "transcribe.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

namespace nar = transcribe::granite_nar;
namespace fs = std::filesystem;

// That is 50 stacked frames per second. BM_Projector and the operation counts use the same length.
constexpr int kFrames = 1500;  // 30 s of stacked frames
// Text positions in the decoder pass; together with 300 audio rows they make a sequence of 500.
constexpr int kSlots = 200;

const testkit::GraniteNarFixture& fixture() {
  static const testkit::GraniteNarFixture f = testkit::granite_nar_bench_fixture();
  return f;
}

bench_kit::BenchModel& bench_model() {
  static bench_kit::BenchModel model("granite_nar_bench", "granite_nar.gguf", [](const fs::path& path) {
    // The clock covers only the writing of the file, so the printed time tells generation apart
    // from loading.
    const auto start = std::chrono::steady_clock::now();
    testkit::write_granite_nar_gguf_streamed(fixture(), path);
    std::printf("model file: %.2f GB written in %.1f s\n", static_cast<double>(fs::file_size(path)) / 1e9,
                bench_kit::elapsed(start));
  });
  return model;
}
// May be null when the model is unavailable, so callers test it before use.
const nar::GraniteNarModel* the_model() { return bench_model().as<const nar::GraniteNarModel>(); }

// Takes the thread count from the benchmark's first argument, so a benchmark using it must be
// registered with Arg. session is declared before nar because nar is initialised from it.
struct Setup {
  explicit Setup(benchmark::State& state)
      : model(the_model()), session(state, bench_model().get(), static_cast<int>(state.range(0))), nar(session.get()) {}
  bool ok() const { return model != nullptr && nar != nullptr; }
  // Creates the scheduler on first need and keeps it in the session, so the encoder, projector and
  // decoder steps share one. Each step must therefore reset it before allocating its own graph.
  bool sched() {
    if (nar->sched != nullptr) return true;
    // A copy, because the scheduler's constructor wants a pointer to non-const backends and the
    // model is const.
    std::vector<ggml_backend_t> b = model->devices.backends;
    nar->sched = ggml_backend_sched_new(b.data(), nullptr, static_cast<int>(b.size()), 32768, false, true);
    return nar->sched != nullptr;
  }
  const nar::GraniteNarModel* model = nullptr;
  bench_kit::BenchSession<nar::GraniteNarSession> session;
  nar::GraniteNarSession* nar = nullptr;
};

// Keyed by thread count, filled by BM_Encode and BM_EncodeBare, and paired in main after the
// benchmarks have run.
std::map<int, double> g_encoder_gflops, g_encoder_bare;

double encoder_flops(int T) {
  const testkit::GraniteNarFixture& f = fixture();
  const double D = f.enc_hidden, F = D * f.ff_mult, I = D * f.expansion, c = f.context, hd = f.enc_head_dim;
  const double H = f.enc_heads, K = f.kernel, m = 2.0 * f.mels;
  // In order: the two feed-forward halves, q/k/v, scores and values, relative positions, the
  // output projection, then the three convolutions. Width D stands in for heads times head size,
  // which holds here as 8 * 128 = 1024. Frames are counted unpadded.
  const double per_layer = 2 * (2.0 * T * D * F * 2) + 2.0 * T * D * 3 * D + 2.0 * T * c * H * hd * 2 +
                           2.0 * T * (2 * c - 1) * H * hd + 2.0 * T * D * D + 2.0 * T * D * 2 * I +
                           2.0 * T * I * K + 2.0 * T * I * D;
  // The CTC head counts twice, to the classes and back. The BPE head runs once per window, with
  // integer division: 1500 / 4 = 375 windows.
  const double heads = 2.0 * T * D * f.ctc_classes * 2 + 2.0 * (T / f.bpe_pool_window) * D * f.bpe_dim();
  return 2.0 * T * m * D + f.enc_layers * per_layer + heads;
}

double projector_flops(int T) {
  const testkit::GraniteNarFixture& f = fixture();
  const double L = static_cast<double>(f.layer_indices->size()), D = f.enc_hidden, Pd = f.prj_hidden;
  // S is a double, so T / S keeps its fraction for ceil, while block / downsample divides
  // integers. For T = 1500 there are 100 blocks of 15 frames with 3 queries each, 300 output rows.
  const double S = f.block, q = f.block / f.downsample, nB = std::ceil(T / S), R = Pd * f.mlp_ratio;
  // Query and output projections, keys and values over the block, scores and weighted sum, then
  // the two MLP products.
  const double per_layer = 2.0 * nB * (q * Pd * Pd * 2 + S * Pd * Pd * 2 + q * S * Pd * 2 + q * Pd * R * 2);
  return 2.0 * T * L * D * Pd + f.prj_layers * per_layer + 2.0 * nB * q * Pd * f.dec_hidden;
}

double decoder_flops(int N, int n_text) {
  const testkit::GraniteNarFixture& f = fixture();
  // A is 32 * 64 = 2048 and Akv 8 * 64 = 512, since the key and value projections serve fewer
  // heads.
  const double Dt = f.dec_hidden, A = f.dec_heads * f.dec_head_dim, Akv = f.dec_kv_heads * f.dec_head_dim;
  // Attention is charged for the full N by N square, with no saving for a causal mask. The
  // feed-forward has three matrices.
  const double per_layer = 2.0 * N * Dt * (2 * A + 2 * Akv) + 2.0 * N * N * A * 2 + 2.0 * N * Dt * f.dec_ffn * 3;
  // The vocabulary head is charged for the text rows alone: 2 * 200 * 2048 * 49152, about 40
  // GFLOP.
  return f.dec_layers * per_layer + 2.0 * n_text * Dt * f.n_vocab();
}

double bare_gflops(ggml_backend_t cpu, int64_t k, int64_t m, int64_t n, int threads, int repeats) {
  return bench_kit::bare_gflops(cpu, {GGML_TYPE_F16, k, m, GGML_TYPE_F32, n, true}, threads, repeats);
}

// Clears a padding input; null means the graph has none. The source is a float vector, so the
// tensor must be F32 for the byte count to match.
void zero(ggml_tensor* t) {
  if (t == nullptr) return;
  const std::vector<float> z(static_cast<size_t>(ggml_nelements(t)), 0.0f);
  ggml_backend_tensor_set(t, z.data(), 0, ggml_nbytes(t));
}

// The encoder over the session's features (T frames); compute seconds.
double encode_once(Setup& s, int T) {
  nar::GraniteNarSession& gs = *s.nar;
  const nar::GraniteNarHparams& hp = s.model->hparams;
  // Fills in constant features only when the size does not fit, so the real ones BM_Rtf has just
  // computed are kept.
  if (gs.features.size() != static_cast<size_t>(T) * hp.enc_input_dim) gs.features.assign(static_cast<size_t>(T) * hp.enc_input_dim, 0.1f);
  // A negative return marks failure in all three step functions; a success returns seconds.
  if (transcribe::new_compute_ctx(gs, transcribe::fixed_graph_budget(0, static_cast<size_t>(32) << 20)) != 0 || !s.sched()) return -1;
  nar::GraniteNarEncoderGraph eg = nar::build_encoder_graph(gs.compute_ctx, s.model->weights.enc, hp, T);
  // Drops the previous graph's allocation from the shared scheduler. Inputs can be written only
  // after the allocation below gives them memory.
  ggml_backend_sched_reset(gs.sched);
  if (eg.graph == nullptr || !ggml_backend_sched_alloc_graph(gs.sched, eg.graph)) return -1;
  ggml_backend_tensor_set(eg.mel_in, gs.features.data(), 0, ggml_nbytes(eg.mel_in));
  const std::vector<int32_t> rows = transcribe::granite::position_rows(hp.enc_context_size, hp.enc_max_pos_emb);
  ggml_backend_tensor_set(eg.pos_rows, rows.data(), 0, ggml_nbytes(eg.pos_rows));
  // 1500 frames fill seven blocks of 200 and half of an eighth, so the mask is built from the true
  // T to tell real rows from padding.
  const std::vector<float> mask = transcribe::granite::block_mask(hp.enc_context_size, eg.n_blocks, T, 1);
  ggml_backend_tensor_set(eg.last_block_mask, mask.data(), 0, ggml_nbytes(eg.last_block_mask));
  zero(eg.zero_pad);
  transcribe::sched_set_n_threads(gs.sched, gs.n_threads);
  // Only the computation is timed; building, allocating and uploading come before the clock
  // starts.
  const auto start = std::chrono::steady_clock::now();
  ggml_backend_sched_graph_compute(gs.sched, eg.graph);
  const double seconds = bench_kit::elapsed(start);
  // Copies the result to the host before another step reuses the scheduler's memory. enc_out and T
  // are what project_once reads.
  gs.enc_out.resize(static_cast<size_t>(ggml_nelements(eg.cat_out)));
  ggml_backend_tensor_get(eg.cat_out, gs.enc_out.data(), 0, ggml_nbytes(eg.cat_out));
  gs.T = T;
  return seconds;
}

// Needs enc_out and T in the session, from encode_once or from the constants of BM_Projector, and
// leaves n_audio and audio_embd for decode_once.
double project_once(Setup& s) {
  nar::GraniteNarSession& gs = *s.nar;
  ggml_init_params gp{size_t{16} << 20, nullptr, true};
  // Frees the graph's records on every return path. The context carries no tensor data, so results
  // must be copied out before the function ends.
  std::unique_ptr<ggml_context, void (*)(ggml_context*)> ctx(ggml_init(gp), ggml_free);
  if (!s.sched()) return -1;
  nar::GraniteNarProjectorGraph pg = nar::build_projector_graph(ctx.get(), s.model->weights.proj, s.model->hparams, gs.T);
  ggml_backend_sched_reset(gs.sched);
  if (pg.graph == nullptr || !ggml_backend_sched_alloc_graph(gs.sched, pg.graph)) return -1;
  ggml_backend_tensor_set(pg.enc_in, gs.enc_out.data(), 0, ggml_nbytes(pg.enc_in));
  zero(pg.t_pad_zero);
  transcribe::sched_set_n_threads(gs.sched, gs.n_threads);
  const auto start = std::chrono::steady_clock::now();
  ggml_backend_sched_graph_compute(gs.sched, pg.graph);
  const double seconds = bench_kit::elapsed(start);
  // Keeps only rows backed by real frames. If blocks are rounded up as in projector_flops, 1501
  // frames would make 101 * 3 = 303 rows, of which 1501 / 5 = 300 stay.
  gs.n_audio = std::min(pg.n_audio, gs.T / s.model->hparams.prj_downsample_rate);
  gs.audio_embd.resize(static_cast<size_t>(gs.n_audio) * s.model->hparams.prj_llm_dim);
  ggml_backend_tensor_get(pg.out, gs.audio_embd.data(), 0, gs.audio_embd.size() * sizeof(float));
  return seconds;
}

double decode_once(Setup& s) {
  nar::GraniteNarSession& gs = *s.nar;
  const nar::GraniteNarHparams& hp = s.model->hparams;
  // Without a projector result, as in BM_Decoder, constant embeddings take its place. The 300 rows
  // match what 30 s of audio gives.
  if (gs.n_audio <= 0) {
    gs.n_audio = 300;
    gs.audio_embd.assign(static_cast<size_t>(300) * hp.dec_hidden, 0.01f);
  }
  ggml_init_params gp{size_t{128} << 20, nullptr, true};
  std::unique_ptr<ggml_context, void (*)(ggml_context*)> ctx(ggml_init(gp), ggml_free);
  if (!s.sched()) return -1;
  nar::GraniteNarDecoderGraph dg =
      nar::build_decoder_graph(ctx.get(), s.model->weights.dec, hp, gs.n_audio, kSlots, gs.flash, false);
  ggml_backend_sched_reset(gs.sched);
  if (dg.graph == nullptr || !ggml_backend_sched_alloc_graph(gs.sched, dg.graph)) return -1;
  ggml_backend_tensor_set(dg.audio_in, gs.audio_embd.data(), 0, ggml_nbytes(dg.audio_in));
  // Even slots hold the end token and odd ones distinct ids from 301 to 499, all within the
  // vocabulary of 49152.
  std::vector<int32_t> slots(kSlots, hp.eos_id);
  for (int i = 1; i < kSlots; i += 2) slots[static_cast<size_t>(i)] = 300 + i;
  ggml_backend_tensor_set(dg.text_ids, slots.data(), 0, ggml_nbytes(dg.text_ids));
  // One sequence numbered from 0 to N - 1 across audio and text. The output is not read back, as
  // only the time is wanted.
  std::vector<int32_t> pos(static_cast<size_t>(dg.N));
  for (int32_t i = 0; i < dg.N; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(dg.positions, pos.data(), 0, ggml_nbytes(dg.positions));
  transcribe::sched_set_n_threads(gs.sched, gs.n_threads);
  const auto start = std::chrono::steady_clock::now();
  ggml_backend_sched_graph_compute(gs.sched, dg.graph);
  return bench_kit::elapsed(start);
}

// Runs once per iteration and reports the seconds it returns, so the benchmark must be registered
// with UseManualTime. A negative value stops the run before the GFLOP/s counter is set.
template <class F>
void timed(benchmark::State& state, Setup& setup, F&& once, double flops) {
  double seconds = 0;
  for (auto _ : state) {
    const double one = once();
    if (one < 0) {
      state.SkipWithError("graph failed");
      return;
    }
    seconds += one;
    state.SetIterationTime(one);
  }
  state.counters["GFLOP/s"] = flops * static_cast<double>(state.iterations()) / seconds / 1e9;
  (void)setup;
}

void BM_Encode(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  timed(state, setup, [&] { return encode_once(setup, kFrames); }, encoder_flops(kFrames));
  g_encoder_gflops[static_cast<int>(state.range(0))] = state.counters["GFLOP/s"];
  setup.nar->release_compute();
}

void BM_EncodeBare(benchmark::State& state) {
  if (the_model() == nullptr) {
    state.SkipWithError("model failed");
    return;
  }
  const testkit::GraniteNarFixture& f = fixture();
  double gf = 0;
  for (auto _ : state)
    gf = bare_gflops(the_model()->devices.primary, f.enc_hidden, int64_t{f.enc_hidden} * f.ff_mult, kFrames,
                     static_cast<int>(state.range(0)), 2);
  state.counters["GFLOP/s"] = gf;
  g_encoder_bare[static_cast<int>(state.range(0))] = gf;
}

void BM_Projector(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  // Supplies what encode_once would have left: 1500 * 1024 * 4 floats, one encoder width for each
  // of the four layer indices. The projector can then be timed alone.
  setup.nar->T = kFrames;
  setup.nar->enc_out.assign(static_cast<size_t>(kFrames) * fixture().enc_hidden * fixture().layer_indices->size(),
                            0.05f);
  timed(state, setup, [&] { return project_once(setup); }, projector_flops(kFrames));
  setup.nar->release_compute();
}

void BM_Decoder(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  // The 300 here must agree with the fallback row count in decode_once, or the GFLOP/s would be
  // worked out for another sequence length.
  timed(state, setup, [&] { return decode_once(setup); }, decoder_flops(300 + kSlots, kSlots));
  setup.nar->release_compute();
}

// Chains the real stages through the session: features, enc_out, then audio_embd. Each step reads
// what the one before stored, so their order is fixed.
void BM_Rtf(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  // 30 s at 16 kHz, 480000 samples of a 220 Hz tone with seeded noise, so the input repeats from
  // run to run.
  std::vector<float> pcm(static_cast<size_t>(30) * 16000);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 16000.0f) + noise(rng);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    int32_t T = 0;
    if (nar::stack_features(*setup.model->mel_frontend, pcm.data(), static_cast<int64_t>(pcm.size()),
                            setup.nar->n_threads, setup.nar->features, &T) != 0) {
      state.SkipWithError("features failed");
      return;
    }
    const double mel = bench_kit::elapsed(start);
    const double enc = encode_once(setup, T);
    const double prj = project_once(setup);
    const double dec = decode_once(setup);
    if (enc < 0 || prj < 0 || dec < 0) {
      state.SkipWithError("graph failed");
      return;
    }
    // Wall time from before the features, so it also holds graph building, allocation and copies
    // and exceeds the sum of the four stage counters.
    const double total = bench_kit::elapsed(start);
    state.SetIterationTime(total);
    state.counters["mel_ms"] = mel * 1000.0;
    state.counters["encoder_ms"] = enc * 1000.0;
    state.counters["projector_ms"] = prj * 1000.0;
    state.counters["decoder_ms"] = dec * 1000.0;
    state.counters["RTF"] = total / 30.0;
  }
  setup.nar->release_compute();
}

// The thread arguments must match those of BM_EncodeBare, since main prints a ratio only for
// counts present in both maps.
BENCHMARK(BM_Encode)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeBare)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Projector)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decoder)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rtf)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) { bench_kit::load_benchmark(state, bench_model()); }
BENCHMARK(BM_Load)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows; anything left over ends the program with status 1
  // before a model is written.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [threads, gf] : g_encoder_gflops) {
    const auto bare = g_encoder_bare.find(threads);
    // A filter on the command line can leave out the bare product, so a missing entry is skipped,
    // and a zero one is kept out of the division.
    if (bare != g_encoder_bare.end() && bare->second > 0)
      std::printf("encoder / bare product at %d threads: %.0f%% (goal: at least 70%%)\n", threads,
                  100.0 * gf / bare->second);
  }
  benchmark::Shutdown();
  return 0;
}
