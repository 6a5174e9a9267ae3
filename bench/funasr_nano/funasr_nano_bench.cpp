// funasr_nano_bench: a random-weight model of the variant's scale as far as
// it is known (the SenseVoice encoder: 80 mels x 7, 1 + 49 main and 20
// second-stack SAN-M blocks of width 512, 4 heads, d_ff 2048, kernel 11; an
// adaptor of 2 blocks into width 1024; a decoder of 28 layers, hidden 1024,
// 16 query and 8 KV heads of 128, ffn 3072, vocabulary 151936; Q8_0
// matrices), on the CPU at 1, 2 and 4 threads:
//   BM_Frontend     the LFR filter banks of 30 s;
//   BM_Encode       the encoder and adaptor of 10 s and 30 s: milliseconds
//                   and GFLOP/s over their matrix products;
//   BM_EncodeBare   one ggml_mul_mat of the encoder's largest product (the
//                   feed-forward's first layer over the 30 s rows);
//   BM_Prefill      the prefill of a 30 s prompt;
//   BM_Step         one decode step at a cache fill of 512;
//   BM_Run          one transcribe_run over 30 s: real-time factor and steps
//                   (random weights rarely end a text);
//   BM_Batch        run_batch of 4 x 10 s against four single runs;
//   BM_Load         the model file loaded and freed.
// The ratio of the encoder to its bare product is printed at exit (goal: at
// least 70%). The model file is generated beside the executable at start
// and removed at exit.
#include <benchmark/benchmark.h>

#include "arch/funasr_nano/funasr_nano.hpp"
#include "bench_kit.hpp"
#include "devices.hpp"
#include "graph_helpers.hpp"
#include "kit/engine/funasr_nano_gguf.hpp"
#include "kit/engine/gguf_builder.hpp"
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

namespace fn = transcribe::funasr_nano;
namespace fs = std::filesystem;

// The static is built on the first call and shared from then on. The generated model file and the
// FLOP counts both read their dimensions here, so changing the fixture keeps the two in step.
const testkit::FunAsrNanoFixture& fixture() {
  static const testkit::FunAsrNanoFixture f = testkit::funasr_nano_bench_fixture();
  return f;
}

// One instance serves each benchmark in this file, BM_Load included. The lambda receives the path
// to fill, which leaves the choice of location to BenchModel.
bench_kit::BenchModel& bench_model() {
  static bench_kit::BenchModel model("funasr_nano_bench", "funasr_nano.gguf", [](const std::filesystem::path& path) { testkit::funasr_nano_gguf(fixture()).write(path); });
  return model;
}
// Can be null, so a caller checks it before reading a member. BM_EncodeBare does so ahead of
// bare_gflops, which dereferences the result directly.
const fn::FunAsrNanoModel* the_model() { return bench_model().as<const fn::FunAsrNanoModel>(); }

// Takes the thread count from the benchmark's first argument, so each benchmark that uses it must
// be registered with threads first. Members initialise in declaration order: session has to stay
// above nano, because nano is read out of it.
struct Setup {
  explicit Setup(benchmark::State& state)
      : model(dynamic_cast<const fn::FunAsrNanoModel*>(bench_model().get())), session(state, bench_model().get(), static_cast<int>(state.range(0))), nano(session.get()) {}
  // Must be tested before model or nano is used; either one is null when the file did not load as
  // this model type or no session came about.
  bool ok() const { return model != nullptr && nano != nullptr; }
  const fn::FunAsrNanoModel* model = nullptr;
  bench_kit::BenchSession<fn::FunAsrNanoSession> session;
  fn::FunAsrNanoSession* nano = nullptr;
};

// Holds two rates keyed by thread count: BM_Encode fills measured and BM_EncodeBare fills bare.
// Both have to use the same keys for a ratio to be formed per thread count.
bench_kit::EncoderShare g_encoder;

// Matrix-product work of the encoder and adaptor over T rows.
double encode_flops(int T) {
  // A product of an [a x b] matrix with T rows counts as 2 * T * a * b, one multiply and one add
  // per element. Convolutions, norms and softmax are left out although their time is measured,
  // which lowers the resulting rate.
  const testkit::FunAsrNanoFixture& f = fixture();
  const double D = f.d_input(), d = f.d_model, F = f.d_ff, L = f.llm_dim(), P = f.pre_ffn, B = f.block_ffn;
  // The terms are the fused query, key and value projection (in to 3d), the output projection, the
  // two attention products that grow with T squared, and the two feed-forward layers. At T = 500,
  // d = 512 and F = 2048 the last term is 4 * 500 * 512 * 2048, about 2.1 GFLOP per block.
  auto sanm = [&](double in) { return 2.0 * T * in * 3 * d + 2.0 * T * d * d + 2 * 2.0 * T * T * d + 2 * 2.0 * T * d * F; };
  // Only the first block reads the wider input D; the other main blocks and the whole second stack
  // work at width d, hence the minus one.
  double flops = sanm(D) + (f.n_blocks - 1 + f.tp_blocks) * sanm(d);
  // The adaptor's two linear layers, d to P and P to L.
  flops += 2.0 * T * d * P + 2.0 * T * P * L;
  // In the adaptor blocks the four L x L products are query, key, value and output; the attention
  // pair and the feed-forward pair follow as in sanm.
  flops += f.adaptor_blocks * (4 * 2.0 * T * L * L + 2 * 2.0 * T * T * L + 2 * 2.0 * T * L * B);
  return flops;
}

