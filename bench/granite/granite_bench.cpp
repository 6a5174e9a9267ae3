// granite_bench: a random-weight model at the scale of
// "granite-speech-4.1-2b" (encoder 16 layers of width 1024, 8 heads of 128,
// feed-forward x4, kernel 15, expansion 2, context 200, 80 mels; projector
// 2 layers of 1024, 16 heads, intermediate 4096; decoder 24 layers of 2048,
// 32 query and 8 KV heads of 64, ffn 8192, vocabulary 49152, 4096
// positions, tied; F16 encoder and projector, Q8_0 decoder), on the CPU at
// 1, 2 and 4 threads:
//   BM_Encode      the encoder over 30 s (1500 stacked frames): ms and GFLOP/s;
//   BM_EncodeBare  one ggml_mul_mat of the encoder's largest product shape
//                  (feed-forward up, F16 [1024 x 4096] over 1500 frames);
//   BM_Projector   the Q-former over the 30 s encoder output;
//   BM_Prefill     the prefill of the 30 s prompt;
//   BM_Step        one decode step at a cache fill of 512;
//   BM_Rtf         (mel + encoder + projector + prefill + 100 steps) / 30 s;
//   BM_Batch       4 x 10 s: decoded tokens per second of single runs;
//   BM_Load        the model file loaded and freed.
// The encoder's ratio to its bare product is printed at exit (goal: at
// least 70%). The model file is generated beside the executable at start
// (size and time printed) and removed at exit.
#include <benchmark/benchmark.h>

#include "arch/granite/granite.hpp"
#include "bench_kit.hpp"
#include "batch.hpp"
#include "devices.hpp"
#include "graph_helpers.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/granite_gguf.hpp"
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

namespace g = transcribe::granite;
namespace fs = std::filesystem;

// Built once on first use. The file writer, the FLOP count and the input sizes below all take
// their dimensions from it, so they cannot drift apart.
const testkit::GraniteFixture& fixture() {
  static const testkit::GraniteFixture f = testkit::granite_bench_fixture();
  return f;
}

bench_kit::BenchModel& bench_model() {
  // The writer runs with the fixture above and the path it is given. Its time and the file size
  // are printed because producing a file of this scale is a noticeable part of the start-up.
  static bench_kit::BenchModel model("granite_bench", "granite.gguf", [](const fs::path& path) {
    const auto start = std::chrono::steady_clock::now();
    testkit::write_granite_gguf_streamed(fixture(), path);
    std::printf("model file: %.2f GB written in %.1f s\n", static_cast<double>(fs::file_size(path)) / 1e9,
                bench_kit::elapsed(start));
  });
  return model;
}
// May be null; BM_EncodeBare tests it before bare_gflops reads the device from it.
const g::GraniteModel* the_model() { return bench_model().as<const g::GraniteModel>(); }

// The benchmark's first argument becomes the session's thread count. The session member must stay
// declared before granite, whose initialiser reads it.
struct Setup {
  explicit Setup(benchmark::State& state)
      : model(dynamic_cast<const g::GraniteModel*>(bench_model().get())), session(state, bench_model().get(), static_cast<int>(state.range(0))), granite(session.get()) {}
  // Check this first: the helpers below dereference both pointers without a test of their own.
  bool ok() const { return model != nullptr && granite != nullptr; }
  const g::GraniteModel* model = nullptr;
  bench_kit::BenchSession<g::GraniteSession> session;
  g::GraniteSession* granite = nullptr;
};

// Rates by thread count, written by BM_Encode and BM_EncodeBare and read when run_main finishes.
bench_kit::EncoderShare g_encoder;

// Counts 2 * T * a * b for each product of an [a x b] matrix with T frames. Work outside these
// products is timed but not counted, so the rate comes out below that of the products alone.
double encoder_flops(int T) {
  const testkit::GraniteFixture& f = fixture();
  const double D = f.enc_hidden, F = D * f.ff_mult, I = D * f.expansion, c = f.context, hd = f.enc_head_dim;
  // The encoder's input is two mel frames stacked, 2 * 80 = 160 values, which is why 30 s of audio
  // gives 1500 frames here.
  const double H = f.enc_heads, K = f.kernel, m = 2.0 * f.mels;
  // Attention is confined to blocks of c frames, so its cost grows with T * c and not T * T: for T
  // = 1500 and c = 200 that is 300000 pairs instead of 2250000. The position term uses 2c - 1 =
  // 399, the number of distinct offsets within a block. The feed-forward term dominates with 8 *
  // 1500 * 1024 * 4096, about 50 GFLOP per layer.
  const double per_layer = 2 * (2.0 * T * D * F * 2)      // two feed-forward halves, up and down
                           + 2.0 * T * D * 3 * D           // q and the fused kv
                           + 2.0 * T * c * H * hd * 2      // content scores and the weighted sum
                           + 2.0 * T * (2 * c - 1) * H * hd  // position scores
                           + 2.0 * T * D * D               // output
                           + 2.0 * T * D * 2 * I + 2.0 * T * I * K + 2.0 * T * I * D;  // convolution module
  // The first term is the projection of the stacked input to the encoder's width; it occurs once,
  // outside the layers.
  return 2.0 * T * m * D + f.enc_layers * per_layer;
}

