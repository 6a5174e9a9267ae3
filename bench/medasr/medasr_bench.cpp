// medasr_bench: a random-weight model of about 100M parameters (17 layers of
// width 512, 8 heads, intermediate 2048, kernel 31, 128 mels, 512
// subsampling channels, 512 classes; Q8_0 matrices, F16 kernels) on the CPU
// at 1, 2 and 4 threads:
//   BM_Frontend        the log-mel features of 30 s of audio;
//   BM_Encode          one encoder pass over 10 s and 30 s: milliseconds and
//                      GFLOP/s of its matrix products;
//   BM_BareMatMul      one ggml_mul_mat of the encoder's largest product
//                      shape (a feed-forward up projection over 10 s: Q8_0
//                      [512, 2048] by F32 [512, 248]), the ceiling the
//                      encoder is compared with (the ratio is printed at
//                      exit);
//   BM_BatchNormUpload the per-run upload of the folded scales and shifts
//                      (2 x 17 x 512 floats);
//   BM_GreedyDecode    the host decode of 30 s of logits: microseconds per
//                      encoder frame;
//   BM_Run             one transcribe_run over 30 s: the real-time factor;
//   BM_Batch4 / BM_Single4  run_batch of four 10 s utterances against four
//                      single runs;
//   BM_Load            the model file loaded and freed.
// The model file is generated beside the executable at start and removed
// at exit.
#include <benchmark/benchmark.h>

#include "arch/medasr/medasr.hpp"
#include "bench_kit.hpp"
#include "devices.hpp"
#include "graph_helpers.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/medasr_gguf.hpp"
#include "transcribe.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

namespace ma = transcribe::medasr;

// The static is built on the first call and then shared, so the generated model file, the FLOP
// formulas and the bare product all take their sizes from one set of values.
const testkit::MedAsrFixture& fixture() {
  static const testkit::MedAsrFixture f = testkit::medasr_bench_fixture();
  return f;
}

// One model serves the whole program. The lambda captures nothing and reads the shape through
// fixture(), so a change of the fixture reaches the file and the formulas together.
bench_kit::BenchModel& bench_model() {
  static bench_kit::BenchModel model("medasr_bench", "medasr.gguf", [](const std::filesystem::path& path) { testkit::medasr_gguf(fixture()).write(path); });
  return model;
}

// What a case that runs the engine needs. Members are initialised in the order of their
// declaration, and `medasr` is taken from `session`, so it has to stay below it.
struct Setup {
  explicit Setup(benchmark::State& state, int threads)
      : model(dynamic_cast<const ma::MedAsrModel*>(bench_model().get())), session(state, bench_model().get(), threads), medasr(session.get()) {}
  // `model` is null when the cast fails, that is when there is no model or one of another family.
  // Cases test this before they touch `medasr`.
  bool ok() const { return model != nullptr && medasr != nullptr; }
  const ma::MedAsrModel* model = nullptr;
  bench_kit::BenchSession<ma::MedAsrSession> session;
  ma::MedAsrSession* medasr = nullptr;
};

// Counts only windows that lie wholly inside the n samples, with no padding at the ends. It
// expects n to be at least win_length.
int64_t feature_frames(int64_t n) { return (n - fixture().win_length) / fixture().hop_length + 1; }
// Length after one unpadded convolution of stride 2: with a kernel of 5, 10 frames would become
// (10 - 5) / 2 + 1 = 3. An input shorter than the kernel gives 0, as the division alone would
// round a small negative value up to 0 and leave 1.
int64_t after_conv(int64_t x) { return x >= fixture().sub_kernel ? (x - fixture().sub_kernel) / 2 + 1 : 0; }

// Floating-point operations of the encoder's matrix products (the
// attention products and the subsampling included).
double encoder_flops(int64_t n_samples) {
  const testkit::MedAsrFixture& f = fixture();
  const double F = static_cast<double>(feature_frames(n_samples));
  const double F1 = static_cast<double>(after_conv(feature_frames(n_samples)));
  // F, F1 and T are the lengths before, between and after the two strided convolutions; each
  // product below is counted over the length of its own output.
  const double T = static_cast<double>(after_conv(after_conv(feature_frames(n_samples))));
  const double H = f.hidden, I = f.intermediate, M = f.num_mels, S = f.sub_kernel, C = f.sub_channels;
  // A multiply-add counts as two operations. The terms are the projection of the mels to H, the
  // convolution H to H, the convolution H to C and the projection of C back to H.
  const double sub = 2 * F * M * H + 2 * F1 * S * H * H + 2 * T * S * H * C + 2 * T * C * H;
  // In order: two feed-forwards of two products each; the query, key, value and output
  // projections; the attention scores and their product with the values; the point-wise
  // convolutions, of which one widens to 2H and so counts double, giving the 3.
  const double block = 2 * T * 4 * H * I + 2 * T * 4 * H * H + 2 * 2 * T * T * H + 2 * T * 3 * H * H;
  return sub + f.n_layers * block + 2 * T * H * f.vocab;
}

