// ecapa_tdnn_bench: random-weight language identifiers of a realistic shape
// (60 mels, C 1024, C_mfa 3072, 100 labels) on the CPU, with F16 matrices
// or with Q8_0 matrices widened to F16 at load:
//   BM_Identify/<audio s>/<threads>/<q8>
//       one identify of 3, 10 or 30 s of generated audio; counters: the
//       front end's and the graph's milliseconds apart, the graph's GFLOP/s
//       over its matrix products, and the real-time factor (identify time
//       / audio time);
//   BM_Load/<q8>
//       transcribe_model_load_file of the file, milliseconds, with the wall
//       time and the model's own load time;
//   BM_GraphShare/<threads>
//       a bare ggml_mul_mat of the largest product (the aggregation's
//       [C, C_mfa] F16 weight over the frames of 10 s) on the same backend,
//       its GFLOP/s, and the graph's GFLOP/s of 10 s as a share of it.
// The model files are generated beside the executable at start and removed
// at exit.
#include <benchmark/benchmark.h>

#include "arch/ecapa_tdnn/ecapa_tdnn.hpp"
#include "bench_kit.hpp"
#include "kit/engine/ecapa_gguf.hpp"
#include "roles.hpp"
#include "threads.hpp"
#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace et = transcribe::ecapa_tdnn;

