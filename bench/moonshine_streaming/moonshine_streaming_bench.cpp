// moonshine_streaming_bench: a random-weight streaming Moonshine model
// (frame_len 80, 4096 positions, 6 + 6 layers of width 320 = 5 heads of
// 64, ffn 1280, vocabulary 32768, windows (16, 4) in every layer, F16
// matrices) on the CPU at 1, 2 and 4 threads:
//   BM_Encode         the offline encoder over 30 s (windowed as a run
//                     does): milliseconds and GFLOP/s of its products;
//   BM_BareMatMul     one ggml_mul_mat of its largest product shape (the
//                     first convolution: F16 [5 x 320, 3000] by F16
//                     [5 x 320, 640]); the ratio is printed at exit;
//   BM_Run            one offline transcribe_run of 30 s: real-time factor
//                     and tokens (random weights decode to the budget);
//   BM_SliceEncode    one flush of a 12-frame group (the default 240 ms
//                     update) with its contexts, adapter and projection;
//   BM_DecodeCommitted one decode over the committed frames of 10, 30 and
//                     60 s of stream (commit plus budgeted decode);
//   BM_Stream         60 s fed in 10 ms pieces at the default update: mean
//                     and worst feed latency, compute against the audio;
//   BM_Load           the model file loaded and freed.
// The model file is generated beside the executable at start and removed
// at exit.
#include <benchmark/benchmark.h>

#include "arch/moonshine_streaming/moonshine_streaming.hpp"
#include "bench_kit.hpp"
#include "devices.hpp"
#include "graph_helpers.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/moonshine_streaming_gguf.hpp"
#include "threads.hpp"
#include "transcribe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

namespace mss = transcribe::moonshine_streaming;

const testkit::MoonshineStreamingFixture& fixture() {
  static const testkit::MoonshineStreamingFixture f = testkit::moonshine_streaming_bench_fixture();
  return f;
}

bench_kit::BenchModel& bench_model() {
  static bench_kit::BenchModel model("moonshine_streaming_bench", "mss.gguf", [](const std::filesystem::path& path) { testkit::moonshine_streaming_gguf(fixture()).write(path); });
  return model;
}

struct Setup {
  explicit Setup(benchmark::State& state)
      : model(dynamic_cast<const mss::MoonshineStreamingModel*>(bench_model().get())), session(state, bench_model().get(), static_cast<int>(state.range(0))), ms(session.get()) {}
  bool ok() const { return model != nullptr && ms != nullptr; }
  const mss::MoonshineStreamingModel* model = nullptr;
  bench_kit::BenchSession<mss::MoonshineStreamingSession> session;
  mss::MoonshineStreamingSession* ms = nullptr;
};

// Matrix-product operations of one encoder pass over n samples (windows
// of 1024 frames re-encode their contexts; counted once here).
double encoder_flops(int64_t n) {
  const testkit::MoonshineStreamingFixture& f = fixture();
  const double F = static_cast<double>(n / f.frame_len);
  const double F1 = std::floor((F + 1) / 2);
  const double T = std::floor((F1 + 1) / 2);
  const double d = f.enc_d_model;
  double flops = 2.0 * F * f.frame_len * d;
  flops += 2.0 * F1 * 5 * d * 2 * d;
  flops += 2.0 * T * 5 * 2 * d * d;
  const double window = f.windows[0].first + f.windows[0].second;
  const double layer = 4 * 2.0 * T * d * d + 2 * 2.0 * T * window * d + 2 * 2.0 * T * d * f.enc_ffn;
  return flops + f.enc_layers * layer;
}

bench_kit::EncoderShare g_encoder("encoder");

void BM_Encode(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  const std::vector<float> pcm = bench_kit::speech_like(30);
  std::vector<float> frames;
  int T = 0;
  setup.ms->encode_us = 0;
  for (auto _ : state) {
    if (mss::encode_windowed(*setup.ms, *setup.model, pcm.data(), static_cast<int>(pcm.size()), false, frames, T) != 0)
      state.SkipWithError("encode failed");
  }
  const double seconds = static_cast<double>(setup.ms->encode_us) / 1e6 / static_cast<double>(state.iterations());
  const double gflops = encoder_flops(static_cast<int64_t>(pcm.size())) / seconds / 1e9;
  state.counters["T"] = T;
  state.counters["ms"] = seconds * 1000.0;
  state.counters["GFLOP/s"] = gflops;
  g_encoder.measured[static_cast<int>(state.range(0))] = gflops;
}