// Runs on the model's primary device, like the encoder it is compared with. The model must be
// loaded.
double bare_gflops(ggml_type ta, int64_t k, int64_t m, ggml_type tb, int64_t n, int threads, int repeats) {
  return bench_kit::bare_gflops(the_model()->devices.primary, {ta, k, m, tb, n, ta == GGML_TYPE_F16}, threads, repeats);
}

// The encoder graph of T stacked frames; returns its compute seconds.
double encode_once(Setup& s, int T, std::vector<float>* out) {
  // Builds, allocates, fills and computes the graph anew on each call. A negative result means
  // that a step before the compute failed, which callers must check before using it as a time.
  g::GraniteSession& gs = *s.granite;
  const g::GraniteHparams& hp = s.model->hparams;
  if (transcribe::new_compute_ctx(gs, transcribe::fixed_graph_budget(0, static_cast<size_t>(32) << 20)) != 0 || g::ensure_sched(gs, *s.model) != 0) return -1;
  g::GraniteEncoderGraph eg = g::build_encoder_graph(gs.compute_ctx, s.model->weights.enc, hp, T);
  // Reset comes before allocation, since the scheduler may still hold the placement of an earlier
  // graph; inputs are written after it, when the tensors have memory.
  ggml_backend_sched_reset(gs.sched);
  if (eg.graph == nullptr || !ggml_backend_sched_alloc_graph(gs.sched, eg.graph)) return -1;
  // Constant features suffice, because the shapes alone set the amount of work.
  const std::vector<float> feats(static_cast<size_t>(T) * hp.enc_input_dim, 0.1f);
  ggml_backend_tensor_set(eg.mel_in, feats.data(), 0, ggml_nbytes(eg.mel_in));
  const std::vector<int32_t> rows = g::position_rows(hp.enc_context_size, hp.enc_max_pos_emb);
  ggml_backend_tensor_set(eg.pos_rows, rows.data(), 0, ggml_nbytes(eg.pos_rows));
  // The last block may be only partly filled: 1500 frames in blocks of 200 make seven full blocks
  // and leave 100 frames for the eighth. The mask keeps attention off the padding there.
  const std::vector<float> mask = g::block_mask(hp.enc_context_size, eg.n_blocks, T, 1);
  ggml_backend_tensor_set(eg.last_block_mask, mask.data(), 0, ggml_nbytes(eg.last_block_mask));
  // The tensor exists only when the graph needs padding. Its freshly allocated memory holds
  // arbitrary values, so the zeros have to be written explicitly.
  if (eg.zero_pad != nullptr) {
    const std::vector<float> z(static_cast<size_t>(ggml_nelements(eg.zero_pad)), 0.0f);
    ggml_backend_tensor_set(eg.zero_pad, z.data(), 0, ggml_nbytes(eg.zero_pad));
  }
  transcribe::sched_set_n_threads(gs.sched, gs.n_threads);
  // The clock covers the compute alone, not the graph building or uploads.
  const auto start = std::chrono::steady_clock::now();
  ggml_backend_sched_graph_compute(gs.sched, eg.graph);
  const double seconds = bench_kit::elapsed(start);
  // The output is copied out before returning, because the next reset and allocation on this
  // scheduler may reuse its memory.
  if (out != nullptr) {
    out->resize(static_cast<size_t>(ggml_nelements(eg.out)));
    ggml_backend_tensor_get(eg.out, out->data(), 0, ggml_nbytes(eg.out));
  }
  return seconds;
}

void BM_Encode(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  double seconds = 0;
  for (auto _ : state) {
    const double one = encode_once(setup, 1500, nullptr);
    // The -1 of a failed pass must not reach the sum or the reported time.
    if (one < 0) {
      state.SkipWithError("encoder failed");
      break;
    }
    seconds += one;
    state.SetIterationTime(one);
  }
  // FLOPs of one pass times the passes, over the summed compute seconds, in units of 1e9.
  const double gflops = encoder_flops(1500) * static_cast<double>(state.iterations()) / seconds / 1e9;
  state.counters["GFLOP/s"] = gflops;
  // Keyed by thread count to meet the entry of BM_EncodeBare under the same key; both use 1500
  // frames.
  g_encoder.measured[static_cast<int>(state.range(0))] = gflops;
  setup.granite->release_compute();
}

