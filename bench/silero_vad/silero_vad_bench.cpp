// silero_vad_bench: a random-weight voice-activity model of the standard
// geometry (512-sample frames) on the CPU, at 1, 2 and 4 threads:
//   BM_Process/<calls of 256 or 1 frame>/<threads>
//       one hour of generated audio through `process`; counters: frames per
//       second, the real-time factor (audio time / wall time), and the graph
//       and host-decoder microseconds per frame apart;
//   BM_BareProduct/<threads>
//       one ggml_mul_mat of the largest dense stage (544 x 512) over 256
//       frames on the same backend, and BM_GraphShare the batch graph's
//       matrix throughput as a share of it;
//   BM_Load
//       the model file loaded and freed.
// The model file is generated beside the executable at start and removed at
// exit.
#include <benchmark/benchmark.h>

#include "arch/silero_vad/silero_vad.hpp"
#include "bench_kit.hpp"
#include "kit/engine/fake_family.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/silero_gguf.hpp"
#include "roles.hpp"
#include "threads.hpp"
#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

namespace sv = transcribe::silero_vad;

constexpr int64_t kHourFrames = 3600LL * 16000 / 512;

struct Fixture {
  bench_kit::BenchModel file{"silero_vad_bench", "vad.gguf",
                             [](const std::filesystem::path& path) {
                               const auto g = testkit::standard_silero_geometry();
                               testkit::silero_gguf(g, testkit::silero_random_weights(g, 1)).write(path);
                             },
                             TRANSCRIBE_BACKEND_AUTO};
  transcribe_model* model = nullptr;
  std::vector<float> audio;  // one minute, repeated
  Fixture() {
    model = file.get();
    audio = testkit::silero_test_audio(60 * 16000, 2);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Multiply-adds of the batch graph's products for one frame.
double graph_macs_per_frame(const sv::Model& m) {
  double macs = static_cast<double>(ggml_nelements(m.basis_padded)) * m.hparams.stage_lengths[0];
  for (ggml_tensor* t : m.enc_dense) macs += static_cast<double>(ggml_nelements(t));
  macs += static_cast<double>(ggml_nelements(m.weights.lstm_w_ih));
  return macs;
}

void BM_Process(benchmark::State& state) {
  Fixture& f = fixture();
  const int64_t per_call = state.range(0);
  transcribe_vad_session* raw = nullptr;
  transcribe::vad_session_open(f.model, static_cast<int32_t>(state.range(1)), &raw);
  std::unique_ptr<transcribe_vad_session> session(raw);
  const int64_t frames_per_minute = static_cast<int64_t>(f.audio.size() / 512);
  std::vector<float> probs(static_cast<size_t>(per_call));
  double seconds = 0;
  for (auto _ : state) {
    sv::kVadOps.reset_session(session.get());
    session->encode_us = 0;
    session->decode_us = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int64_t done = 0; done < kHourFrames; done += per_call) {
      const int64_t at = done % (frames_per_minute - per_call);
      sv::kVadOps.process(session.get(), f.audio.data() + at * 512, per_call, probs.data());
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["frames_per_s"] = static_cast<double>(kHourFrames) / seconds;
  state.counters["realtime_x"] = 3600.0 / seconds;
  state.counters["graph_us_per_frame"] = static_cast<double>(session->encode_us) / static_cast<double>(kHourFrames);
  state.counters["decoder_us_per_frame"] = static_cast<double>(session->decode_us) / static_cast<double>(kHourFrames);
  state.counters["graph_gmacs_per_s"] = graph_macs_per_frame(*dynamic_cast<const sv::Model*>(f.model)) *
                                        static_cast<double>(kHourFrames) /
                                        (static_cast<double>(session->encode_us) * 1e3);
}
BENCHMARK(BM_Process)
    ->ArgsProduct({{256, 1}, {1, 2, 4}})
    ->ArgNames({"frames_per_call", "threads"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_BareProduct(benchmark::State& state) {
  const auto* m = dynamic_cast<const sv::Model*>(fixture().model);
  ggml_backend_t backend = m->devices.primary;
  const int64_t K = m->enc_dense[0]->ne[0];
  const int64_t N = m->enc_dense[0]->ne[1];
  ggml_init_params ip{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, N);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, 256);
  ggml_tensor* y = ggml_mul_mat(ctx, a, x);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, y);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  std::vector<float> values(static_cast<size_t>(K * N), 0.01f);
  ggml_backend_tensor_set(a, values.data(), 0, ggml_nbytes(a));
  values.assign(static_cast<size_t>(K * 256), 0.5f);
  ggml_backend_tensor_set(x, values.data(), 0, ggml_nbytes(x));
  ggml_backend_sched_t sched = ggml_backend_sched_new(&backend, nullptr, 1, 16, false, false);
  transcribe::sched_set_n_threads(sched, static_cast<int>(state.range(0)));
  for (auto _ : state) ggml_backend_sched_graph_compute(sched, graph);
  state.counters["gmacs_per_s"] = benchmark::Counter(static_cast<double>(K * N * 256) / 1e9,
                                                     benchmark::Counter::kIsIterationInvariantRate);
  ggml_backend_sched_free(sched);
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
}
BENCHMARK(BM_BareProduct)->Arg(1)->Arg(2)->Arg(4)->ArgName("threads")->Unit(benchmark::kMicrosecond);

void BM_Load(benchmark::State& state) { bench_kit::load_benchmark(state, fixture().file); }
BENCHMARK(BM_Load)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_kit::run_main(argc, argv); }
