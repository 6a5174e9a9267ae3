// qwen3_asr_bench: a random-weight model of about the catalog model's 782M
// parameters (encoder 18 layers of width 896, 14 heads, ffn 3584, 128 mels,
// downsample_hidden 480, window 50; decoder 28 layers, hidden 1024, 16 query
// and 8 KV heads of 128, ffn 3072, vocabulary 151936; Q8_0 matrices, F16
// kernels), on the CPU at 1, 2 and 4 threads:
//   BM_Mel          the log-mel features of 30 s;
//   BM_Encode       the convolution stage and the transformer of 30 s:
//                   milliseconds and GFLOP/s over their matrix products;
//   BM_EncodeBare   one ggml_mul_mat of the encoder's largest product (the
//                   second convolution's im2col product, F16);
//   BM_Prefill      the prefill of a 30 s prompt, with GFLOP/s, at 1, 2, 4
//                   and 8 threads, with the accelerator backends and with
//                   the CPU backend alone; with --contention[=N] also beside
//                   N busy threads (see kit/contention.hpp);
//   BM_PrefillBare  one ggml_mul_mat of the prefill's largest product (the
//                   packed gate/up, Q8_0, over the prompt);
//   BM_Step         one decode step at cache fills 512 and 2048;
//   BM_Run          one transcribe_run over 30 s: real-time factor and steps
//                   (random weights rarely end a text);
//   BM_Batch        run_batch of 4 x 10 s against four single runs;
//   BM_Load         the model file loaded and freed.
// The ratios of the encoder and the prefill to their bare products are
// printed at exit (goal: at least 70%). The model file is generated beside
// the executable at start and removed at exit.
#include <benchmark/benchmark.h>

#include "arch/qwen3_asr/qwen3_asr.hpp"
#include "bench_kit.hpp"
#include "contention.hpp"
#include "devices.hpp"
#include "graph_helpers.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/qwen3_asr_gguf.hpp"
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

namespace q = transcribe::qwen3_asr;
namespace fs = std::filesystem;

// Built once on the first call and shared from then on. The model file, the flop counts and the
// bare product shapes all read these same dimensions, so a change in the fixture reaches them
// together.
const testkit::Qwen3AsrFixture& fixture() {
  static const testkit::Qwen3AsrFixture f = testkit::qwen3_asr_bench_fixture();
  return f;
}
// Used both to write the model file and to count the output projection in prefill_flops, so the
// two cannot drift apart.
constexpr int kVocab = 151936;

// The model loaded for the CPU backend alone, or with the accelerator
// backends (BLAS, where it is installed) as a machine without a GPU runs
// it.
bench_kit::BenchModel& bench_model(bool accel = false) {
  // Captures nothing: the fixture is reached through its function and the vocabulary is a
  // constant, so copies of the lambda do not depend on this call's stack frame.
  auto write = [](const fs::path& path) { testkit::qwen3_asr_gguf(fixture(), kVocab).write(path); };
  // The first call constructs both static objects, whichever one it asks for; accel only selects
  // which reference is returned.
  static bench_kit::BenchModel cpu("qwen3_asr_bench", "qwen3_asr.gguf", write);
  static bench_kit::BenchModel with_accel("qwen3_asr_bench_accel", "qwen3_asr.gguf", write, TRANSCRIBE_BACKEND_CPU_ACCEL);
  return accel ? with_accel : cpu;
}
// The model of the CPU backend alone, which the bare products run on. It can be null, so the bare
// benchmarks test it before they call bare_gflops.
const q::QwenAsrModel* the_model() { return bench_model().as<const q::QwenAsrModel>(); }

// What a benchmark needs for one run: the typed model and a session whose thread count is the
// benchmark's first argument. Every benchmark that uses Setup must therefore register its threads
// first.
struct Setup {
  explicit Setup(benchmark::State& state, bool accel = false)
      : model(dynamic_cast<const q::QwenAsrModel*>(bench_model(accel).get())), session(state, bench_model(accel).get(), static_cast<int>(state.range(0))), qwen(session.get()) {}
  bool ok() const { return model != nullptr && qwen != nullptr; }
  // Members are initialized in the order declared here, and qwen reads session.get(), so session
  // has to stay above qwen.
  const q::QwenAsrModel* model = nullptr;
  bench_kit::BenchSession<q::QwenAsrSession> session;
  q::QwenAsrSession* qwen = nullptr;
};

