// moss_bench: a random-weight model of the family's scale (encoder 24 layers
// of width 1024, 16 heads, ffn 4096, 128 mels, 1500 positions, merge 4;
// decoder 28 layers, hidden 1024, 16 query and 8 KV heads of 128, ffn 3072;
// Q8_0 matrices, F16 kernels), on the CPU at 1, 2 and 4 threads:
//   BM_Mel            the log-mel features of one 30 s window;
//   BM_Encode         the encoder graph of one window (3000 frames):
//                     milliseconds and GFLOP/s over its matrix products;
//   BM_EncodeBare     one ggml_mul_mat of the encoder's largest product
//                     (fc1, Q8_0, over 1500 frames);
//   BM_Adaptor        the merge and the adaptor of one window;
//   BM_Prefill        the prefill of a 30 s prompt in one graph;
//   BM_PrefillChunked the same prompt in chunks of 128;
//   BM_Step           one decode step at a cache fill of 512;
//   BM_Run            transcribe_run over 5 s and 30 s (both one window):
//                     real-time factor and steps (random weights rarely
//                     end a text);
//   BM_Batch          run_batch of 4 x 10 s against four single runs;
//   BM_Load           the model file loaded and freed.
// The encoder's ratio to its bare product is printed at exit (goal: at
// least 70%). The model file is generated beside the executable at start
// and removed at exit.
#include <benchmark/benchmark.h>

#include "arch/moss/moss.hpp"
#include "bench_kit.hpp"
#include "devices.hpp"
#include "graph_helpers.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/moss_gguf.hpp"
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

namespace mo = transcribe::moss;
namespace fs = std::filesystem;

// Built once on the first call. The model file, the FLOP count and the sizes of the synthetic
// inputs all read this one fixture, so changing it keeps them in step.
const testkit::MossFixture& fixture() {
  static const testkit::MossFixture f = testkit::moss_bench_fixture();
  return f;
}

// One static object, so the benchmarks here share a single model file. The lambda gets the path to
// write and fills it with a GGUF built from the fixture.
bench_kit::BenchModel& bench_model() {
  static bench_kit::BenchModel model("moss_bench", "moss.gguf", [](const std::filesystem::path& path) { testkit::moss_gguf(fixture()).write(path); });
  return model;
}
// Can be null when the model did not load, so check the result before using it; BM_EncodeBare
// does.
const mo::MossModel* the_model() { return bench_model().as<const mo::MossModel>(); }

// Binds the shared model to a session for one benchmark. The thread count is the benchmark's first
// argument, so each registration that uses Setup must pass threads first. The members are
// initialised in the order they are declared, and moss is taken from session, so session has to
// stay above it.
struct Setup {
  explicit Setup(benchmark::State& state)
      : model(dynamic_cast<const mo::MossModel*>(bench_model().get())), session(state, bench_model().get(), static_cast<int>(state.range(0))), moss(session.get()) {}
  // Either pointer is null when the load or the session failed, or when the object has another
  // type. Callers return before touching them.
  bool ok() const { return model != nullptr && moss != nullptr; }
  const mo::MossModel* model = nullptr;
  bench_kit::BenchSession<mo::MossSession> session;
  mo::MossSession* moss = nullptr;
};

// BM_Encode writes measured and BM_EncodeBare writes bare, both keyed by thread count. The ratio
// can only be formed for thread counts that both have run.
bench_kit::EncoderShare g_encoder;

// Counts a multiply-add as two operations. The first line covers two convolutions of kernel 3, one
// at the full frame rate and one giving half the frames. Each layer then adds four D x D
// projections, two T x T attention products and the two feed-forward products. For 3000 frames, T
// is 1500 and a layer costs 12.6 + 9.2 + 25.2 = 47.0 G, so 24 layers and the convolutions come to
// about 1139 G.
double encoder_flops(int frames) {
  const testkit::MossFixture& f = fixture();
  const double T = frames / 2, D = f.d_model, F = f.enc_ffn;
  double flops = 2.0 * frames * 3 * f.mel_bins * D + 2.0 * T * 3 * D * D;
  flops += f.enc_layers * (4 * 2.0 * T * D * D + 2 * 2.0 * T * T * D + 2 * 2.0 * T * D * F);
  return flops;
}

