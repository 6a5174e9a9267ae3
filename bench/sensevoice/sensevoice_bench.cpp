// sensevoice_bench: a random-weight model at the small model's shape (80
// mels x 7 = 560 inputs, 1 + 49 main blocks and 20 second-stack blocks of
// width 512, 4 heads, d_ff 2048, kernel 11, a vocabulary of 25000; F16
// matrices and kernels), on the CPU at 1, 2 and 4 threads:
//   BM_Frontend        the filter banks of 30 s of audio (one thread);
//   BM_BatchFeatures   the features of four 10 s utterances through
//                      parallel_for;
//   BM_Encode          one encoder pass over 10 s and 30 s: milliseconds
//                      and GFLOP/s of its matrix products;
//   BM_BareMatMul      one ggml_mul_mat of the encoder's largest product
//                      shape (the CTC head over 10 s: F16 [512, 25000] by
//                      F32 [512, 171]), the ceiling the encoder is compared
//                      with (the ratio is printed at exit);
//   BM_Run             one transcribe_run over 10 s: the real-time factor;
//   BM_Batch4 / BM_Single4  run_batch of four 10 s utterances against four
//                      single runs;
//   BM_Load            the model file loaded and freed.
// The model file is generated beside the executable at start and removed
// at exit.
#include <benchmark/benchmark.h>

#include "arch/sensevoice/sensevoice.hpp"
#include "bench_kit.hpp"
#include "devices.hpp"
#include "graph_helpers.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/sensevoice_gguf.hpp"
#include "threads.hpp"
#include "transcribe.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

namespace sv = transcribe::sensevoice;

// Built on the first call and shared until exit. The model file and the size formulas below read
// the same object, so a changed shape reaches both the generated weights and the operation counts.
const testkit::SenseVoiceFixture& fixture() {
  static const testkit::SenseVoiceFixture f = testkit::sensevoice_bench_fixture();
  return f;
}

// The static is created on first use, so the benchmarks here share one model file. The writer
// takes its shape from fixture().
bench_kit::BenchModel& bench_model() {
  static bench_kit::BenchModel model("sensevoice_bench", "sensevoice.gguf", [](const std::filesystem::path& path) { testkit::sensevoice_gguf(fixture()).write(path); });
  return model;
}

// Members are initialised in the order of their declaration: sensevoice is taken from session, so
// session must stay declared before it. The pointers are plain views; the model belongs to
// bench_model() and the session to its wrapper.
struct Setup {
  explicit Setup(benchmark::State& state, int threads)
      : model(dynamic_cast<const sv::SenseVoiceModel*>(bench_model().get())), session(state, bench_model().get(), threads), sensevoice(session.get()) {}
  // dynamic_cast gives null both for a null model and for one of another type, so this covers a
  // failed load as well. Callers return before touching either pointer when it is false.
  bool ok() const { return model != nullptr && sensevoice != nullptr; }
  const sv::SenseVoiceModel* model = nullptr;
  bench_kit::BenchSession<sv::SenseVoiceSession> session;
  sv::SenseVoiceSession* sensevoice = nullptr;
};

// LFR rows plus the prefix for n samples.
int64_t positions(int64_t n) {
  const testkit::SenseVoiceFixture& f = fixture();
  // Only whole windows count, so a tail too short for another hop adds no frame; n must be at
  // least win_length for the count to make sense.
  const int64_t frames = (n - f.win_length) / f.hop_length + 1;
  // The division rounds up, so a last incomplete group still gives a row: with lfr_n of 6, 13
  // frames give 18 / 6 = 3 rows. The 4 is the prefix; for 10 s, 167 rows plus 4 make the 171
  // positions named at the top.
  return (frames + f.lfr_n - 1) / f.lfr_n + 4;
}

// Floating-point operations of the encoder's matrix products over Tp
// positions (the attention products included).
double encoder_flops(int64_t Tp) {
  const testkit::SenseVoiceFixture& f = fixture();
  const double T = static_cast<double>(Tp), d = f.d_model, D = f.input_width(), F = f.d_ff;
  // The leading 2 counts a multiplication and an addition. The terms are, in order, the query, key
  // and value projections from input width W, the output projection, the attention scores with the
  // weighted values, and the two feed-forward matrices. For W = d = 512, F = 2048 and T = 171 this
  // is about 1.14e9.
  auto block = [&](double W) { return 2 * T * W * 3 * d + 2 * T * d * d + 2 * 2 * T * T * d + 2 * 2 * T * d * F; };
  // The first block takes the wide stacked input D, while the rest of the main stack and the
  // second stack work at width d.
  double flops = block(D) + (f.n_blocks - 1 + f.tp_blocks) * block(d);
  // The last term is the output head over the vocabulary: 2 x 171 x 512 x 25000 is about 4.38e9
  // operations for 10 s.
  return flops + 2 * T * d * f.vocab;
}