// GFLOP/s of the real graphs and of their bare products, each keyed by thread count. The
// benchmarks fill them as they run and main hands them over for the ratios, so a ratio pairs
// results of equal thread count.
bench_kit::EncoderShare g_encoder("encoder"), g_prefill("prefill");

// Mel, chunks and the convolution stage of 30 s into `conv`; the plan out.
bool conv_stage(Setup& s, std::vector<float>& conv, q::ChunkPlan& plan) {
  // Returns false as soon as a step fails. The mel features go into the session's own buffer,
  // which repeated calls reuse.
  const std::vector<float> pcm = bench_kit::speech_like(30);
  int n_mels = 0, n_frames = 0;
  if (s.model->mel_frontend->compute(pcm.data(), pcm.size(), s.qwen->mel, &n_mels, &n_frames, s.qwen->n_threads) != 0)
    return false;
  plan = q::chunk_plan(n_frames, s.model->hparams);
  // Starts as zeros, so whatever copy_chunks does not write stays silent padding.
  std::vector<float> chunks(static_cast<size_t>(plan.n_chunks) * n_mels * plan.chunk_frames, 0.0f);
  q::copy_chunks(s.qwen->mel, n_mels, plan, chunks, 0);
  // The context comes before the scheduler, and the short circuit skips the scheduler if the
  // context fails. The budget passed is 16 MiB. BM_Encode builds its transformer graph in the
  // session's compute context, so it depends on this function having run first.
  if (transcribe::new_compute_ctx(*s.qwen, transcribe::fixed_graph_budget(0, static_cast<size_t>(16) << 20)) != 0 || q::ensure_sched(*s.qwen, *s.model, true) != 0) return false;
  return q::subsample_chunks(*s.qwen, *s.model, chunks, plan.n_chunks, conv) == 0;
}

// Counts matrix products only, at two operations (a multiply and an add) for each inner step.
// Norms, activations and the mel features are left out, so the resulting rate is a lower bound on
// what the processor did.
double encoder_flops(const q::ChunkPlan& plan) {
  const testkit::Qwen3AsrFixture& f = fixture();
  const double N = plan.n_chunks, DH = f.downsample_hidden, D = f.enc_d_model, F = f.enc_ffn;
  const double W0 = 2.0 * f.n_window, H0 = f.mel_bins;
  double flops = 0.0;
  double w = W0, h = H0, cin = 1;
  // Each of the three convolutions halves both sides, rounding up, and costs 9 kernel values for
  // each input channel, output channel and position. With a window of 50 and 128 mels the sides go
  // from 100 x 128 to 50 x 64, 25 x 32 and 13 x 16. Only the first has a single input channel.
  for (int i = 0; i < 3; ++i) {
    w = std::ceil(w / 2);
    h = std::ceil(h / 2);
    flops += 2.0 * N * w * h * 9 * cin * DH;
    cin = DH;
  }
  // The projection flattens channels and remaining mel rows into one vector: 480 x 16 = 7680
  // inputs for each token. It is counted for every chunk at full length, while the transformer
  // below counts valid tokens only.
  flops += 2.0 * N * plan.per_chunk_aftercnn * (DH * h) * D;
  const double T = plan.valid_tokens;
  // For each layer: four D x D projections, two attention products over all T x T token pairs, and
  // the two feed-forward matrices. The T x T terms grow with the square of the audio length.
  flops += f.enc_layers * (4 * 2.0 * T * D * D + 2 * 2.0 * T * T * D + 2 * 2.0 * T * D * F);
  flops += 2.0 * T * D * D + 2.0 * T * D * f.hidden;
  return flops;
}

// Inside this function q is the total query width, hiding the namespace alias of the same name.
// With 16 query and 8 KV heads of 128, q is 2048 and kv is 1024.
double prefill_flops(int T) {
  const testkit::Qwen3AsrFixture& f = fixture();
  const double h = f.hidden, q = f.dec_heads * f.head_dim, kv = f.kv_heads * f.head_dim, I = f.ffn;
  // In order: the query, key and value projections, the output projection, the two attention
  // products over T x T, and the three feed-forward matrices. The full T x T is counted although
  // the mask is causal.
  const double layer = 2.0 * T * h * (q + 2 * kv) + 2.0 * T * q * h + 2 * 2.0 * T * T * q + 2.0 * T * h * 3 * I;
  // The vocabulary projection has no factor T: logits are counted for one position, not for the
  // whole prompt.
  return f.dec_layers * layer + 2.0 * h * kVocab;
}