// The product of a k x m matrix of type ta with a k x n matrix of type tb; k is the shared
// dimension. It dereferences the model without a check, so the caller must have ruled out null.
double bare_gflops(ggml_type ta, int64_t k, int64_t m, ggml_type tb, int64_t n, int threads, int repeats) {
  return bench_kit::bare_gflops(the_model()->devices.primary, {ta, k, m, tb, n}, threads, repeats);
}

// Gives the session a new compute context of mib MiB (16 becomes 16777216 bytes) and makes sure it
// has a scheduler. It must come before a graph is built, because the builders place their tensors
// in s.compute_ctx. On failure the benchmark is marked as skipped and the caller must leave its
// loop.
bool ready(benchmark::State& state, mo::MossSession& s, const mo::MossModel& m, int mib) {
  if (transcribe::new_compute_ctx(s, transcribe::fixed_graph_budget(0, static_cast<size_t>(mib) << 20)) != 0 || mo::ensure_scheduler(s, m) != 0) {
    state.SkipWithError("setup failed");
    return false;
  }
  return true;
}

// Only allocates the graph; the caller uploads the inputs and runs it. The reset drops the
// scheduler's previous allocation, which must happen before another graph is allocated. Inputs can
// be set only after this returns true, since until then their tensors have no memory.
bool compute(benchmark::State& state, mo::MossSession& s, ggml_cgraph* g) {
  ggml_backend_sched_reset(s.sched);
  if (g == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g)) {
    state.SkipWithError("graph failed");
    return false;
  }
  return true;
}

// The features go into the session's own mel vector, so its storage can be reused from one
// iteration to the next. The frames counter shows the count from the last call.
void BM_Mel(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  const std::vector<float> pcm = bench_kit::speech_like(30);
  int n_mels = 0, n_frames = 0;
  for (auto _ : state)
    setup.model->mel_frontend->compute(pcm.data(), pcm.size(), setup.moss->mel, &n_mels, &n_frames,
                                       static_cast<int>(state.range(0)));
  state.counters["frames"] = n_frames;
}

// Only the graph computation is timed. Making the context, building and allocating the graph and
// uploading the input all happen before the clock starts.
void BM_Encode(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  mo::MossSession& s = *setup.moss;
  const int frames = 3000;
  const std::vector<float> mel(static_cast<size_t>(frames) * fixture().mel_bins, 0.1f);
  double seconds = 0;
  for (auto _ : state) {
    if (!ready(state, s, *setup.model, 16)) break;
    mo::MossEncoderGraph g = mo::build_encoder_graph(s.compute_ctx, setup.model->weights, setup.model->hparams, frames,
                                                     s.encoder_use_flash != 0);
    if (!compute(state, s, g.graph)) break;
    // The byte count comes from the tensor, so mel must hold at least that much; it has 3000 x 128
    // = 384000 floats.
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
    transcribe::sched_set_n_threads(s.sched, s.n_threads);
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_sched_graph_compute(s.sched, g.graph);
    const double one = bench_kit::elapsed(start);
    seconds += one;
    state.SetIterationTime(one);
  }
  // Total operations over total seconds: one pass of 1139 G in 10 s gives about 114 GFLOP/s.
  const double gflops = encoder_flops(frames) * static_cast<double>(state.iterations()) / seconds / 1e9;
  state.counters["GFLOP/s"] = gflops;
  g_encoder.measured[static_cast<int>(state.range(0))] = gflops;
  s.release_compute();
}

// Needs the model's device but no session, so it skips Setup and passes the thread count directly.
// By the counting of encoder_flops, one such product is 2 x 1024 x 4096 x 1500 = 12.6 G
// operations.
void BM_EncodeBare(benchmark::State& state) {
  if (the_model() == nullptr) {
    state.SkipWithError("model failed");
    return;
  }
  const testkit::MossFixture& f = fixture();
  double g = 0;
  for (auto _ : state)
    g = bare_gflops(GGML_TYPE_Q8_0, f.d_model, f.enc_ffn, GGML_TYPE_F32, 1500, static_cast<int>(state.range(0)), 2);
  state.counters["GFLOP/s"] = g;
  g_encoder.bare[static_cast<int>(state.range(0))] = g;
}