// Times a [k x m] weight of type ta against n columns of F32 on the device the model itself uses,
// so that both sides of the ratio run on the same hardware. The model must have loaded.
double bare_gflops(ggml_type ta, int64_t k, int64_t m, int64_t n, int threads, int repeats) {
  return bench_kit::bare_gflops(the_model()->devices.primary, {ta, k, m, GGML_TYPE_F32, n}, threads, repeats);
}

void BM_Frontend(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  const std::vector<float> pcm = bench_kit::speech_like(30);
  int T = 0;
  // The sample count is written out as 30 s at 16 kHz, 480000 samples, so the clip above must stay
  // at 30 s or longer. The features go to the session's own buffer, as they do in BM_Encode.
  for (auto _ : state) T = transcribe::kaldi_fbank_lfr(*setup.model->frontend, pcm.data(), 30 * 16000, setup.nano->features);
  state.counters["lfr_rows"] = T;
}

// The filter banks are computed once, before the loop, and reach the encoder through the session's
// features buffer; only encode_single is inside the timed span.
void BM_Encode(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  fn::FunAsrNanoSession& s = *setup.nano;
  const int secs = static_cast<int>(state.range(1));
  const std::vector<float> pcm = bench_kit::speech_like(secs);
  const int T = transcribe::kaldi_fbank_lfr(*setup.model->frontend, pcm.data(), static_cast<int64_t>(pcm.size()),
                                            s.features);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    int A = 0;
    if (fn::encode_single(s, *setup.model, T, A) != 0) {
      state.SkipWithError("encode failed");
      break;
    }
    const double one = bench_kit::elapsed(start);
    seconds += one;
    // The registration uses manual time, so the library knows only what is reported here.
    state.SetIterationTime(one);
  }
  // Total work over total seconds: the FLOPs of one pass times the number of passes, divided by
  // the summed time.
  const double gflops = encode_flops(T) * static_cast<double>(state.iterations()) / seconds / 1e9;
  state.counters["lfr_rows"] = T;
  state.counters["GFLOP/s"] = gflops;
  // The bare product runs over the rows of 30 s, so only the 30 s result is comparable; the 10 s
  // runs must not overwrite it.
  if (secs == 30) g_encoder.measured[static_cast<int>(state.range(0))] = gflops;
  s.release_compute();
}

// Needs no session, so it checks the model itself instead of going through Setup.
void BM_EncodeBare(benchmark::State& state) {
  if (the_model() == nullptr) {
    state.SkipWithError("model failed");
    return;
  }
  const testkit::FunAsrNanoFixture& f = fixture();
  double g = 0;
  // The 500 columns are the rows of 30 s, the same count BM_Prefill starts from. The rate comes
  // from the timing inside bare_gflops over 3 repeats, not from the library's clock.
  for (auto _ : state) g = bare_gflops(GGML_TYPE_Q8_0, f.d_model, f.d_ff, 500, static_cast<int>(state.range(0)), 3);
  state.counters["GFLOP/s"] = g;
  g_encoder.bare[static_cast<int>(state.range(0))] = g;
}

void BM_Prefill(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  fn::FunAsrNanoSession& s = *setup.nano;
  const auto& hp = setup.model->hparams;
  // Turns the 500 encoder rows of a 30 s clip into the number of audio positions in the prompt.
  const int A = fn::audio_token_count(500, true);  // 30 s
  std::vector<int32_t> ids;
  int prefix = 0;
  // Fills ids with the whole prompt, audio positions included, and prefix with the number of
  // tokens ahead of the audio. What follows the audio is therefore T - prefix - A tokens.
  fn::build_prompt(setup.model->tokenizer_, setup.model->chat_ids, "", nullptr, false, A, ids, prefix);
  const int T = static_cast<int>(ids.size());
  // A constant stands in for real embeddings: the amount of work depends on the shape, A x
  // dec_hidden, and not on the values.
  const std::vector<float> audio(static_cast<size_t>(A) * hp.dec_hidden, 0.01f);
  std::vector<int32_t> pos(static_cast<size_t>(T));
  for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
  const std::vector<ggml_fp16_t> mask = transcribe::chat_causal_mask(T);
  for (auto _ : state) {
    // Context and graph are made anew on each pass, but outside the timed span.
    if (transcribe::new_compute_ctx(s, transcribe::fixed_graph_budget(0, static_cast<size_t>(16) << 20)) != 0 || fn::ensure_sched(s, *setup.model, true) != 0) break;
    transcribe::ChatPrefillGraph g = fn::build_decoder_graph(s.compute_ctx, setup.model->weights, hp, s.kv, T, A,
                                                             prefix, T - prefix - A, s.decoder_use_flash, true);
    // The scheduler has to drop its previous allocation before it can place a new graph.
    ggml_backend_sched_reset(s.sched);
    if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
      state.SkipWithError("prefill failed");
      break;
    }
    // Inputs can be written only after the allocation above, since the tensors have no memory
    // before it. Token ids, floats and positions take 4 bytes per element, the half-precision mask
    // 2.
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * 4);
    ggml_backend_tensor_set(g.enc_out, audio.data(), 0, audio.size() * 4);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * 4);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * 2);
    transcribe::sched_set_n_threads(s.sched, s.n_threads);
    // Only the compute call is timed; graph building, allocation and uploads are excluded.
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_sched_graph_compute(s.sched, g.graph);
    state.SetIterationTime(bench_kit::elapsed(start));
  }
  state.counters["T_prompt"] = T;
  s.release_compute();
}

