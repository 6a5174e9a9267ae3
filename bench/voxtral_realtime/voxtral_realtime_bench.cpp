// voxtral_realtime_bench: a random-weight realtime Voxtral model at the
// default variant's scale (encoder 32 layers of width 1280, 20 heads of 64,
// ffn 5120, 128 mels, sliding window 750, downsample 4, 8 hops per audio
// token; decoder 26 layers, hidden 3072, 32 query and 8 KV heads of 128,
// ffn 9216, vocabulary 131072, ada_hidden 32; F16 encoder and projector,
// Q8_0 decoder), on the CPU at 1, 2 and 4 threads:
//   BM_Mel         the log-mel features of a 30 s clip, padded as the
//                  offline run pads it;
//   BM_Encode      the whole-clip encoder and projector over those
//                  features, in ms and GFLOP/s;
//   BM_EncodeBare  one ggml_mul_mat of the encoder's largest product (the
//                  feed-forward's 1280 x 5120 over the clip's frames, F16);
//   BM_Ada         the delay conditioning of every decoder layer;
//   BM_Prefill     the offline prompt (bos, 32 left pads, delay 30);
//   BM_Step        one decoder step halfway through the clip's cache;
//   BM_Verify      a verify pass of k = 1, 4 and 8 drafts at the same fill:
//                  ms per pass, and tokens per second when every draft is
//                  accepted (k + 1 per pass) and when none is (1 per pass);
//   BM_Stream      a 20 s stream fed in 100 ms pieces with 1000 ms steps
//                  (4 threads) through the C stream entries: ms per step
//                  split by the stream's five timers, and its real-time
//                  factor;
//   BM_Load        the model file loaded and freed.
// At exit it prints the encoder's ratio to its bare product (goal: at
// least 70%) and the estimated offline real-time factor: (mel + encoder +
// ada + prefill + one step per decoded audio position) / clip length.
//
// The model file (several GB) is streamed into a folder beside the
// executable (the build root's temporary folder is memory) and removed at
// exit. For a quick check the shape shrinks through the environment:
// VOXTRAL_REALTIME_BENCH_ENC_LAYERS, _DEC_LAYERS, _VOCAB, _SECONDS (offline
// clip) and _STREAM_SECONDS.
//
// The graph allocator hands an input's memory to later nodes once its last
// reader has run, so every compute gets all of its inputs uploaded again
// (outside the timed part), as the engine's own loops do.
#include <benchmark/benchmark.h>

#include "arch/voxtral_realtime/voxtral_realtime.hpp"
#include "bench_kit.hpp"
#include "devices.hpp"
#include "graph_helpers.hpp"
#include "kit/engine/voxtral_realtime_gguf.hpp"
#include "threads.hpp"
#include "transcribe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

namespace vr = transcribe::voxtral_realtime;
namespace fs = std::filesystem;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

const testkit::VoxtralRealtimeFixture& fixture() {
  static const testkit::VoxtralRealtimeFixture f = [] {
    testkit::VoxtralRealtimeFixture x = testkit::voxtral_realtime_bench_fixture();
    x.enc_layers = env_int("VOXTRAL_REALTIME_BENCH_ENC_LAYERS", x.enc_layers);
    x.dec_layers = env_int("VOXTRAL_REALTIME_BENCH_DEC_LAYERS", x.dec_layers);
    return x;
  }();
  return f;
}

int vocab() { return env_int("VOXTRAL_REALTIME_BENCH_VOCAB", 131072); }
int clip_seconds() { return env_int("VOXTRAL_REALTIME_BENCH_SECONDS", 30); }
int stream_seconds() { return env_int("VOXTRAL_REALTIME_BENCH_STREAM_SECONDS", 20); }

std::vector<float> speechless_clip(int seconds, int rate) {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> pcm(static_cast<size_t>(seconds) * static_cast<size_t>(rate));
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / static_cast<float>(rate)) +
             noise(rng);
  return pcm;
}

bench_kit::BenchModel& bench_model() {
  static bench_kit::BenchModel model("voxtral_realtime_bench", "voxtral_realtime.gguf", [](const fs::path& path) {
    const auto start = std::chrono::steady_clock::now();
    try {
      testkit::write_voxtral_realtime_gguf_streamed(fixture(), vocab(), path);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "voxtral_realtime_bench: %s\n", e.what());
      std::error_code ec;
      fs::remove(path, ec);
      return;
    }
    std::printf("model file: %.2f GB written in %.1f s\n", static_cast<double>(fs::file_size(path)) / 1e9,
                bench_kit::elapsed(start));
  });
  return model;
}