// BM_Encode fills `measured` and BM_BareMatMul fills `bare`, both keyed by thread count, and main
// hands the object to run_main. A thread count needs both benchmarks to have run before its two
// figures can be compared.
bench_kit::EncoderShare g_encoder("encoder (10 s)");

void BM_Frontend(benchmark::State& state) {
  const auto* model = dynamic_cast<const sv::SenseVoiceModel*>(bench_model().get());
  if (model == nullptr) {
    state.SkipWithError("model failed");
    return;
  }
  const std::vector<float> pcm = bench_kit::speech_like(30);
  std::vector<float> rows;
  for (auto _ : state) {
    int32_t T = transcribe::kaldi_fbank_lfr(*model->frontend, pcm.data(), static_cast<int64_t>(pcm.size()), rows);
    benchmark::DoNotOptimize(T);
  }
  // `rows` is a flat array, so dividing its size by the floats per row gives the row count of the
  // last pass.
  state.counters["rows"] = static_cast<double>(rows.size()) / fixture().input_width();
}

void BM_BatchFeatures(benchmark::State& state) {
  const auto* model = dynamic_cast<const sv::SenseVoiceModel*>(bench_model().get());
  if (model == nullptr) {
    state.SkipWithError("model failed");
    return;
  }
  std::vector<std::vector<float>> pcm;
  for (unsigned i = 0; i < 4; ++i) pcm.push_back(bench_kit::speech_like(10, 7 + i));
  // The outer vector has its full size before the tasks start and each task writes only the
  // element of its own index, so the tasks need no lock. Growing it inside the callback would
  // break that.
  std::vector<std::vector<float>> rows(4);
  for (auto _ : state) {
    // The benchmark argument sets the thread count for the same four tasks. A task reports success
    // only if it produced at least one row.
    bool ok = transcribe::parallel_for(4, static_cast<int>(state.range(0)), [&](int i) {
      const auto& u = pcm[static_cast<size_t>(i)];
      return transcribe::kaldi_fbank_lfr(*model->frontend, u.data(), static_cast<int64_t>(u.size()),
                                         rows[static_cast<size_t>(i)]) > 0;
    });
    benchmark::DoNotOptimize(ok);
  }
}

void BM_Encode(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int seconds = static_cast<int>(state.range(1));
  Setup setup(state, threads);
  if (!setup.ok()) return;
  const std::vector<float> pcm = bench_kit::speech_like(seconds);
  int64_t encode_us = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (sv::run(setup.session.raw(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) != 0)
      state.SkipWithError("run failed");
    encode_us += setup.sensevoice->encode_us;
    // The reported time is the encoder time noted by the session, in seconds, so the feature work
    // inside the same run is left out. It takes effect only through UseManualTime at the
    // registration.
    state.SetIterationTime(static_cast<double>(setup.sensevoice->encode_us) / 1e6);
    benchmark::DoNotOptimize(start);
  }
  const double s = static_cast<double>(encode_us) / 1e6 / static_cast<double>(state.iterations());
  // One pass's operations are divided by the mean encoder seconds of a pass. 1e11 operations in
  // 0.5 s would show as 200 GFLOP/s.
  const double gflops = encoder_flops(positions(static_cast<int64_t>(pcm.size()))) / s / 1e9;
  state.counters["GFLOP/s"] = gflops;
  // Only the 10 s case is kept, because the bare product is sized for 160000 samples, which is 10
  // s at 16 kHz.
  if (seconds == 10) g_encoder.measured[threads] = gflops;
  setup.sensevoice->release_compute();
}

