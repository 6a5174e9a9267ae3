// whisper_bench: for random-weight models of the tiny (4 + 4 layers, 384
// wide, 6 heads) and base (6 + 6, 512, 8) shapes, at 1, 2 and 4 threads on
// the processor (the CPU backend with the accelerator backends that a
// machine without a GPU adds, BLAS where it is installed):
//   BM_Encode      milliseconds of one encoder pass over a 30 s window (also
//                  at 8 threads, where a session above half the processors
//                  computes on the CPU alone, and with the CPU backend
//                  alone), with the pass's GFLOP/s (matrix products and
//                  attention counted), the GFLOP/s of the bare product at
//                  the same thread count in the same process, and their
//                  ratio;
//   BM_Product     the bare ggml_mul_mat of the encoder's largest product
//                  (the first feed-forward layer: F16 weights [d, ffn] times
//                  F32 activations [d, 1500]) on a CPU backend of its own;
//   BM_EncodeOps   one encoder pass with every node timed on its own
//                  (the scheduler's evaluation callback), printed as a table
//                  of where the time goes, by operation and shape, beside
//                  the time of the session's first pass;
//   BM_DecodeStep  microseconds of one decoding step (graph build,
//                  allocation, compute, logits read-back) at a cache fill
//                  of 128 positions, as the processor's per-step path runs;
//   BM_Run         one transcribe_run over 30 s of audio (fixed seed, no
//                  timestamps, one temperature), with the real-time factor
//                  (run time / 30 s), the result's mel, encode and decode
//                  times and the decoding steps beside it. Random weights
//                  rarely end a text, so a run mostly decodes to its cap.
//   BM_BatchedStep one lock-step decoding step of n rows (1, 4, 8) over the
//                  batched caches at a window of 128 positions (inputs,
//                  compute, logits read-back; the graph is built once per
//                  window, as the batch does): tokens per second, against
//                  BM_DecodeStep's tokens per second for n single steps;
//   BM_Batch       four 10 s utterances through the batch hook, lock-step
//                  (forced through the test seam) or one by one: utterances
//                  per second, decode ms per utterance and decoding steps;
//   BM_Load        a legacy file against GGUF, mapped and copied, with the
//                  model's own load time (`load_us`).
// The model files are generated beside the executable at start and removed
// at exit. With --contention[=N], BM_Encode also runs beside N busy threads
// (see kit/contention.hpp).
#include <benchmark/benchmark.h>

#include "arch/whisper/whisper.hpp"
#include "bench_kit.hpp"
#include "op_times.hpp"
#include "contention.hpp"
#include "devices.hpp"
#include "dump.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/whisper_gguf.hpp"
#include "kit/engine/whisper_legacy_bin.hpp"
#include "transcribe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace w = transcribe::whisper;

struct Shape {
  const char* name;
  int layers;
  int d_model;
  int heads;
  int ffn;
};
constexpr Shape kShapes[] = {{"tiny", 4, 384, 6, 1536}, {"base", 6, 512, 8, 2048}};

testkit::WhisperFixture fixture(const Shape& s) {
  testkit::WhisperFixture f;
  f.d_model = s.d_model;
  f.n_heads = s.heads;
  f.enc_layers = s.layers;
  f.dec_layers = s.layers;
  f.ffn_dim = s.ffn;
  f.matrix = GGML_TYPE_F16;
  f.conv = GGML_TYPE_F16;
  f.short_window = false;
  return f;
}

// One generated file and one loaded model per shape and backend request,
// for the whole process.
transcribe_model* bench_model(int shape, bool accel) {
  static std::map<int, std::unique_ptr<bench_kit::BenchModel>> models;
  std::unique_ptr<bench_kit::BenchModel>& slot = models[shape * 2 + (accel ? 1 : 0)];
  if (slot == nullptr) {
    const Shape& s = kShapes[shape];
    slot = std::make_unique<bench_kit::BenchModel>(
        "whisper_bench", std::string(s.name) + (accel ? "_accel" : "") + ".gguf",
        [&s](const std::filesystem::path& path) {
          testkit::WhisperFixture f = fixture(s);
          f.max_target_positions = 448;
          testkit::whisper_gguf(f).write(path);
        },
        accel ? TRANSCRIBE_BACKEND_CPU_ACCEL : TRANSCRIBE_BACKEND_CPU);
  }
  return slot->get();
}