// The weights are mapped from the file: reading a byte of every page
// once keeps the first measurement of each graph free of page faults.
void touch_weights(const vr::Model* m) {
  if (m == nullptr || m->weights_ctx == nullptr) return;
  volatile uint8_t sink = 0;
  for (ggml_tensor* t = ggml_get_first_tensor(m->weights_ctx); t != nullptr; t = ggml_get_next_tensor(m->weights_ctx, t)) {
    if (t->data == nullptr || t->buffer == nullptr || !ggml_backend_buffer_is_host(t->buffer)) continue;
    const auto* bytes = static_cast<const uint8_t*>(t->data);
    for (size_t at = 0; at < ggml_nbytes(t); at += 4096) sink = sink + bytes[at];
  }
}

// The model, loaded (and its pages touched) on first use.
const vr::Model* the_model() {
  static const vr::Model* model = [] {
    if (bench_model().path().empty()) return static_cast<const vr::Model*>(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const vr::Model* m = bench_model().as<const vr::Model>();
    std::printf("model loaded in %.1f s\n", bench_kit::elapsed(start));
    touch_weights(m);
    return m;
  }();
  return model;
}

struct Setup {
  explicit Setup(benchmark::State& state)
      : model(the_model()), session(state, bench_model().get(), static_cast<int>(state.range(0))), vs(session.get()) {
    if (model != nullptr && vs != nullptr && vr::ensure_sched(*vs, *model) != 0)
      state.SkipWithError("model or session failed");
  }
  bool ok() const { return model != nullptr && vs != nullptr && vs->sched != nullptr; }
  // A fresh graph context, before building a graph.
  // A graph context for the encoder's graphs, or for the decoder's.
  bool fresh_encoder() {
    return vr::fresh_compute_ctx(*vs, vr::encoder_budget(static_cast<int64_t>(model->weights.enc_layers.size()))) == 0;
  }
  bool fresh_decoder() {
    return vr::fresh_compute_ctx(*vs, vr::prefill_budget(static_cast<int64_t>(model->weights.dec_layers.size()))) == 0;
  }
  bool alloc(ggml_cgraph* graph) {
    ggml_backend_sched_reset(vs->sched);
    if (graph == nullptr || !ggml_backend_sched_alloc_graph(vs->sched, graph)) return false;
    transcribe::sched_set_n_threads(vs->sched, vs->n_threads);
    return true;
  }
  double compute(ggml_cgraph* graph) {
    const auto start = std::chrono::steady_clock::now();
    const bool done = ggml_backend_sched_graph_compute(vs->sched, graph) == GGML_STATUS_SUCCESS;
    return done ? bench_kit::elapsed(start) : -1.0;
  }
  const vr::Model* model = nullptr;
  bench_kit::BenchSession<vr::Session> session;
  vr::Session* vs = nullptr;
};

// The offline run's input: the clip between 32 left pad tokens and the
// delay's and the tail's silence.
struct Clip {
  std::vector<float> padded;
  std::vector<float> frames;  // (M, T_mel), frame-major, as the encoder reads it
  int T_mel = 0;
};

const Clip& clip() {
  static const Clip c = [] {
    Clip x;
    const vr::Model* m = the_model();
    if (m == nullptr) return x;
    const vr::HParams& hp = m->hparams;
    const std::vector<float> pcm = speechless_clip(clip_seconds(), hp.sample_rate);
    const int64_t S = int64_t{hp.hop_length} * hp.audio_length_per_tok;
    const int64_t tokens = (static_cast<int64_t>(pcm.size()) + S - 1) / S;
    x.padded.assign(static_cast<size_t>(S * (m->n_left_pad_tokens + tokens + vr::kOfflineDelay + vr::kRightPadExtra)),
                    0.0f);
    std::copy(pcm.begin(), pcm.end(), x.padded.begin() + S * m->n_left_pad_tokens);
    std::vector<float> mel;
    int mels = 0;
    if (m->mel_frontend->compute(x.padded.data(), x.padded.size(), mel, &mels, &x.T_mel, 4, 0) != 0) {
      x.T_mel = 0;
      return x;
    }
    x.frames.resize(mel.size());
    for (int t = 0; t < x.T_mel; ++t)
      for (int b = 0; b < mels; ++b)
        x.frames[static_cast<size_t>(t) * mels + b] = mel[static_cast<size_t>(b) * x.T_mel + t];
    return x;
  }();
  return c;
}

int n_audio() { return vr::encoder_frames(clip().T_mel) / fixture().downsample; }
int prompt_len() { return 1 + vr::kLeftPadTokens + vr::kOfflineDelay; }

// Useful work of the encoder: each frame attends to at most `window` keys.
double encoder_flops(int T_mel) {
  const testkit::VoxtralRealtimeFixture& f = fixture();
  const double M = f.mel_bins, D = f.enc_d_model, A = double(f.enc_heads) * f.enc_head_dim, F = f.enc_ffn;
  const int T_enc = vr::encoder_frames(T_mel);
  const double T = T_enc;
  double keys = 0;
  for (int i = 0; i < T_enc; ++i) keys += std::min(i + 1, f.enc_window);
  double flops = 2.0 * T_mel * 3 * M * D + 2.0 * T * 3 * D * D;
  flops += f.enc_layers * (2.0 * T * D * A * 3 + 2.0 * T * A * D + 2 * 2.0 * keys * A + 3 * 2.0 * T * D * F);
  const double n = T_enc / f.downsample;
  return flops + 2.0 * n * (D * f.downsample) * f.hidden + 2.0 * n * f.hidden * f.hidden;
}

// Runs the iterations of `state`, each timing one call of `once` (which
// uploads its inputs before it starts its clock and returns the seconds
// measured, negative on failure); returns the mean seconds, or -1.
template <class F>
double timed(benchmark::State& state, F&& once) {
  double total = 0.0;
  for (auto _ : state) {
    const double one = once();
    if (one < 0) {
      state.SkipWithError("compute failed");
      return -1.0;
    }
    total += one;
    state.SetIterationTime(one);
  }
  return total / static_cast<double>(state.iterations());
}

std::map<int, double> g_mel_ms, g_encode_ms, g_encode_gflops, g_bare_gflops, g_ada_ms, g_prefill_ms, g_step_ms;

void BM_Mel(benchmark::State& state) {
  Setup s(state);
  if (!s.ok() || clip().T_mel == 0) return state.SkipWithError("clip");
  int mels = 0, frames = 0;
  const double per = timed(state, [&] {
    const auto start = std::chrono::steady_clock::now();
    const transcribe_status st = s.model->mel_frontend->compute(clip().padded.data(), clip().padded.size(),
                                                                s.vs->mel, &mels, &frames, s.vs->n_threads, 0);
    return st == TRANSCRIBE_OK ? bench_kit::elapsed(start) : -1.0;
  });
  if (per < 0) return;
  g_mel_ms[static_cast<int>(state.range(0))] = per * 1e3;
  state.counters["mel_frames"] = frames;
}

void BM_Encode(benchmark::State& state) {
  Setup s(state);
  if (!s.ok() || clip().T_mel == 0) return state.SkipWithError("clip");
  const vr::HParams& hp = s.model->hparams;
  if (!s.fresh_encoder()) return state.SkipWithError("context");
  const int T_mel = clip().T_mel;
  vr::EncoderGraph g = vr::build_encoder_graph(s.vs->compute_ctx, s.model->weights, hp, T_mel, s.vs->flash_encoder);
  if (!s.alloc(g.graph)) return state.SkipWithError("graph");
  std::vector<int32_t> pos(static_cast<size_t>(g.T_enc));
  for (int i = 0; i < g.T_enc; ++i) pos[static_cast<size_t>(i)] = i;
  const std::vector<ggml_fp16_t> mask = vr::sliding_mask(g.T_enc, hp.enc_sliding_window);
  const double per = timed(state, [&] {
    ggml_backend_tensor_set(g.mel_in, clip().frames.data(), 0, ggml_nbytes(g.mel_in));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    return s.compute(g.graph);
  });
  if (per < 0) return;
  const int threads = static_cast<int>(state.range(0));
  g_encode_ms[threads] = per * 1e3;
  g_encode_gflops[threads] = encoder_flops(T_mel) / per / 1e9;
  state.counters["GFLOP/s"] = g_encode_gflops[threads];
  state.counters["frames"] = g.T_enc;
  state.counters["audio_tokens"] = g.n_audio;
  s.vs->release_compute();
}

void BM_EncodeBare(benchmark::State& state) {
  Setup s(state);
  if (!s.ok() || clip().T_mel == 0) return state.SkipWithError("clip");
  const testkit::VoxtralRealtimeFixture& f = fixture();
  const int64_t k = f.enc_d_model, m = f.enc_ffn, n = vr::encoder_frames(clip().T_mel);
  ggml_init_params p{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, k, m);
  ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, n);
  ggml_tensor* y = transcribe::accumulate_f32(ggml_mul_mat(ctx, a, b));
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, y);
  ggml_backend_t cpu = s.model->devices.primary;
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  ggml_backend_buffer_clear(buffer, 0);
  const transcribe::BackendProcs procs = transcribe::backend_procs(cpu);
  if (procs.set_n_threads != nullptr) procs.set_n_threads(cpu, static_cast<int>(state.range(0)));
  ggml_backend_graph_compute(cpu, graph);  // warm
  const double per = timed(state, [&] {
    const auto start = std::chrono::steady_clock::now();
    return ggml_backend_graph_compute(cpu, graph) == GGML_STATUS_SUCCESS ? bench_kit::elapsed(start) : -1.0;
  });
  if (per > 0) {
    const int threads = static_cast<int>(state.range(0));
    g_bare_gflops[threads] = 2.0 * static_cast<double>(k * m * n) / per / 1e9;
    state.counters["GFLOP/s"] = g_bare_gflops[threads];
  }
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
}