// Builds one step graph and runs it repeatedly on the same cache row, so the fill stays at the
// requested value however many iterations run.
void BM_Step(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  fn::FunAsrNanoSession& s = *setup.nano;
  const int fill = static_cast<int>(state.range(1));
  // Cache rows the step graph attends over. The fill must stay below this, or the mask loop would
  // write past its end.
  const int n_kv = 1024;
  if (transcribe::new_compute_ctx(s, transcribe::fixed_graph_budget(0, static_cast<size_t>(8) << 20)) != 0 || fn::ensure_sched(s, *setup.model, true) != 0) {
    state.SkipWithError("setup failed");
    return;
  }
  transcribe::ChatStepGraph g =
      fn::build_step_graph(s.compute_ctx, setup.model->weights, setup.model->hparams, s.kv, n_kv, s.decoder_use_flash);
  ggml_backend_sched_reset(s.sched);
  if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    state.SkipWithError("graph failed");
    return;
  }
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
  // The bound is inclusive because the step also attends to the row it writes itself: a fill of
  // 512 opens entries 0 to 512, 513 in all, and leaves the rest at minus infinity.
  for (int i = 0; i <= fill; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  const int32_t token = 300, pos = fill;
  const int64_t row = fill;
  int32_t next = 0;
  transcribe::sched_set_n_threads(s.sched, s.n_threads);
  // The uploads and the argmax read count towards the step, as a real decode loop pays for them
  // with each token.
  for (auto _ : state) {
    ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_sched_graph_compute(s.sched, g.graph);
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
    // Reaching the output limit or the repetition stop is a normal end for random weights, so
    // these two statuses still count as valid timings.
    if (st != 0 && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED && st != TRANSCRIBE_ERR_OUTPUT_REPETITION)
      state.SkipWithError("run failed");
    seconds += bench_kit::elapsed(start);
  }
  // Mean seconds per run over the 30 s of audio: 6 s per run gives 0.2, and values below 1 are
  // faster than real time.
  state.counters["RTF"] = seconds / static_cast<double>(state.iterations()) / 30.0;
  state.counters["steps"] = setup.nano->kv.n_past;
}

// Each iteration times the batch and then the four single runs on the same clips and session, so
// both see equal input.
void BM_Batch(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  const bench_kit::Utterances utterances(4, 10, 11);
  const std::vector<std::vector<float>>& audio = utterances.audio;
  const std::vector<const float*>& pcm = utterances.pcm;
  const std::vector<int32_t>& counts = utterances.counts;
  double batch = 0, single = 0;
  for (auto _ : state) {
    // Clears the results of the previous iteration before the batch call, outside the timed span.
    setup.nano->batch_results.clear();
    auto start = std::chrono::steady_clock::now();
    fn::run_batch(setup.nano, pcm.data(), counts.data(), 4, nullptr);
    const double one = bench_kit::elapsed(start);
    batch += one;
    start = std::chrono::steady_clock::now();
    for (const auto& a : audio) transcribe_run(setup.session.raw(), a.data(), static_cast<int32_t>(a.size()), nullptr);
    single += bench_kit::elapsed(start);
    // The time reported to the library is the batch alone; the single runs appear only in the
    // singles_s counter.
    state.SetIterationTime(one);
  }
  state.counters["batch_s"] = batch / static_cast<double>(state.iterations());
  state.counters["singles_s"] = single / static_cast<double>(state.iterations());
}

// The argument is the thread count that Setup reads. The iteration count is fixed so that the
// library does not repeat slow passes to reach its minimum time.
BENCHMARK(BM_Frontend)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
// Argument pairs are threads, then seconds of audio. UseManualTime has to accompany the
// SetIterationTime call in the function.
BENCHMARK(BM_Encode)
    ->Args({1, 10})
    ->Args({2, 10})
    ->Args({4, 10})
    ->Args({1, 30})
    ->Args({2, 30})
    ->Args({4, 30})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeBare)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Prefill)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// The second argument is the cache fill. Without manual time the library times the whole loop
// body, uploads included.
BENCHMARK(BM_Step)->Args({1, 512})->Args({2, 512})->Args({4, 512})->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) { bench_kit::load_benchmark(state, bench_model()); }
BENCHMARK(BM_Load)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Handing over g_encoder lets run_main report the ratio after the benchmarks have filled it.
int main(int argc, char** argv) { return bench_kit::run_main(argc, argv, {&g_encoder}); }