// Follows the same steps as BM_Encode, but feeds 1500 constant rows of d_model values in place of
// real encoder output, so the encoder's cost stays out of the figure.
void BM_Adaptor(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  mo::MossSession& s = *setup.moss;
  const std::vector<float> frames(static_cast<size_t>(1500) * fixture().d_model, 0.1f);
  for (auto _ : state) {
    if (!ready(state, s, *setup.model, 16)) break;
    mo::MossAdaptorGraph g = mo::build_adaptor_graph(s.compute_ctx, setup.model->weights, setup.model->hparams, 1500);
    if (!compute(state, s, g.graph)) break;
    ggml_backend_tensor_set(g.merge_in, frames.data(), 0, ggml_nbytes(g.merge_in));
    transcribe::sched_set_n_threads(s.sched, s.n_threads);
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_sched_graph_compute(s.sched, g.graph);
    state.SetIterationTime(bench_kit::elapsed(start));
  }
  s.release_compute();
}

// The prompt of one 30 s window with zero audio rows.
struct Prompt {
  std::vector<int32_t> ids;
  std::vector<float> dense;
  std::vector<float> keep;
  // 480000 samples are 30 s at 16 kHz. build_prompt must run first: it fills ids and the audio
  // positions, and injection_inputs needs both to lay the rows out over the prompt's length. Every
  // audio row holds the constant 0.01.
  explicit Prompt(const mo::MossModel& m) {
    std::vector<int32_t> positions;
    const int n_audio = mo::audio_tokens(480000, m.hparams);
    mo::build_prompt(m.hparams, n_audio, ids, positions, nullptr);
    const std::vector<float> rows(static_cast<size_t>(n_audio) * m.hparams.dec_hidden_size, 0.01f);
    mo::injection_inputs(positions, rows, m.hparams.dec_hidden_size, static_cast<int>(ids.size()), dense, keep);
  }
};

void BM_Prefill(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  mo::MossSession& s = *setup.moss;
  const Prompt p(*setup.model);
  const int T = static_cast<int>(p.ids.size());
  for (auto _ : state) {
    if (!ready(state, s, *setup.model, 16)) break;
    mo::MossDecoderGraph g =
        mo::build_decoder_graph(s.compute_ctx, setup.model->weights, setup.model->hparams, s.kv, T, true, true);
    if (!compute(state, s, g.graph)) break;
    // The factors of 4 here and below are the bytes of an int32 or a float.
    ggml_backend_tensor_set(g.input_ids, p.ids.data(), 0, p.ids.size() * 4);
    ggml_backend_tensor_set(g.audio_dense, p.dense.data(), 0, p.dense.size() * 4);
    ggml_backend_tensor_set(g.keep_mask, p.keep.data(), 0, p.keep.size() * 4);
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * 4);
    // One half float for each pair of prompt positions, hence the 2 bytes an entry in the upload.
    // The size grows with the square of T: 400 tokens need 320000 bytes.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
    transcribe::causal_lm_prefill_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * 2);
    transcribe::sched_set_n_threads(s.sched, s.n_threads);
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_sched_graph_compute(s.sched, g.graph);
    state.SetIterationTime(bench_kit::elapsed(start));
  }
  state.counters["T_prompt"] = T;
  s.release_compute();
}

// The clock covers the whole prefill_chunked call, including whatever graph building and uploads
// it does, whereas BM_Prefill times the computation alone. Keep this in mind when comparing the
// two.
void BM_PrefillChunked(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  mo::MossSession& s = *setup.moss;
  const Prompt p(*setup.model);
  std::vector<float> logits;
  for (auto _ : state) {
    if (!ready(state, s, *setup.model, 16)) break;
    transcribe::sched_set_n_threads(s.sched, s.n_threads);
    const auto start = std::chrono::steady_clock::now();
    if (mo::prefill_chunked(s, *setup.model, p.ids, p.dense, p.keep, 128, logits) != 0) {
      state.SkipWithError("chunked prefill failed");
      break;
    }
    state.SetIterationTime(bench_kit::elapsed(start));
  }
  state.counters["T_prompt"] = static_cast<double>(p.ids.size());
  s.release_compute();
}