void BM_Ada(benchmark::State& state) {
  Setup s(state);
  if (!s.ok()) return;
  const double per = timed(state, [&] {
    s.vs->ada_delay = -1;  // the same delay again would be reused, not computed
    const auto start = std::chrono::steady_clock::now();
    return vr::ada_scale(*s.vs, *s.model, vr::kOfflineDelay) == TRANSCRIBE_OK ? bench_kit::elapsed(start) : -1.0;
  });
  if (per >= 0) g_ada_ms[static_cast<int>(state.range(0))] = per * 1e3;
}

// The decoder cache as the offline run sizes it, the delay's scales and a
// set of audio rows.
bool decoder_ready(Setup& s) {
  const vr::HParams& hp = s.model->hparams;
  const int kv_size = vr::offline_kv_size(n_audio(), vr::kMaxDrafts);
  if (s.vs->kv.k == nullptr || s.vs->kv.n_ctx < kv_size) {
    transcribe::kv_cache_free(s.vs->kv);
    if (!transcribe::kv_cache_init(s.vs->kv, s.model->devices.primary, kv_size, hp.dec_head_dim, hp.dec_n_kv_heads,
                                   hp.dec_n_layers, vr::kv_element_type(*s.vs)))
      return false;
  }
  ggml_backend_buffer_clear(s.vs->kv.buffer, 0);
  if (vr::ada_scale(*s.vs, *s.model, vr::kOfflineDelay) != 0) return false;
  std::mt19937 rng(11);
  std::normal_distribution<float> v(0.0f, 0.02f);
  s.vs->audio_embeds.resize(static_cast<size_t>(n_audio() + vr::kMaxDrafts) * hp.hidden_size);
  for (float& x : s.vs->audio_embeds) x = v(rng);
  return true;
}