// Has no session, so it tests the model directly. Its rate is measured inside bare_gflops over two
// repeats.
void BM_EncodeBare(benchmark::State& state) {
  if (the_model() == nullptr) {
    state.SkipWithError("model failed");
    return;
  }
  const testkit::GraniteFixture& f = fixture();
  double gf = 0;
  for (auto _ : state)
    gf = bare_gflops(GGML_TYPE_F16, f.enc_hidden, int64_t{f.enc_hidden} * f.ff_mult, GGML_TYPE_F32, 1500,
                     static_cast<int>(state.range(0)), 2);
  state.counters["GFLOP/s"] = gf;
  g_encoder.bare[static_cast<int>(state.range(0))] = gf;
}

// The projector over T_enc frames; its compute seconds.
double project_once(Setup& s, const std::vector<float>& enc, int T_enc, std::vector<float>* audio) {
  g::GraniteSession& gs = *s.granite;
  // The last field turns off data allocation: the 16 MiB hold only tensor and graph descriptions,
  // while the scheduler provides the memory for the data.
  ggml_init_params gp{size_t{16} << 20, nullptr, true};
  // Owning the context here frees it on each return path. The graph lives in it, so nothing of pg
  // may be used after the function returns.
  std::unique_ptr<ggml_context, void (*)(ggml_context*)> ctx(ggml_init(gp), ggml_free);
  if (g::ensure_sched(gs, *s.model) != 0) return -1;
  g::GraniteProjectorGraph pg = g::build_projector_graph(ctx.get(), s.model->weights.proj, s.model->hparams, T_enc);
  ggml_backend_sched_reset(gs.sched);
  if (pg.graph == nullptr || !ggml_backend_sched_alloc_graph(gs.sched, pg.graph)) return -1;
  // The byte count comes from the tensor, so enc must hold at least T_enc rows of the encoder's
  // width; a shorter vector would be read past its end.
  ggml_backend_tensor_set(pg.enc_in, enc.data(), 0, ggml_nbytes(pg.enc_in));
  // Like the encoder's padding, this input is present only when needed and must be zeroed by hand.
  if (pg.enc_pad != nullptr) {
    const std::vector<float> z(static_cast<size_t>(ggml_nelements(pg.enc_pad)), 0.0f);
    ggml_backend_tensor_set(pg.enc_pad, z.data(), 0, ggml_nbytes(pg.enc_pad));
  }
  transcribe::sched_set_n_threads(gs.sched, gs.n_threads);
  const auto start = std::chrono::steady_clock::now();
  ggml_backend_sched_graph_compute(gs.sched, pg.graph);
  const double seconds = bench_kit::elapsed(start);
  if (audio != nullptr) {
    audio->resize(static_cast<size_t>(ggml_nelements(pg.out)));
    ggml_backend_tensor_get(pg.out, audio->data(), 0, ggml_nbytes(pg.out));
  }
  return seconds;
}

// Feeds a constant encoder output of 1500 x 1024 values, so the projector is timed without running
// the encoder first.
void BM_Projector(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  const std::vector<float> enc(static_cast<size_t>(1500) * fixture().enc_hidden, 0.05f);
  for (auto _ : state) {
    const double one = project_once(setup, enc, 1500, nullptr);
    if (one < 0) {
      state.SkipWithError("projector failed");
      break;
    }
    state.SetIterationTime(one);
  }
  setup.granite->release_compute();
}