// One bare product of a by b, timed on the CPU backend.
double bare_gflops(ggml_type ta, int64_t k, int64_t m, ggml_type tb, int64_t n, int threads, int repeats) {
  return bench_kit::bare_gflops(the_model()->devices.primary, {ta, k, m, tb, n, ta == GGML_TYPE_F16}, threads, repeats);
}

// Only the feature computation is inside the loop; the audio is made once before it.
void BM_Mel(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  const std::vector<float> pcm = bench_kit::speech_like(30);
  int n_mels = 0, n_frames = 0;
  for (auto _ : state)
    setup.model->mel_frontend->compute(pcm.data(), pcm.size(), setup.qwen->mel, &n_mels, &n_frames,
                                       static_cast<int>(state.range(0)));
  state.counters["frames"] = n_frames;
}

// Times itself from before the mel features to the end of the transformer, so graph building,
// allocation and uploads count as well, while encoder_flops counts products alone.
void BM_Encode(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  q::QwenAsrSession& s = *setup.qwen;
  std::vector<float> conv;
  q::ChunkPlan plan;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!conv_stage(setup, conv, plan)) {
      state.SkipWithError("convolution stage failed");
      break;
    }
    const double conv_s = bench_kit::elapsed(start);
    (void)conv_s;
    q::QwenAsrEncoderGraph g = q::build_encoder_graph(s.compute_ctx, setup.model->weights, setup.model->hparams, plan,
                                                      s.encoder_use_flash);
    // The reset drops the previous graph's allocation before this one is placed. Input tensors
    // have no memory until the allocation succeeds, so the uploads must follow it.
    ggml_backend_sched_reset(s.sched);
    if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
      state.SkipWithError("encoder graph failed");
      break;
    }
    // The byte count comes from the tensor, so conv must hold at least that much; the same holds
    // for the position table below.
    ggml_backend_tensor_set(g.subsample_in, conv.data(), 0, ggml_nbytes(g.subsample_in));
    // The table covers the tokens of one chunk, not of the whole audio.
    const std::vector<float> pos = q::sinusoid_table(setup.model->hparams.enc_d_model, plan.per_chunk_aftercnn, 1e4);
    ggml_backend_tensor_set(g.pos_emb_in, pos.data(), 0, ggml_nbytes(g.pos_emb_in));
    transcribe::sched_set_n_threads(s.sched, s.n_threads);
    ggml_backend_sched_graph_compute(s.sched, g.graph);
    const double total = bench_kit::elapsed(start);
    seconds += total;
    state.SetIterationTime(total);
  }
  const double gflops = encoder_flops(plan) * static_cast<double>(state.iterations()) / seconds / 1e9;
  state.counters["tokens"] = plan.valid_tokens;
  state.counters["GFLOP/s"] = gflops;
  g_encoder.measured[static_cast<int>(state.range(0))] = gflops;
  s.release_compute();
}

void BM_EncodeBare(benchmark::State& state) {
  if (the_model() == nullptr) {
    state.SkipWithError("model failed");
    return;
  }
  const testkit::Qwen3AsrFixture& f = fixture();
  // The second convolution over all 30 chunks: 25 x 32 outputs each.
  const int64_t n = 30 * 25 * 32;
  // Keeps the value of the last iteration; the registration below asks for one.
  double g = 0;
  for (auto _ : state)
    g = bare_gflops(GGML_TYPE_F16, 9LL * f.downsample_hidden, f.downsample_hidden, GGML_TYPE_F16, n,
                    static_cast<int>(state.range(0)), 2);
  state.counters["GFLOP/s"] = g;
  g_encoder.bare[static_cast<int>(state.range(0))] = g;
}