// Filled by two cases under the same thread counts: BM_Encode writes `measured`, BM_BareMatMul
// writes `bare`. A thread count registered for only one of them has no partner to compare with.
bench_kit::EncoderShare g_encoder("encoder (10 s)");

void BM_Frontend(benchmark::State& state) {
  const ma::MedAsrModel* model = bench_model().as<const ma::MedAsrModel>();
  if (model == nullptr) {
    state.SkipWithError("model failed");
    return;
  }
  const std::vector<float> pcm = bench_kit::speech_like(30);
  std::vector<float> bands;
  int n_mels = 0, frames = 0;
  for (auto _ : state) {
    auto st = model->frontend->compute(pcm.data(), pcm.size(), bands, &n_mels, &frames,
                                       static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(st);
  }
  state.counters["frames"] = frames;
}

// Takes the thread count and the seconds of audio. The time reported is the encoder's own, read
// from the session after each run, so the features and the decode of the same run stay out of it.
void BM_Encode(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int seconds = static_cast<int>(state.range(1));
  Setup setup(state, threads);
  if (!setup.ok()) return;
  const std::vector<float> pcm = bench_kit::speech_like(seconds);
  int64_t encode_us = 0;
  for (auto _ : state) {
    if (ma::run(setup.session.raw(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) != 0)
      state.SkipWithError("run failed");
    encode_us += setup.medasr->encode_us;
    state.SetIterationTime(static_cast<double>(setup.medasr->encode_us) / 1e6);
  }
  // Mean seconds of one encoder pass: the sum is in microseconds and covers all iterations, while
  // encoder_flops counts a single pass.
  const double s = static_cast<double>(encode_us) / 1e6 / static_cast<double>(state.iterations());
  const double gflops = encoder_flops(static_cast<int64_t>(pcm.size())) / s / 1e9;
  state.counters["GFLOP/s"] = gflops;
  // Only the 10 s runs go into the comparison, because the bare product is sized for 10 s too. The
  // 30 s runs appear just as a counter.
  if (seconds == 10) g_encoder.measured[threads] = gflops;
  setup.medasr->release_compute();
}

void BM_BareMatMul(benchmark::State& state) {
  const ma::MedAsrModel* model = bench_model().as<const ma::MedAsrModel>();
  if (model == nullptr) {
    state.SkipWithError("model failed");
    return;
  }
  const testkit::MedAsrFixture& f = fixture();
  // 160000 samples are 10 s at 16 kHz, so the product has as many columns as the encoder has
  // frames in the 10 s runs.
  const int64_t T = after_conv(after_conv(feature_frames(160000)));
  // The last field is no_alloc: the context holds only tensor and graph descriptions, and the data
  // gets its memory from the backend buffer below. Values can therefore be set only after that
  // allocation.
  ggml_init_params p{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, f.hidden, f.intermediate);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, f.hidden, T);
  // The weight comes first, and both operands must agree in their first extent, here `hidden`. The
  // result is [intermediate, T].
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, y);
  ggml_backend_t cpu = model->devices.primary;
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  std::vector<float> wf(static_cast<size_t>(ggml_nelements(w)), 0.01f);
  std::vector<uint8_t> wq(ggml_nbytes(w));
  // Quantizes `intermediate` rows of `hidden` values each. The row length must be a multiple of
  // the Q8_0 block of 32 values; 512 gives 16 blocks.
  ggml_quantize_chunk(GGML_TYPE_Q8_0, wf.data(), wq.data(), 0, f.intermediate, f.hidden, nullptr);
  std::vector<float> xv(static_cast<size_t>(ggml_nelements(x)), 0.5f);
  ggml_backend_tensor_set(w, wq.data(), 0, ggml_nbytes(w));
  ggml_backend_tensor_set(x, xv.data(), 0, ggml_nbytes(x));
  const transcribe::BackendProcs procs = transcribe::backend_procs(cpu);
  // The setter is looked up at run time and may be absent; the backend then keeps the thread count
  // it has.
  if (procs.set_n_threads != nullptr) procs.set_n_threads(cpu, static_cast<int>(state.range(0)));
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(cpu, graph);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // With the shape 512 x 2048 over 248 columns this is 2 x 512 x 2048 x 248, about 0.52 GFLOP for
  // each iteration.
  const double flops = 2.0 * f.hidden * static_cast<double>(f.intermediate) * static_cast<double>(T);
  const double gflops = flops * static_cast<double>(state.iterations()) / seconds / 1e9;
  state.counters["GFLOP/s"] = gflops;
  g_encoder.bare[static_cast<int>(state.range(0))] = gflops;
  // The context owns only the descriptions, so the data buffer is freed separately. The backend
  // belongs to the model and is left alone.
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
}