// The prefill of the 30 s prompt (300 audio embeddings) into the session's
// cache; its compute seconds and T_prompt.
double prefill_once(Setup& s, const std::vector<float>& audio, int n_audio, int* T_out) {
  g::GraniteSession& gs = *s.granite;
  const g::GraniteHparams& hp = s.model->hparams;
  std::vector<int32_t> prefix, suffix;
  // The prompt comes in two parts, the tokens before and after the audio; the audio positions go
  // between them.
  if (g::build_prompt(*s.model, nullptr, 0, prefix, suffix) != 0) return -1;
  const int T = static_cast<int>(prefix.size() + suffix.size()) + n_audio;
  // The cache is created on the first call for a session and reused afterwards. It is sized for
  // the decoder's full position range, so one allocation serves both the prefill and the steps
  // that follow.
  if (gs.kv.k == nullptr &&
      !transcribe::kv_cache_init(gs.kv, s.model->devices.primary, hp.dec_max_position_embeddings, hp.dec_head_dim,
                                 hp.dec_n_kv_heads, hp.dec_n_layers, GGML_TYPE_F16))
    return -1;
  ggml_init_params gp{size_t{64} << 20, nullptr, true};
  std::unique_ptr<ggml_context, void (*)(ggml_context*)> ctx(ggml_init(gp), ggml_free);
  if (g::ensure_sched(gs, *s.model) != 0) return -1;
  g::GranitePrefillGraph pg =
      g::build_decoder_graph(ctx.get(), s.model->weights.dec, hp, gs.kv, T, n_audio, static_cast<int>(prefix.size()),
                             static_cast<int>(suffix.size()), gs.decoder_flash);
  ggml_backend_sched_reset(gs.sched);
  if (pg.graph == nullptr || !ggml_backend_sched_alloc_graph(gs.sched, pg.graph)) return -1;
  std::vector<int32_t> ids(prefix);
  // Zeros reserve the audio positions, so ids ends up with length T: 10 prefix tokens, 300 audio
  // embeddings and 5 suffix tokens would give 315 entries, with the suffix starting at index 310.
  ids.resize(ids.size() + static_cast<size_t>(n_audio), 0);
  ids.insert(ids.end(), suffix.begin(), suffix.end());
  ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * 4);
  ggml_backend_tensor_set(pg.audio_features, audio.data(), 0, ggml_nbytes(pg.audio_features));
  std::vector<int32_t> pos(static_cast<size_t>(T));
  for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * 4);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
  // Causal mask, one row per query position: row i is open in columns 0 to i and minus infinity
  // after that, so no position sees a later one.
  for (int i = 0; i < T; ++i)
    for (int j = 0; j < T; ++j) mask[static_cast<size_t>(i) * T + j] = ggml_fp32_to_fp16(j <= i ? 0.0f : -INFINITY);
  // Half-precision entries take 2 bytes each; the ids and positions above take 4.
  ggml_backend_tensor_set(pg.attn_mask, mask.data(), 0, mask.size() * 2);
  transcribe::sched_set_n_threads(gs.sched, gs.n_threads);
  const auto start = std::chrono::steady_clock::now();
  ggml_backend_sched_graph_compute(gs.sched, pg.graph);
  *T_out = T;
  return bench_kit::elapsed(start);
}

void BM_Prefill(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  // 300 embeddings are what the projector makes of the 1500 encoder frames of 30 s, one for every
  // five frames.
  const std::vector<float> audio(static_cast<size_t>(300) * fixture().dec_hidden, 0.01f);
  int T = 0;
  for (auto _ : state) {
    const double one = prefill_once(setup, audio, 300, &T);
    if (one < 0) {
      state.SkipWithError("prefill failed");
      break;
    }
    state.SetIterationTime(one);
  }
  state.counters["T_prompt"] = T;
  setup.granite->release_compute();
}