const float* audio_row(const Setup& s, int p) {
  return s.vs->audio_embeds.data() + static_cast<size_t>(p) * static_cast<size_t>(s.model->hparams.hidden_size);
}

void BM_Prefill(benchmark::State& state) {
  Setup s(state);
  if (!s.ok() || n_audio() <= prompt_len()) return state.SkipWithError("clip");
  if (!decoder_ready(s) || !s.fresh_decoder()) return state.SkipWithError("decoder");
  const int P = prompt_len();
  vr::PrefillGraph g = vr::build_prefill_graph(s.vs->compute_ctx, s.model->weights, s.model->hparams, s.vs->kv,
                                               s.vs->ada_scales, P, s.vs->flash_decoder, false);
  if (!s.alloc(g.graph)) return state.SkipWithError("graph");
  std::vector<int32_t> ids(static_cast<size_t>(P), s.model->streaming_pad_id);
  ids[0] = s.model->bos_id;
  std::vector<int32_t> pos(static_cast<size_t>(P));
  for (int i = 0; i < P; ++i) pos[static_cast<size_t>(i)] = i;
  const std::vector<ggml_fp16_t> mask = vr::sliding_mask(P, P);
  const double per = timed(state, [&] {
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_in, audio_row(s, 0), 0, ggml_nbytes(g.audio_in));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    return s.compute(g.graph);
  });
  if (per < 0) return;
  g_prefill_ms[static_cast<int>(state.range(0))] = per * 1e3;
  state.counters["rows"] = P;
  s.vs->release_compute();
}