struct Fixture {
  // F16, then Q8_0 widened to F16 at load.
  bench_kit::BenchModel files[2] = {file(false), file(true)};
  const transcribe_model* models[2] = {nullptr, nullptr};
  std::vector<float> audio;  // 30 s
  Fixture() {
    bench_kit::init_cpu_backends();
    transcribe_log_set([](int, const char*, void*) {}, nullptr);
    for (int q = 0; q < 2; ++q) models[q] = files[q].get();
    audio = testkit::ecapa_test_audio(30 * 16000, 2);
  }
  static bench_kit::BenchModel file(bool q8) {
    return bench_kit::BenchModel(
        "ecapa_tdnn_bench", q8 ? "q8.gguf" : "f16.gguf",
        [q8](const std::filesystem::path& path) {
          testkit::EcapaOptions o;
          o.types = {GGML_TYPE_F16, GGML_TYPE_F16, q8 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16, q8 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16};
          testkit::ecapa_gguf(testkit::realistic_ecapa_shape(), o).write(path);
        },
        TRANSCRIBE_BACKEND_AUTO);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Floating-point operations of the graph's matrix products for T frames.
double graph_flops(const et::LangIdHParams& hp, int64_t T) {
  const double C = static_cast<double>(hp.block_channels());
  const double Cm = static_cast<double>(hp.mfa_channels());
  const double w = static_cast<double>(hp.branch_width());
  const double A = hp.attention_channels;
  const double t = static_cast<double>(T);
  double macs = static_cast<double>(hp.im2col_width()) * C * t;
  for (int n = 1; n <= 3; ++n) macs += 2 * C * C * t + 7.0 * hp.kernel_sizes[n] * w * w * t + 2 * C * hp.se_channels;
  macs += 3 * C * Cm * t + 2 * Cm * A * t + 2 * Cm * A;
  macs += 2 * Cm * hp.embedding_dim + static_cast<double>(hp.embedding_dim) * hp.classifier_hidden +
          static_cast<double>(hp.classifier_hidden) * hp.n_labels;
  return 2 * macs;
}

struct Run {
  double mel_ms = 0, graph_ms = 0, total_ms = 0;
  int64_t frames = 0;
};

Run identify_once(transcribe_langid_session* session, const std::vector<float>& audio, int64_t samples) {
  std::vector<float> scores;
  const auto start = std::chrono::steady_clock::now();
  et::kLangIdOps.identify(session, audio.data(), static_cast<int32_t>(samples), scores);
  Run r;
  r.total_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  r.mel_ms = static_cast<double>(session->mel_us) / 1e3;
  r.graph_ms = static_cast<double>(session->encode_us) / 1e3;
  r.frames = dynamic_cast<et::Session*>(session)->n_frames;
  return r;
}

void BM_Identify(benchmark::State& state) {
  Fixture& f = fixture();
  const int64_t seconds = state.range(0);
  const transcribe_model* model = f.models[state.range(2)];
  transcribe_langid_session* raw = nullptr;
  transcribe::langid_session_open(model, static_cast<int32_t>(state.range(1)), &raw);
  std::unique_ptr<transcribe_langid_session> session(raw);
  identify_once(session.get(), f.audio, seconds * 16000);  // scheduler and buffers made
  Run sum;
  int runs = 0;
  for (auto _ : state) {
    const Run r = identify_once(session.get(), f.audio, seconds * 16000);
    sum.mel_ms += r.mel_ms;
    sum.graph_ms += r.graph_ms;
    sum.total_ms += r.total_ms;
    sum.frames = r.frames;
    ++runs;
  }
  const auto& hp = dynamic_cast<const et::Model*>(model)->hparams;
  state.counters["mel_ms"] = sum.mel_ms / runs;
  state.counters["graph_ms"] = sum.graph_ms / runs;
  state.counters["graph_gflops"] = graph_flops(hp, sum.frames) / (sum.graph_ms / runs * 1e6);
  state.counters["rtf"] = sum.total_ms / runs / (1000.0 * static_cast<double>(seconds));
}
BENCHMARK(BM_Identify)
    ->ArgsProduct({{3, 10, 30}, {1, 2, 4}, {0, 1}})
    ->ArgNames({"audio_s", "threads", "q8"})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) { bench_kit::load_benchmark(state, fixture().files[state.range(0)]); }
BENCHMARK(BM_Load)->Arg(0)->Arg(1)->ArgName("q8")->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_GraphShare(benchmark::State& state) {
  Fixture& f = fixture();
  const int threads = static_cast<int>(state.range(0));
  const auto* m = dynamic_cast<const et::Model*>(f.models[0]);
  transcribe_langid_session* raw = nullptr;
  transcribe::langid_session_open(m, threads, &raw);
  std::unique_ptr<transcribe_langid_session> session(raw);
  identify_once(session.get(), f.audio, 10 * 16000);
  const Run graph = identify_once(session.get(), f.audio, 10 * 16000);
  const double graph_gflops = graph_flops(m->hparams, graph.frames) / (graph.graph_ms * 1e6);

  ggml_backend_t backend = m->devices.primary;
  const int64_t C = m->hparams.block_channels();
  const int64_t Cm = m->hparams.mfa_channels();
  const int64_t T = graph.frames;
  ggml_init_params ip{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, C, Cm);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, C, T);
  ggml_tensor* y = ggml_mul_mat(ctx, a, x);
  ggml_prec_set_acc(y, GGML_PREC_F32);
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, y);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  std::vector<ggml_fp16_t> half(static_cast<size_t>(C * Cm), ggml_fp32_to_fp16(0.01f));
  ggml_backend_tensor_set(a, half.data(), 0, ggml_nbytes(a));
  std::vector<float> values(static_cast<size_t>(C * T), 0.5f);
  ggml_backend_tensor_set(x, values.data(), 0, ggml_nbytes(x));
  ggml_backend_sched_t sched = ggml_backend_sched_new(&backend, nullptr, 1, 16, false, false);
  transcribe::sched_set_n_threads(sched, threads);
  double seconds = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_sched_graph_compute(sched, g);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
  }
  const double bare_gflops = 2.0 * static_cast<double>(C * Cm * T) * runs / seconds / 1e9;
  state.counters["bare_gflops"] = bare_gflops;
  state.counters["graph_gflops"] = graph_gflops;
  state.counters["graph_share_pct"] = 100.0 * graph_gflops / bare_gflops;
  ggml_backend_sched_free(sched);
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
}
BENCHMARK(BM_GraphShare)->Arg(1)->Arg(2)->Arg(4)->ArgName("threads")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_kit::run_main(argc, argv); }