// `n` steps from cache fill `fill`; seconds per step.
double steps(Setup& s, int fill, int n) {
  // Decodes greedily on one graph built for a fixed cache window. The time per step includes input
  // uploads and the token read, but not graph building. n must be positive, as it is the divisor
  // at the end.
  g::GraniteSession& gs = *s.granite;
  const g::GraniteHparams& hp = s.model->hparams;
  // BM_Step calls this without a prefill, so the cache may not exist yet. Its contents then carry
  // no meaning, which does not matter for timing.
  if (gs.kv.k == nullptr &&
      !transcribe::kv_cache_init(gs.kv, s.model->devices.primary, hp.dec_max_position_embeddings, hp.dec_head_dim,
                                 hp.dec_n_kv_heads, hp.dec_n_layers, GGML_TYPE_F16))
    return -1;
  // Rounds the rows needed up to a multiple of 256, capped at the cache size: a fill of 512 plus
  // one step needs 513 rows and gets 768. The sum fill + n must not exceed the cache size, or the
  // mask write in the loop would run past the end.
  const int n_kv = std::min(gs.kv.n_ctx, (fill + n + 255) / 256 * 256);
  if (transcribe::new_compute_ctx(gs, transcribe::fixed_graph_budget(0, static_cast<size_t>(32) << 20)) != 0 || g::ensure_sched(gs, *s.model) != 0) return -1;
  g::GraniteStepGraph sg = g::build_step_graph(gs.compute_ctx, s.model->weights.dec, hp, gs.kv, n_kv, gs.decoder_flash);
  ggml_backend_sched_reset(gs.sched);
  if (sg.graph == nullptr || !ggml_backend_sched_alloc_graph(gs.sched, sg.graph)) return -1;
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
  // Opens only the rows already filled, 0 to fill - 1; the loop opens one more for each step.
  for (int i = 0; i < fill; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  transcribe::sched_set_n_threads(gs.sched, gs.n_threads);
  int32_t token = 300;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    const int32_t pos = fill + i;
    const int64_t row = pos;
    // A step attends to the row it is about to write, so that row is opened before the mask is
    // uploaded.
    mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(sg.input_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(sg.position, &pos, 0, sizeof pos);
    ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_sched_graph_compute(gs.sched, sg.graph);
    // The chosen token becomes the next step's input, so the steps form a real chain and each has
    // to finish before the next begins.
    ggml_backend_tensor_get(sg.argmax, &token, 0, sizeof token);
  }
  return bench_kit::elapsed(start) / n;
}

void BM_Step(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  for (auto _ : state) {
    // A single step per iteration keeps the fill at exactly 512; each iteration writes the same
    // row again.
    const double one = steps(setup, 512, 1);
    if (one < 0) {
      state.SkipWithError("step failed");
      break;
    }
    state.SetIterationTime(one);
  }
  setup.granite->release_compute();
}

// Adds up separately timed parts of one transcription in the order the data flows: audio to
// embeddings, embeddings into the cache, then steps on that cache.
void BM_Rtf(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  const std::vector<float> pcm = bench_kit::speech_like(30);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::vector<float> features, audio;
    int32_t n_audio = 0;
    // Covers the mel features, the encoder and the projector in one call. Timed from outside, it
    // also includes their graph building, unlike the prefill and step figures.
    if (g::encode_audio(*setup.granite, *setup.model, pcm.data(), static_cast<int32_t>(pcm.size()), features, audio,
                        n_audio) != 0) {
      state.SkipWithError("encode failed");
      break;
    }
    const double front = bench_kit::elapsed(start);
    int T = 0;
    const double prefill = prefill_once(setup, audio, n_audio, &T);
    // Continues at the fill the prefill reported, so prefill_once must run first: it sets T and
    // fills the cache rows these steps attend to.
    const double step = steps(setup, T, 100);
    // The step time is an average and is scaled back up by the same 100. For example, 4 s of front
    // end, 1 s of prefill and 0.05 s per step total 10 s, a real-time factor of 0.33.
    const double total = front + prefill + 100 * step;
    state.SetIterationTime(total);
    // The session keeps these times in microseconds; dividing by 1000 gives milliseconds.
    state.counters["mel_ms"] = setup.granite->mel_us / 1000.0;
    state.counters["encoder_ms"] = setup.granite->encode_us / 1000.0;
    state.counters["prefill_ms"] = prefill * 1000.0;
    state.counters["step_ms"] = step * 1000.0;
    state.counters["RTF"] = total / 30.0;
  }
  setup.granite->release_compute();
}

// Single runs of 4 x 10 s in decoded tokens per second (random weights
// rarely end a text, so each run decodes to its budget).
void BM_Batch(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  std::vector<std::vector<float>> audio;
  // The second argument runs from 11 to 14, one value per clip, which keeps the input the same
  // from run to run.
  for (uint32_t i = 0; i < 4; ++i) audio.push_back(bench_kit::speech_like(10, 11 + i));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    int64_t tokens = 0;
    for (const auto& a : audio) {
      transcribe_run(setup.session.raw(), a.data(), static_cast<int32_t>(a.size()), nullptr);
      // Read straight after each run, since all four clips share one session and its cache.
      tokens += setup.granite->kv.n_past;
    }
    const double seconds = bench_kit::elapsed(start);
    state.SetIterationTime(seconds);
    state.counters["singles_tokens_per_s"] = static_cast<double>(tokens) / seconds;
  }
}

// UseManualTime is required wherever the function reports its own seconds through
// SetIterationTime. One iteration is enough for passes this long.
BENCHMARK(BM_Encode)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeBare)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Projector)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Prefill)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// A single step is short, so three iterations are averaged.
BENCHMARK(BM_Step)->Arg(1)->Arg(2)->Arg(4)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rtf)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) { bench_kit::load_benchmark(state, bench_model()); }
// Real time is used so that waiting for the file counts, which processor time would miss.
BENCHMARK(BM_Load)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Passing g_encoder makes its ratios available to run_main once the benchmarks are done.
int main(int argc, char** argv) { return bench_kit::run_main(argc, argv, {&g_encoder}); }