// The graph is built once and run again in each iteration. Token, position and cache row stay
// fixed and the result is not fed back, so every iteration does the same step. There is no manual
// clock, so the uploads and the read of the result count too.
void BM_Step(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  mo::MossSession& s = *setup.moss;
  const int fill = 512;
  const int n_kv = 1024;
  if (!ready(state, s, *setup.model, 8)) return;
  mo::MossStepGraph g = mo::build_step_graph(s.compute_ctx, setup.model->weights, setup.model->hparams, s.kv, n_kv,
                                             s.decoder_use_flash != 0);
  if (!compute(state, s, g.graph)) return;
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
  // Zero lets a cache slot be attended to and minus infinity hides it. The bound is inclusive:
  // slots 0 to 512 are open, the 512 filled ones and the step's own, and the other 511 stay
  // hidden.
  for (int i = 0; i <= fill; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  const int32_t token = 300, pos = fill;
  const int64_t row = fill;
  int32_t next = 0;
  transcribe::sched_set_n_threads(s.sched, s.n_threads);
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
  const int seconds_in = static_cast<int>(state.range(1));
  const std::vector<float> pcm = bench_kit::speech_like(seconds_in);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const transcribe_status st =
        transcribe_run(setup.session.raw(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
    // A text cut off at the limit or stopped for repetition is still a full run for timing, and
    // random weights often end that way. Any other nonzero status is a failure.
    if (st != 0 && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED && st != TRANSCRIBE_ERR_OUTPUT_REPETITION)
      state.SkipWithError("run failed");
    seconds += bench_kit::elapsed(start);
  }
  // Processing time per second of audio: 30 s transcribed in 15 s gives 0.5, and below 1 is faster
  // than real time.
  state.counters["RTF"] = seconds / static_cast<double>(state.iterations()) / seconds_in;
  state.counters["steps"] = setup.moss->kv.n_past;
}

// Both ways run on the same session and the same audio. The reported time is the batch's; the
// single runs appear only in their counter.
void BM_Batch(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  const bench_kit::Utterances utterances(4, 10, 11);
  // These are references into utterances, which must outlive them.
  const std::vector<std::vector<float>>& audio = utterances.audio;
  const std::vector<const float*>& pcm = utterances.pcm;
  const std::vector<int32_t>& counts = utterances.counts;
  double batch = 0, single = 0;
  for (auto _ : state) {
    setup.moss->batch_results.clear();
    auto start = std::chrono::steady_clock::now();
    mo::run_batch(setup.moss, pcm.data(), counts.data(), 4, nullptr);
    batch += bench_kit::elapsed(start);
    // Frees the batch's compute memory before the single runs, outside both timed spans.
    setup.moss->release_compute();
    start = std::chrono::steady_clock::now();
    for (const auto& a : audio) transcribe_run(setup.session.raw(), a.data(), static_cast<int32_t>(a.size()), nullptr);
    single += bench_kit::elapsed(start);
    state.SetIterationTime(batch);
  }
  state.counters["batch_s"] = batch / static_cast<double>(state.iterations());
  state.counters["singles_s"] = single / static_cast<double>(state.iterations());
}

BENCHMARK(BM_Mel)->Arg(1)->Arg(2)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
// UseManualTime reports what the body passes to SetIterationTime, so the two must be kept
// together.
BENCHMARK(BM_Encode)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeBare)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Adaptor)->Arg(1)->Arg(2)->Arg(4)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Prefill)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrefillChunked)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Step)->Arg(1)->Arg(2)->Arg(4)->Iterations(5)->Unit(benchmark::kMillisecond);
// Each pair is threads, then seconds of audio.
BENCHMARK(BM_Run)
    ->Args({1, 5})
    ->Args({2, 5})
    ->Args({4, 5})
    ->Args({1, 30})
    ->Args({2, 30})
    ->Args({4, 30})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// The 4 is the thread count; the number of utterances is fixed in the body.
BENCHMARK(BM_Batch)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) { bench_kit::load_benchmark(state, bench_model()); }
BENCHMARK(BM_Load)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_kit::run_main(argc, argv, {&g_encoder}); }