void BM_BareMatMul(benchmark::State& state) {
  const auto* model = dynamic_cast<const sv::SenseVoiceModel*>(bench_model().get());
  if (model == nullptr) {
    state.SkipWithError("model failed");
    return;
  }
  const testkit::SenseVoiceFixture& f = fixture();
  const int64_t Tp = positions(160000);
  // The last field is no_alloc: the context holds only tensor and graph records, with room for 8
  // tensors and one graph. The data gets its memory from the backend buffer below, so more tensors
  // here need a larger count.
  ggml_init_params p{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, f.d_model, f.vocab);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, f.d_model, Tp);
  ggml_tensor* y = transcribe::accumulate_f32(ggml_mul_mat(ctx, w, x));
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, y);
  // This backend is borrowed from the loaded model, so it is not freed at the end, unlike the
  // buffer and the context created here.
  ggml_backend_t cpu = model->devices.primary;
  // All tensors must exist before this call, which gives them their memory, and the weights and
  // inputs can be set only after it.
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  std::vector<ggml_fp16_t> wv(static_cast<size_t>(ggml_nelements(w)), ggml_fp32_to_fp16(0.01f));
  std::vector<float> xv(static_cast<size_t>(ggml_nelements(x)), 0.5f);
  ggml_backend_tensor_set(w, wv.data(), 0, ggml_nbytes(w));
  ggml_backend_tensor_set(x, xv.data(), 0, ggml_nbytes(x));
  const transcribe::BackendProcs procs = transcribe::backend_procs(cpu);
  // The thread setter is optional for a backend, hence the null check. The count is set on the
  // model's own backend and is not restored afterwards.
  if (procs.set_n_threads != nullptr) procs.set_n_threads(cpu, static_cast<int>(state.range(0)));
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(cpu, graph);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double flops = 2.0 * f.d_model * static_cast<double>(f.vocab) * static_cast<double>(Tp);
  // The product costs about 4.38e9 operations per pass, so 3 passes in 0.3 s would give 43.8
  // GFLOP/s.
  const double gflops = flops * static_cast<double>(state.iterations()) / seconds / 1e9;
  state.counters["GFLOP/s"] = gflops;
  g_encoder.bare[static_cast<int>(state.range(0))] = gflops;
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
}

void BM_Run(benchmark::State& state) {
  Setup setup(state, static_cast<int>(state.range(0)));
  if (!setup.ok()) return;
  const std::vector<float> pcm = bench_kit::speech_like(10);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (transcribe_run(setup.session.raw(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) != 0)
      state.SkipWithError("run failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // The mean time of a pass is divided by the 10 s of audio: 2 passes in 1 s give 0.05, and values
  // below 1 are faster than real time.
  state.counters["RTF"] = seconds / static_cast<double>(state.iterations()) / 10.0;
}

// `ptrs` points into the sample buffers of `pcm`, so the object must outlive each call that reads
// them, and a copy would still point at the original's audio. `ptrs` and `counts` share the index
// of `pcm`.
struct Four {
  Four() {
    for (unsigned i = 0; i < 4; ++i) pcm.push_back(bench_kit::speech_like(10, 11 + i));
    for (const auto& u : pcm) {
      ptrs.push_back(u.data());
      counts.push_back(static_cast<int32_t>(u.size()));
    }
  }
  std::vector<std::vector<float>> pcm;
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
};

void BM_Batch4(benchmark::State& state) {
  Setup setup(state, static_cast<int>(state.range(0)));
  if (!setup.ok()) return;
  const Four four;
  for (auto _ : state) {
    // Cleared before each batch, so a pass starts without the results of the previous one.
    setup.session->batch_results.clear();
    if (sv::run_batch(setup.session.raw(), four.ptrs.data(), four.counts.data(), 4, nullptr) != 0)
      state.SkipWithError("batch failed");
  }
}

// The four utterances are built exactly as in BM_Batch4 but run one after another, so the times of
// the two benchmarks compare directly at equal thread counts.
void BM_Single4(benchmark::State& state) {
  Setup setup(state, static_cast<int>(state.range(0)));
  if (!setup.ok()) return;
  const Four four;
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i)
      if (transcribe_run(setup.session.raw(), four.ptrs[static_cast<size_t>(i)], four.counts[static_cast<size_t>(i)],
                         nullptr) != 0)
        state.SkipWithError("run failed");
  }
}

BENCHMARK(BM_Frontend)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchFeatures)->Arg(1)->Arg(2)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
// The pairs are threads and seconds. The thread counts 1, 2 and 4 match those of BM_BareMatMul, so
// each 10 s figure has a bare one to stand against.
BENCHMARK(BM_Encode)
    ->Args({1, 10})->Args({2, 10})->Args({4, 10})->Args({1, 30})->Args({2, 30})->Args({4, 30})
    ->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareMatMul)->Arg(1)->Arg(2)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run)->Arg(1)->Arg(2)->Arg(4)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch4)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Single4)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) { bench_kit::load_benchmark(state, bench_model()); }
BENCHMARK(BM_Load)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_kit::run_main(argc, argv, {&g_encoder}); }