// The prefill of a 30 s prompt after its encoder: returns T_prompt.
int prefill_once(Setup& setup, double* seconds) {
  q::QwenAsrSession& s = *setup.qwen;
  const auto& hp = setup.model->hparams;
  // 30 s at 100 mel frames a second.
  q::ChunkPlan plan = q::chunk_plan(3000, hp);
  const int T_enc = plan.valid_tokens;
  std::vector<int32_t> ids;
  std::vector<int64_t> at;
  q::assemble_prompt(hp, setup.model->chat_ids, T_enc, {}, nullptr, ids, at);
  const int T = static_cast<int>(ids.size());
  std::vector<float> audio(static_cast<size_t>(T_enc) * hp.dec_hidden, 0.01f);
  if (transcribe::new_compute_ctx(s, transcribe::fixed_graph_budget(0, static_cast<size_t>(16) << 20)) != 0 || q::ensure_sched(s, *setup.model, true) != 0) return 0;
  // The prompt is split into the text before the audio, the audio and the text after it. For
  // example, with T = 405, T_enc = 390 and audio starting at 9, the text after it has 405 - 9 -
  // 390 = 6 tokens.
  transcribe::ChatPrefillGraph g = q::build_decoder_graph(s.compute_ctx, setup.model->weights, hp, s.kv, T, T_enc,
                                                 static_cast<int>(at.front()), T - static_cast<int>(at.front()) - T_enc,
                                                 s.decoder_use_flash, true, 0, 1);
  ggml_backend_sched_reset(s.sched);
  if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g.graph)) return 0;
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * 4);
  ggml_backend_tensor_set(g.enc_out, audio.data(), 0, audio.size() * 4);
  std::vector<int32_t> pos(static_cast<size_t>(T));
  for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * 4);
  // One half-precision value takes two bytes, hence the factor 2 in the upload where the ids,
  // positions and embeddings have 4.
  const std::vector<ggml_fp16_t> mask = transcribe::chat_causal_mask(T);
  ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * 2);
  transcribe::sched_set_n_threads(s.sched, s.n_threads);
  const auto start = std::chrono::steady_clock::now();
  ggml_backend_sched_graph_compute(s.sched, g.graph);
  *seconds = bench_kit::elapsed(start);
  return T;
}

// accel (second argument) 1: with the accelerator backends; 0: the CPU
// backend alone.
void BM_Prefill(benchmark::State& state) {
  const bool accel = state.range(1) != 0;
  Setup setup(state, accel);
  if (!setup.ok()) return;
  if (!accel) state.SetLabel("cpu only");
  int T = 0;
  // Turns the 0 that prefill_once returns on failure into a negative time, which the loop below
  // tests for. It also leaves the prompt length in T for the flop count, and the contention scope
  // receives the same function.
  auto pass = [&]() -> double {
    double one = 0;
    T = prefill_once(setup, &one);
    return T == 0 ? -1.0 : one;
  };
  bench_contention::Scope contention(state, pass);
  double seconds = 0;
  for (auto _ : state) {
    const double one = pass();
    if (one < 0.0) {
      state.SkipWithError("prefill failed");
      break;
    }
    seconds += one;
    state.SetIterationTime(one);
  }
  // Without a measured pass there is no rate to report, and the divisions below would have no
  // meaning.
  if (seconds <= 0.0) return;
  contention.report(state, seconds / static_cast<double>(state.iterations()));
  const double gflops = prefill_flops(T) * static_cast<double>(state.iterations()) / seconds / 1e9;
  state.counters["T_prompt"] = T;
  state.counters["GFLOP/s"] = gflops;
  // The bare product runs on the CPU backend alone, so only the matching variant enters the ratio.
  if (!accel) g_prefill.measured[static_cast<int>(state.range(0))] = gflops;
  setup.qwen->release_compute();
}

void BM_PrefillBare(benchmark::State& state) {
  if (the_model() == nullptr) {
    state.SkipWithError("model failed");
    return;
  }
  const testkit::Qwen3AsrFixture& f = fixture();
  double g = 0;
  // 405 stands for the prompt length; the left matrix has 2 x 3072 = 6144 rows, gate and up
  // together.
  for (auto _ : state)
    g = bare_gflops(GGML_TYPE_Q8_0, f.hidden, 2LL * f.ffn, GGML_TYPE_F32, 405, static_cast<int>(state.range(0)), 2);
  state.counters["GFLOP/s"] = g;
  g_prefill.bare[static_cast<int>(state.range(0))] = g;
}