// The shape's model and a session at the benchmark's thread count; null
// members (and the benchmark skipped) when either fails. The model is
// loaded for the processor with its accelerator backends (BLAS, where it is
// installed), as a machine without a GPU runs it, unless `accel` is false
// (the CPU backend alone).
struct Setup {
  explicit Setup(benchmark::State& state, bool accel = true)
      : raw_model(bench_model(static_cast<int>(state.range(0)), accel)),
        model(dynamic_cast<const w::WhisperModel*>(raw_model)),
        session(state, raw_model, static_cast<int>(state.range(1))),
        whisper(session.get()) {
    state.SetLabel(std::string(kShapes[state.range(0)].name) + (accel ? "" : " cpu only"));
  }
  bool ok() const { return whisper != nullptr && model != nullptr; }
  transcribe_model* raw_model = nullptr;
  const w::WhisperModel* model = nullptr;
  bench_kit::BenchSession<w::WhisperSession> session;
  w::WhisperSession* whisper = nullptr;
};

std::vector<float> window_features() {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> mel(80 * 3000);
  for (float& v : mel) v = u(rng);
  return mel;
}

constexpr int kFrames = 1500;

// Floating-point operations of one encoder pass over a 30 s window: the two
// convolutions, the four projections and the two feed-forward products of
// every block, and the score and value products of attention (2 per
// multiply-add). Element-wise work is not counted.
double encoder_flops(const Shape& s) {
  const double d = s.d_model, T = kFrames, mels = 80;
  const double conv = 2.0 * 3 * mels * d * (2 * T) + 2.0 * 3 * d * d * T;
  const double block = 4 * (2.0 * d * d * T) + 2 * (2.0 * d * s.ffn * T) + 2 * (2.0 * T * T * d);
  return conv + s.layers * block;
}