void BM_BareMatMul(benchmark::State& state) {
  const auto* model = dynamic_cast<const mss::MoonshineStreamingModel*>(bench_model().get());
  if (model == nullptr) {
    state.SkipWithError("model failed");
    return;
  }
  const int64_t d = fixture().enc_d_model;
  const int64_t K = 5 * d;
  const int64_t L = 3000;
  const int64_t C = 2 * d;
  ggml_init_params p{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* cols = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, K, L);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, K, C);
  ggml_tensor* y = transcribe::accumulate_f32(ggml_mul_mat(ctx, cols, w));
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, y);
  ggml_backend_t cpu = model->devices.primary;
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  std::vector<ggml_fp16_t> values(static_cast<size_t>(K * L), ggml_fp32_to_fp16(0.01f));
  ggml_backend_tensor_set(cols, values.data(), 0, ggml_nbytes(cols));
  ggml_backend_tensor_set(w, values.data(), 0, ggml_nbytes(w));
  const transcribe::BackendProcs procs = transcribe::backend_procs(cpu);
  if (procs.set_n_threads != nullptr) procs.set_n_threads(cpu, static_cast<int>(state.range(0)));
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(cpu, graph);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double gflops = 2.0 * K * L * C * static_cast<double>(state.iterations()) / seconds / 1e9;
  state.counters["GFLOP/s"] = gflops;
  g_encoder.bare[static_cast<int>(state.range(0))] = gflops;
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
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
    if (st != 0 && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED && st != TRANSCRIBE_ERR_OUTPUT_REPETITION)
      state.SkipWithError("run failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["RTF"] = seconds / static_cast<double>(state.iterations()) / 30.0;
  state.counters["tokens"] = transcribe_result_n_tokens(setup.session.raw());
}

// A stream state as stream_begin leaves it, with `seconds` of audio in the
// buffer.
void begin_stream(Setup& setup, const std::vector<float>& pcm) {
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  mss::stream_begin(setup.session.raw(), nullptr, &sp);
  setup.ms->pcm = pcm;
}

void BM_SliceEncode(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  const std::vector<float> pcm = bench_kit::speech_like(8);
  begin_stream(setup, pcm);
  mss::MoonshineStreamingSession& s = *setup.ms;
  const int c = 200;  // a group of 12 frames deep in the stream
  const int target = c + s.frames_per_update;
  for (auto _ : state) {
    s.committed_frames = c;
    for (auto& l : s.cross_k_host) l.clear();
    for (auto& l : s.cross_v_host) l.clear();
    s.adapted.clear();
    if (mss::flush(s, *setup.model, std::max(c - s.left_context, 0), target + s.right_context, c, target) != 0)
      state.SkipWithError("flush failed");
  }
  state.counters["frames"] = s.frames_per_update;
}

void BM_DecodeCommitted(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  begin_stream(setup, {});
  mss::MoonshineStreamingSession& s = *setup.ms;
  const int frames = static_cast<int>(state.range(1)) * 50;  // 50 encoder frames a second
  const size_t values = static_cast<size_t>(frames) * static_cast<size_t>(setup.model->hparams.dec_d_model);
  std::mt19937 rng(3);
  std::normal_distribution<float> v(0.0f, 0.5f);
  for (size_t l = 0; l < s.cross_k_host.size(); ++l) {
    s.cross_k_host[l].resize(values);
    s.cross_v_host[l].resize(values);
    for (size_t i = 0; i < values; ++i) s.cross_k_host[l][i] = v(rng), s.cross_v_host[l][i] = v(rng);
  }
  s.committed_frames = frames;
  for (auto _ : state) {
    if (mss::decode_committed(s, *setup.model, nullptr, false, true) != 0) state.SkipWithError("decode failed");
  }
  state.counters["tokens"] = static_cast<double>(s.tokens.size());
}

void BM_Stream(benchmark::State& state) {
  Setup setup(state);
  if (!setup.ok()) return;
  const std::vector<float> pcm = bench_kit::speech_like(60);
  double worst = 0;
  double total = 0;
  int feeds = 0;
  for (auto _ : state) {
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    if (transcribe_stream_begin(setup.session.raw(), nullptr, &sp) != 0) {
      state.SkipWithError("begin failed");
      break;
    }
    for (size_t at = 0; at < pcm.size(); at += 160) {
      const auto start = std::chrono::steady_clock::now();
      transcribe_stream_feed(setup.session.raw(), pcm.data() + at, 160, nullptr);
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      worst = std::max(worst, t);
      total += t;
      ++feeds;
    }
    const auto start = std::chrono::steady_clock::now();
    transcribe_stream_finalize(setup.session.raw(), nullptr);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    transcribe_stream_reset(setup.session.raw());
  }
  state.counters["mean_feed_ms"] = 1000.0 * total / std::max(feeds, 1);
  state.counters["worst_feed_ms"] = 1000.0 * worst;
  state.counters["compute/audio"] = total / static_cast<double>(state.iterations()) / 60.0;
}

BENCHMARK(BM_Encode)->Arg(1)->Arg(2)->Arg(4)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareMatMul)->Arg(1)->Arg(2)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SliceEncode)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCommitted)->ArgsProduct({{1, 2, 4}, {10, 30, 60}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) { bench_kit::load_benchmark(state, bench_model()); }
BENCHMARK(BM_Load)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_kit::run_main(argc, argv, {&g_encoder}); }