// Builds and allocates the graph once, outside the timed loop, and then computes it repeatedly.
// The earlier cache rows are not filled here, as the amount of work follows from the shapes.
void BM_Step(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  q::QwenAsrSession& s = *setup.qwen;
  const int fill = static_cast<int>(state.range(1));
  // The new token is written at row fill, so the cache needs fill + 1 rows; 0 marks a cache too
  // small. The graph spans the whole cache whatever the fill.
  const int n_kv = fill + 1 <= s.kv.n_ctx ? s.kv.n_ctx : 0;
  if (n_kv == 0 || transcribe::new_compute_ctx(s, transcribe::fixed_graph_budget(0, static_cast<size_t>(8) << 20)) != 0 || q::ensure_sched(s, *setup.model, true) != 0) {
    state.SkipWithError("setup failed");
    return;
  }
  transcribe::ChatStepGraph g = q::build_step_graph(s.compute_ctx, setup.model->weights, setup.model->hparams, s.kv, n_kv,
                                           s.decoder_use_flash);
  ggml_backend_sched_reset(s.sched);
  if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    state.SkipWithError("graph failed");
    return;
  }
  // Everything is masked with minus infinity, then rows 0 to fill are opened, the token's own row
  // included: a fill of 512 opens 513 rows.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
  for (int i = 0; i <= fill; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  const int32_t token = 300, pos = fill;
  const int64_t row = fill;
  int32_t next = 0;
  transcribe::sched_set_n_threads(s.sched, s.n_threads);
  for (auto _ : state) {
    // Token, position and row are the same in every iteration, so each one overwrites the same
    // cache row and the fill does not grow.
    ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_sched_graph_compute(s.sched, g.graph);
    // Reading the result back makes the iteration include the wait for the finished token.
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    benchmark::DoNotOptimize(next);
  }
  s.release_compute();
}

void BM_Run(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  const std::vector<float> pcm = bench_kit::speech_like(30);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const transcribe_status st =
        transcribe_run(setup.session.raw(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
    // Random weights seldom produce an end token, so stopping at the length limit or on repetition
    // is an expected end and still a valid timing.
    if (st != 0 && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED && st != TRANSCRIBE_ERR_OUTPUT_REPETITION)
      state.SkipWithError("run failed");
    seconds += bench_kit::elapsed(start);
  }
  // Mean seconds for each second of audio: a 6 s run over 30 s gives 0.2, and below 1 is faster
  // than real time.
  state.counters["RTF"] = seconds / static_cast<double>(state.iterations()) / 30.0;
  // The cache position left by the last run, not a count made in the loop.
  state.counters["steps"] = setup.qwen->kv.n_past;
}

void BM_Batch(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  const bench_kit::Utterances utterances(4, 10, 11);
  const std::vector<std::vector<float>>& audio = utterances.audio;
  const std::vector<const float*>& pcm = utterances.pcm;
  const std::vector<int32_t>& counts = utterances.counts;
  double batch = 0, single = 0;
  for (auto _ : state) {
    // Results of an earlier batch are dropped before the clock starts.
    setup.qwen->batch_results.clear();
    auto start = std::chrono::steady_clock::now();
    q::run_batch(setup.qwen, pcm.data(), counts.data(), 4, nullptr);
    batch += bench_kit::elapsed(start);
    start = std::chrono::steady_clock::now();
    for (const auto& a : audio) transcribe_run(setup.session.raw(), a.data(), static_cast<int32_t>(a.size()), nullptr);
    single += bench_kit::elapsed(start);
    // The reported time is the batch alone; the single runs appear only in their counter.
    state.SetIterationTime(batch);
  }
  state.counters["batch_s"] = batch / static_cast<double>(state.iterations());
  state.counters["singles_s"] = single / static_cast<double>(state.iterations());
}

BENCHMARK(BM_Mel)->Arg(1)->Arg(2)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeBare)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
// Eight combinations of threads and accel. Manual time is needed because the function reports only
// the graph computation of each pass.
BENCHMARK(BM_Prefill)
    ->ArgNames({"threads", "accel"})
    ->ArgsProduct({{1, 2, 4, 8}, {1, 0}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrefillBare)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
// The second argument is the row written, counted from 0, so 2047 means 2048 rows in use.
BENCHMARK(BM_Step)
    ->Args({1, 512})
    ->Args({2, 512})
    ->Args({4, 512})
    ->Args({1, 2047})
    ->Args({2, 2047})
    ->Args({4, 2047})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
// The 4 is the thread count; the number of utterances is fixed inside the function.
BENCHMARK(BM_Batch)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) { bench_kit::load_benchmark(state, bench_model()); }
// Wall time, since waiting for the file does not show up in processor time.
BENCHMARK(BM_Load)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_kit::run_main(argc, argv, {&g_encoder, &g_prefill}, true); }