// Steps and verify passes write rows from the middle of the clip on.
int decode_fill() { return std::max(prompt_len(), n_audio() / 2); }

void BM_Step(benchmark::State& state) {
  Setup s(state);
  if (!s.ok() || n_audio() <= prompt_len()) return state.SkipWithError("clip");
  if (!decoder_ready(s) || !s.fresh_decoder()) return state.SkipWithError("decoder");
  const int max_n_kv = n_audio();
  vr::StepGraph g = vr::build_step_graph(s.vs->compute_ctx, s.model->weights, s.model->hparams, s.vs->kv,
                                         s.vs->ada_scales, max_n_kv, s.vs->flash_decoder);
  if (!s.alloc(g.graph)) return state.SkipWithError("graph");
  const int32_t position = decode_fill();
  const int64_t row = position;
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
  std::fill_n(mask.begin(), position + 1, ggml_fp32_to_fp16(0.0f));
  const int32_t token = s.model->streaming_pad_id;
  // Every step rewrites the same cache row, so each iteration does the same work.
  const double per = timed(state, [&] {
    ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.audio_in, audio_row(s, position), 0, ggml_nbytes(g.audio_in));
    ggml_backend_tensor_set(g.position, &position, 0, sizeof position);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    return s.compute(g.graph);
  });
  if (per < 0) return;
  g_step_ms[static_cast<int>(state.range(0))] = per * 1e3;
  state.counters["tok/s"] = 1.0 / per;
  state.counters["cache_fill"] = position;
  s.vs->release_compute();
}

void BM_Verify(benchmark::State& state) {
  Setup s(state);
  const int k = static_cast<int>(state.range(1));
  if (!s.ok() || n_audio() <= prompt_len() + k) return state.SkipWithError("clip");
  if (!decoder_ready(s) || !s.fresh_decoder()) return state.SkipWithError("decoder");
  const int T = k + 1;
  const int max_n_kv = n_audio();
  vr::VerifyGraph g = vr::build_verify_graph(s.vs->compute_ctx, s.model->weights, s.model->hparams, s.vs->kv,
                                             s.vs->ada_scales, T, max_n_kv, s.vs->flash_decoder);
  if (!s.alloc(g.graph)) return state.SkipWithError("graph");
  const int pos = std::min(decode_fill(), max_n_kv - T);
  std::vector<int32_t> ids(static_cast<size_t>(T), s.model->streaming_pad_id);
  std::vector<int32_t> positions(static_cast<size_t>(T));
  std::vector<int64_t> rows(static_cast<size_t>(T));
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv) * T, ggml_fp32_to_fp16(-INFINITY));
  for (int r = 0; r < T; ++r) {
    positions[static_cast<size_t>(r)] = pos + r;
    rows[static_cast<size_t>(r)] = pos + r;
    std::fill_n(mask.begin() + static_cast<ptrdiff_t>(r) * max_n_kv, pos + r + 1, ggml_fp32_to_fp16(0.0f));
  }
  const double per = timed(state, [&] {
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, audio_row(s, pos), 0, ggml_nbytes(g.audio));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    return s.compute(g.graph);
  });
  if (per < 0) return;
  // The pass's cost does not depend on what it predicts: a pass whose k
  // drafts all hold commits k + 1 tokens, one whose first draft fails
  // commits one.
  state.counters["tok/s_all_accepted"] = T / per;
  state.counters["tok/s_none_accepted"] = 1.0 / per;
  s.vs->release_compute();
}