void BM_BatchNormUpload(benchmark::State& state) {
  const ma::MedAsrModel* model = bench_model().as<const ma::MedAsrModel>();
  if (model == nullptr) {
    state.SkipWithError("model failed");
    return;
  }
  const int L = model->hparams.n_layers, H = model->hparams.hidden;
  // Room for a scale and a shift per layer and one tensor to spare: 35 for 17 layers. A further
  // tensor per layer needs a larger factor here.
  ggml_init_params p{ggml_tensor_overhead() * static_cast<size_t>(2 * L + 1), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  std::vector<ggml_tensor*> scale, shift;
  for (int l = 0; l < L; ++l) {
    scale.push_back(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H));
    shift.push_back(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H));
  }
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, model->devices.primary);
  // One iteration uploads all layers, 2 x 17 x 512 floats or 139,264 bytes. Each folded vector
  // must hold at least H floats, as that many are read from it.
  for (auto _ : state)
    for (int l = 0; l < L; ++l) {
      ggml_backend_tensor_set(scale[static_cast<size_t>(l)], model->weights.bn_scale[static_cast<size_t>(l)].data(), 0,
                              static_cast<size_t>(H) * sizeof(float));
      ggml_backend_tensor_set(shift[static_cast<size_t>(l)], model->weights.bn_shift[static_cast<size_t>(l)].data(), 0,
                              static_cast<size_t>(H) * sizeof(float));
    }
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
}

void BM_GreedyDecode(benchmark::State& state) {
  const testkit::MedAsrFixture& f = fixture();
  const int T = static_cast<int>(after_conv(after_conv(feature_frames(30 * 16000))));
  // The fixed seed gives every thread and run the same logits. Independent values make the best
  // class change at nearly every frame, so there are few repeats to merge.
  std::mt19937 rng(3);
  std::normal_distribution<float> logit(0.0f, 1.0f);
  std::vector<float> logits(static_cast<size_t>(T) * static_cast<size_t>(f.vocab));
  for (float& v : logits) v = logit(rng);
  std::vector<int32_t> ids, frames;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ma::greedy_ctc(logits.data(), f.vocab, T, 0, ids, frames);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(ids.data());
  }
  state.counters["us/frame"] = seconds * 1e6 / static_cast<double>(state.iterations()) / T;
}

// Times the whole public call, features and decode included, unlike BM_Encode. The factor is
// seconds of work per second of audio: 0.6 s for the 30 s would give 0.02.
void BM_Run(benchmark::State& state) {
  Setup setup(state, static_cast<int>(state.range(0)));
  if (!setup.ok()) return;
  const std::vector<float> pcm = bench_kit::speech_like(30);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (transcribe_run(setup.session.raw(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) != 0)
      state.SkipWithError("run failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["RTF"] = seconds / static_cast<double>(state.iterations()) / 30.0;
}

// Four different utterances, from seeds 11 to 14, in the form the calls take. `ptrs` points into
// this object's own `pcm`, so a copy would still point at the audio of the original.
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
    setup.session->batch_results.clear();
    if (ma::run_batch(setup.session.raw(), four.ptrs.data(), four.counts.data(), 4, nullptr) != 0)
      state.SkipWithError("batch failed");
  }
  setup.medasr->release_compute();
}

// One iteration makes all four runs on one session, so its time compares directly with one
// iteration of BM_Batch4, without dividing by four.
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

BENCHMARK(BM_Frontend)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
// The pairs are threads and seconds. UseManualTime is what makes the library take the times given
// to SetIterationTime instead of its own clock.
BENCHMARK(BM_Encode)
    ->Args({1, 10})->Args({2, 10})->Args({4, 10})->Args({1, 30})->Args({2, 30})->Args({4, 30})
    ->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareMatMul)->Arg(1)->Arg(2)->Arg(4)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchNormUpload)->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GreedyDecode)->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Run)->Arg(1)->Arg(2)->Arg(4)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch4)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Single4)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) { bench_kit::load_benchmark(state, bench_model()); }
// Wall-clock time, so that waiting for the file and work on other threads count as well.
BENCHMARK(BM_Load)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_kit::run_main(argc, argv, {&g_encoder}); }