// The bare product of the encoder's largest shape: weights F16 [d, ffn],
// activations F32 [d, 1500], on a CPU backend of its own.
class BareProduct {
 public:
  BareProduct(const Shape& s, int threads) {
    bench_kit::init_cpu_backends();
    backend_ = transcribe::init_cpu_backend("whisper_bench");
    if (backend_ == nullptr) return;
    if (auto set = transcribe::backend_procs(backend_).set_n_threads) set(backend_, threads);
    ggml_init_params p{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ctx_ = ggml_init(p);
    ggml_tensor* a = ggml_new_tensor_2d(ctx_, GGML_TYPE_F16, s.d_model, s.ffn);
    ggml_tensor* b = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, s.d_model, kFrames);
    graph_ = ggml_new_graph(ctx_);
    ggml_build_forward_expand(graph_, ggml_mul_mat(ctx_, a, b));
    buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
    if (buffer_ == nullptr) return;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<ggml_fp16_t> wa(static_cast<size_t>(ggml_nelements(a)));
    for (auto& v : wa) v = ggml_fp32_to_fp16(u(rng) * 0.05f);
    std::vector<float> xb(static_cast<size_t>(ggml_nelements(b)));
    for (auto& v : xb) v = u(rng);
    ggml_backend_tensor_set(a, wa.data(), 0, wa.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(b, xb.data(), 0, xb.size() * sizeof(float));
    flops_ = 2.0 * s.d_model * s.ffn * kFrames;
  }
  ~BareProduct() {
    if (buffer_ != nullptr) ggml_backend_buffer_free(buffer_);
    if (ctx_ != nullptr) ggml_free(ctx_);
    if (backend_ != nullptr) ggml_backend_free(backend_);
  }
  bool ok() const { return buffer_ != nullptr; }
  bool run() { return ggml_backend_graph_compute(backend_, graph_) == GGML_STATUS_SUCCESS; }
  double flops() const { return flops_; }
  // GFLOP/s of the median of `n` timed runs after one untimed.
  double gflops(int n) {
    if (!ok() || !run()) return 0.0;
    std::vector<double> seconds;
    for (int i = 0; i < n; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      run();
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(seconds.begin(), seconds.end());
    return flops_ / seconds[seconds.size() / 2] / 1e9;
  }

 private:
  ggml_backend_t backend_ = nullptr;
  ggml_context* ctx_ = nullptr;
  ggml_cgraph* graph_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
  double flops_ = 0.0;
};

void BM_Encode(benchmark::State& state) {
  Setup setup(state, state.range(2) != 0);
  if (!setup.ok()) return;
  w::WhisperSession* s = setup.whisper;
  const w::WhisperModel& model = *setup.model;
  const Shape& shape = kShapes[state.range(0)];
  const std::vector<float> mel = window_features();
  int T = 0;
  auto pass = [&]() -> double {
    const auto t0 = std::chrono::steady_clock::now();
    if (w::encode(*s, model, mel.data(), 80, 3000, false, &T) != 0) return -1.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  bench_contention::Scope contention(state, pass);
  double seconds = 0.0;
  for (auto _ : state) {
    const double one = pass();
    if (one < 0.0) state.SkipWithError("encode failed");
    seconds += std::max(one, 0.0);
  }
  const double n = static_cast<double>(state.iterations());
  // The bare product is measured beside the same busy threads.
  const double bare = n > 0 ? BareProduct(shape, static_cast<int>(state.range(1))).gflops(9) : 0.0;
  s->release_compute();
  if (n == 0 || seconds <= 0.0) return;
  contention.report(state, seconds / n);
  const double encoder = encoder_flops(shape) * n / seconds / 1e9;
  state.counters["GFLOPs"] = encoder;
  state.counters["product_GFLOPs"] = bare;
  state.counters["ratio"] = bare > 0.0 ? encoder / bare : 0.0;
}

void BM_Product(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  state.SetLabel(shape.name);
  BareProduct product(shape, static_cast<int>(state.range(1)));
  if (!product.ok() || !product.run()) return state.SkipWithError("product failed");
  for (auto _ : state) product.run();
  state.counters["GFLOPs"] =
      benchmark::Counter(product.flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_EncodeOps(benchmark::State& state) {
  Setup setup(state, state.range(2) != 0);
  if (!setup.ok()) return;
  w::WhisperSession* s = setup.whisper;
  const w::WhisperModel& model = *setup.model;
  const std::vector<float> mel = window_features();
  int T = 0;
  // The first pass makes the scheduler (and writes the encoder's taps when
  // TRANSCRIBE_DUMP_DIR names a folder); the timed one runs node by node.
  const bool taps = transcribe::dump_init();
  const auto t0 = std::chrono::steady_clock::now();
  if (w::encode(*s, model, mel.data(), 80, 3000, taps, &T) != 0) return state.SkipWithError("encode failed");
  const double first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  bench_kit::OpTimes times;
  for (auto _ : state) {
    times.start(s->sched);
    if (w::encode(*s, model, mel.data(), 80, 3000, false, &T) != 0) state.SkipWithError("encode failed");
    bench_kit::OpTimes::stop(s->sched);
  }
  s->release_compute();
  times.print((std::string(kShapes[state.range(0)].name) + ", " + std::to_string(state.range(1)) + " thread(s)").c_str(),
              0.002);
  state.counters["node_ms"] = times.total_us() / 1000.0;
  state.counters["first_pass_ms"] = first_ms;
}

void BM_DecodeStep(benchmark::State& state) {
  constexpr int kFill = 128;
  Setup setup(state);
  if (!setup.ok()) return;
  w::WhisperSession* s = setup.whisper;
  const w::WhisperModel& model = *setup.model;
  const auto& hp = model.hparams;
  const std::vector<float> mel = window_features();
  int T = 0;
  if (w::encode(*s, model, mel.data(), 80, 3000, true, &T) != 0 ||
      !w::kv_cache_init(s->kv, model.devices.primary, hp.max_target_positions, T, hp.dec_d_model, hp.dec_n_layers,
                        GGML_TYPE_F16)) {
    state.SkipWithError("encoder or cache failed");
    return;
  }
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  const int32_t token = 440;
  const int32_t position = kFill;
  for (auto _ : state) {
    if (!w::ensure_compute_ctx(*s, 4u << 20)) state.SkipWithError("context failed");
    w::WhisperDecoderGraph g =
        w::build_decoder_kv(s->compute_ctx, model.weights, hp, s->kv, 1, kFill, T, 1, true, s->flash_attn_dec);
    ggml_backend_sched_reset(s->sched);
    if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s->sched, g.graph)) {
      state.SkipWithError("step graph failed");
      break;
    }
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.pos_ids, &position, 0, sizeof position);
    if (g.cross_mask != nullptr) {
      std::vector<float> mask(static_cast<size_t>(g.cross_mask->ne[0]), 0.0f);
      for (size_t l = static_cast<size_t>(T); l < mask.size(); ++l) mask[l] = -1e9f;
      ggml_backend_tensor_set(g.cross_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    if (ggml_backend_sched_graph_compute(s->sched, g.graph) != GGML_STATUS_SUCCESS) state.SkipWithError("compute");
    ggml_backend_tensor_get(g.logits_raw, logits.data(), 0, logits.size() * sizeof(float));
    benchmark::DoNotOptimize(logits.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  s->release_compute();
}

void BM_BatchedStep(benchmark::State& state) {
  constexpr int kWindow = 128;
  Setup setup(state);
  if (!setup.ok()) return;
  w::WhisperSession* s = setup.whisper;
  const w::WhisperModel& model = *setup.model;
  const auto& hp = model.hparams;
  const int n = static_cast<int>(state.range(2));
  const int d = hp.dec_d_model;
  const std::vector<float> mel = window_features();
  int T = 0;
  if (!s->flash_attn_dec || w::encode(*s, model, mel.data(), 80, 3000, true, &T) != 0 ||
      !w::kv_cache_init_batched(s->kv, model.devices.primary, hp.max_target_positions, T, d, hp.dec_n_layers, n,
                                GGML_TYPE_F16) ||
      !w::ensure_compute_ctx(*s, 32u << 20)) {
    state.SkipWithError("flash attention, encoder or cache failed");
    return;
  }
  // Every row attends to the same window. One row is the single cache,
  // whose cross part is padded.
  const int n_cross = n == 1 ? s->kv.n_cross_padded : T;
  std::vector<float> enc(static_cast<size_t>(d) * T);
  ggml_backend_tensor_get(s->enc_out, enc.data(), 0, enc.size() * sizeof(float));
  w::WhisperDecoderGraph cross;
  if (n == 1) {
    cross = w::build_cross_kv(s->compute_ctx, model.weights, hp, s->kv, s->enc_out, T);
  } else {
    cross = w::build_cross_kv_batched(s->compute_ctx, model.weights, hp, s->kv, T, n);
  }
  ggml_backend_sched_reset(s->sched);
  if (cross.graph == nullptr || !ggml_backend_sched_alloc_graph(s->sched, cross.graph)) {
    state.SkipWithError("cross graph failed");
    return;
  }
  if (n > 1) {
    std::vector<float> rows;
    for (int r = 0; r < n; ++r) rows.insert(rows.end(), enc.begin(), enc.end());
    ggml_backend_tensor_set(cross.encoder_out, rows.data(), 0, rows.size() * sizeof(float));
  }
  if (ggml_backend_sched_graph_compute(s->sched, cross.graph) != GGML_STATUS_SUCCESS) {
    state.SkipWithError("cross compute failed");
    return;
  }
  if (!w::ensure_compute_ctx(*s, 32u << 20)) return state.SkipWithError("context failed");
  w::WhisperStepGraph g =
      w::build_step_batched(s->compute_ctx, model.weights, hp, s->kv, kWindow, n_cross, n, true);
  ggml_backend_sched_reset(s->sched);
  if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s->sched, g.graph)) {
    state.SkipWithError("step graph failed");
    return;
  }
  const int32_t position = kWindow - 1;
  const std::vector<int32_t> tokens(static_cast<size_t>(n), 440), positions(static_cast<size_t>(n), position);
  const std::vector<int64_t> slots(static_cast<size_t>(n), position);
  const std::vector<ggml_fp16_t> self_mask(static_cast<size_t>(n) * kWindow, ggml_fp32_to_fp16(0.0f));
  std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(n) * n_cross, ggml_fp32_to_fp16(0.0f));
  for (int r = 0; r < n; ++r)
    for (int l = T; l < n_cross; ++l) cross_mask[static_cast<size_t>(r) * n_cross + l] = ggml_fp32_to_fp16(-INFINITY);
  std::vector<float> logits(static_cast<size_t>(n) * hp.vocab_size);
  for (auto _ : state) {
    ggml_backend_tensor_set(g.token_id, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.pos_id, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.mask, self_mask.data(), 0, self_mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    if (ggml_backend_sched_graph_compute(s->sched, g.graph) != GGML_STATUS_SUCCESS) {
      state.SkipWithError("compute");
      break;
    }
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    benchmark::DoNotOptimize(logits.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
  state.SetLabel(std::string(kShapes[state.range(0)].name) + " rows " + std::to_string(n));
  w::kv_cache_free(s->kv);
  s->release_compute();
}

void BM_Run(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  w::WhisperSession* s = setup.whisper;
  transcribe_session* session = setup.session.raw();
  const std::vector<float> pcm = bench_kit::speech_like(30);
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.seed = 42;
  ext.temperature_inc = 0.0f;
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  p.language = "en";
  p.family = &ext;
  double seconds = 0.0, mel = 0.0, enc = 0.0, dec = 0.0, steps = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const transcribe_status st = transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (st != 0) {
      state.SkipWithError("run failed");
      break;
    }
    transcribe_timings t;
    transcribe_timings_init(&t);
    transcribe_result_timings(session, &t);
    mel += t.mel_ms;
    enc += t.encode_ms;
    dec += t.decode_ms;
    steps += s->timing_slots[14].count;
  }
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["rtf"] = seconds / n / 30.0;
    state.counters["mel_ms"] = mel / n;
    state.counters["encode_ms"] = enc / n;
    state.counters["decode_ms"] = dec / n;
    state.counters["steps"] = steps / n;
  }
}

// Four 10 s utterances: the lock-step batch (forced through the seam on the
// processor) against the same utterances one by one. Random weights decode
// to the 256-token cap; one temperature, fixed seed.
void BM_Batch(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  w::WhisperSession* s = setup.whisper;
  const bool batched = state.range(2) != 0;
  s->batch_any_backend = batched;
  const std::vector<float> pcm = bench_kit::speech_like(30);
  const std::vector<const float*> items(4, pcm.data());
  const std::vector<int32_t> counts(4, 160000);
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.seed = 42;
  ext.temperature_inc = 0.0f;
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  p.language = "en";
  p.family = &ext;
  w::WhisperRunTrace trace;
  s->trace = &trace;
  double seconds = 0.0, decode = 0.0, steps = 0.0;
  for (auto _ : state) {
    s->batch_results.clear();
    const auto t0 = std::chrono::steady_clock::now();
    const transcribe_status st = batched ? w::run_batch(s, items.data(), counts.data(), 4, &p)
                                         : w::run_batch_serial(s, items.data(), counts.data(), 4, &p);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (st != 0 || s->batch_results.size() != 4) {
      state.SkipWithError("batch failed");
      break;
    }
    for (const auto& r : s->batch_results) decode += static_cast<double>(r.decode_us) / 1000.0;
    // Lock-step computes of the call, or those of the last single run
    // (the four utterances are the same audio) times four.
    steps += batched ? trace.batch_steps : 4.0 * s->timing_slots[14].count;
  }
  s->trace = nullptr;
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["utt_per_s"] = 4.0 * n / seconds;
    state.counters["decode_ms_per_utt"] = decode / n / 4.0;
    state.counters["steps"] = steps / n;
  }
  state.SetLabel(std::string(kShapes[state.range(0)].name) + (batched ? " batched" : " serial"));
}

// Loading the same weights from a legacy file and from GGUF (mapped, and
// copied with TRANSCRIBE_NO_MMAP).
void BM_Load(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const Shape& sh = kShapes[shape];
  const int kind = static_cast<int>(state.range(1));  // 0 legacy, 1 GGUF mapped, 2 GGUF copied
  static std::map<int, std::unique_ptr<bench_kit::BenchModel>> files;
  std::unique_ptr<bench_kit::BenchModel>& file = files[shape * 2 + (kind == 0 ? 0 : 1)];
  if (file == nullptr)
    file = std::make_unique<bench_kit::BenchModel>(
        "whisper_bench_load", std::string(sh.name) + (kind == 0 ? ".bin" : "_load.gguf"),
        [&sh, kind](const std::filesystem::path& path) {
          const testkit::GgufBuilder b = testkit::whisper_gguf(fixture(sh));
          if (kind == 0)
            testkit::whisper_legacy_bin(b).write(path);
          else
            b.write(path);
        });
  const std::string path = file->path().string();
  bench_kit::init_cpu_backends();
  if (kind == 2) setenv("TRANSCRIBE_NO_MMAP", "1", 1);
  transcribe_load_params lp;
  transcribe_load_params_init(&lp);
  lp.backend_request = TRANSCRIBE_BACKEND_CPU;
  double load_us = 0.0;
  for (auto _ : state) {
    transcribe_model* m = nullptr;
    if (transcribe_model_load_file(path.c_str(), &lp, &m) != 0) state.SkipWithError("load failed");
    if (m != nullptr) load_us += static_cast<double>(m->load_us);
    transcribe_model_free(m);
  }
  unsetenv("TRANSCRIBE_NO_MMAP");
  static const char* const kinds[] = {"legacy", "gguf mapped", "gguf copied"};
  state.SetLabel(std::string(sh.name) + " " + kinds[kind]);
  if (state.iterations() > 0) state.counters["load_us"] = load_us / static_cast<double>(state.iterations());
}

void shapes_and_threads(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "threads"});
  for (int shape = 0; shape < 2; ++shape)
    for (int threads : {1, 2, 4}) b->Args({shape, threads});
}

// accel 1: the processor with its accelerator backends; 0: the CPU backend
// alone.
void encoder_cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "threads", "accel"});
  for (int shape = 0; shape < 2; ++shape)
    for (int threads : {1, 2, 4, 8})
      for (int accel : {1, 0}) b->Args({shape, threads, accel});
}

BENCHMARK(BM_Encode)->Apply(encoder_cases)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Product)
    ->ArgNames({"shape", "threads"})
    ->ArgsProduct({{0, 1}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EncodeOps)->Apply(encoder_cases)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DecodeStep)->Apply(shapes_and_threads)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BatchedStep)
    ->ArgNames({"shape", "threads", "rows"})
    ->ArgsProduct({{0, 1}, {1, 4}, {1, 4, 8}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Run)->Apply(shapes_and_threads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK(BM_Batch)
    ->ArgNames({"shape", "threads", "batched"})
    ->ArgsProduct({{0, 1}, {1, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_Load)->ArgNames({"shape", "kind"})->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return bench_kit::run_main(argc, argv, {}, true); }