void BM_Stream(benchmark::State& state) {
  Setup s(state);
  if (!s.ok()) return;
  const vr::HParams& hp = s.model->hparams;
  const std::vector<float> pcm = speechless_clip(stream_seconds(), hp.sample_rate);
  const size_t feed = static_cast<size_t>(hp.sample_rate / 10);
  vr::Trace trace;
  s.vs->trace = &trace;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  for (auto _ : state) {
    trace = vr::Trace{};
    if (transcribe_stream_begin(s.session.raw(), &rp, &sp) != 0) return state.SkipWithError("stream begin");
    double total = 0.0, longest = 0.0;
    transcribe_stream_update u{};
    u.struct_size = sizeof u;
    for (size_t at = 0; at < pcm.size(); at += feed) {
      const int32_t steps = trace.stream_steps;
      const auto start = std::chrono::steady_clock::now();
      const int32_t n = static_cast<int32_t>(std::min(feed, pcm.size() - at));
      if (transcribe_stream_feed(s.session.raw(), pcm.data() + at, n, &u) != 0)
        return state.SkipWithError("stream feed");
      const double one = bench_kit::elapsed(start);
      total += one;
      if (trace.stream_steps != steps) longest = std::max(longest, one);
    }
    const auto start = std::chrono::steady_clock::now();
    if (transcribe_stream_finalize(s.session.raw(), &u) != 0) return state.SkipWithError("stream finalize");
    const double fin = bench_kit::elapsed(start);
    total += fin;
    state.SetIterationTime(total);
    const double steps = std::max(1, trace.stream_steps);
    auto per_step = [&](int64_t us) { return static_cast<double>(us) / 1e3 / steps; };
    state.counters["steps"] = trace.stream_steps;
    state.counters["mel_ms/step"] = per_step(s.vs->t_mel_us);
    state.counters["conv_ms/step"] = per_step(s.vs->t_conv_us);
    state.counters["enc_ms/step"] = per_step(s.vs->t_enc_us);
    state.counters["enc_compute_ms/step"] = per_step(s.vs->t_enc_compute_us);
    state.counters["dec_ms/step"] = per_step(s.vs->t_dec_us);
    state.counters["wall_ms/step"] = total * 1e3 / steps;
    state.counters["longest_feed_ms"] = std::max(longest, fin) * 1e3;
    state.counters["RTF"] = total / static_cast<double>(stream_seconds());
    state.counters["tokens"] = static_cast<double>(s.vs->stream_tokens.size());
  }
  transcribe_stream_reset(s.session.raw());
  s.vs->trace = nullptr;
}

BENCHMARK(BM_Mel)->Arg(1)->Arg(2)->Arg(4)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeBare)->Arg(1)->Arg(2)->Arg(4)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ada)->Arg(1)->Arg(2)->Arg(4)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Prefill)->Arg(1)->Arg(2)->Arg(4)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Step)->Arg(1)->Arg(2)->Arg(4)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Verify)
    ->ArgsProduct({{1, 2, 4}, {1, 4, 8}})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) { bench_kit::load_benchmark(state, bench_model()); }
BENCHMARK(BM_Load)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [threads, gflops] : g_encode_gflops)
    if (g_bare_gflops.count(threads) != 0 && g_bare_gflops[threads] > 0)
      std::printf("encoder at %d threads: %.1f GFLOP/s, %.0f%% of the bare product's %.1f (goal: at least 70%%)\n",
                  threads, gflops, 100.0 * gflops / g_bare_gflops[threads], g_bare_gflops[threads]);
  const int steps = n_audio() - prompt_len();
  for (const auto& [threads, encode] : g_encode_ms)
    if (g_mel_ms.count(threads) != 0 && g_ada_ms.count(threads) != 0 && g_prefill_ms.count(threads) != 0 &&
        g_step_ms.count(threads) != 0)
      std::printf("estimated offline real-time factor of %d s at %d threads: %.3f (mel %.0f + encoder %.0f + ada %.1f "
                  "+ prefill %.0f + %d steps of %.1f ms)\n",
                  clip_seconds(), threads,
                  (g_mel_ms[threads] + encode + g_ada_ms[threads] + g_prefill_ms[threads] +
                   steps * g_step_ms[threads]) /
                      (1000.0 * clip_seconds()),
                  g_mel_ms[threads], encode, g_ada_ms[threads], g_prefill_ms[threads], steps, g_step_ms[threads]);
  benchmark::Shutdown();
  return 0;
}
