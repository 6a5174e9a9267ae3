// parakeet_bench: random-weight Parakeet models of the catalog's size (24
// FastConformer blocks of 1024, 8 heads, feed-forward 4096, kernel 9, 128
// mel bins, 256 channels, Q8_0 matrices; TDT head with predictor and joint
// 640 wide, 1025 tokens and durations 0-4), on the CPU at 1, 2 and 4
// threads:
//   BM_Encoder30s     one encoder pass over 30 s: ms, GFLOP/s of its matrix
//                     products, and the ratio to BM_BareMatMul's throughput,
//                     at 1, 2, 4 and 8 threads, with the accelerator
//                     backends and with the CPU backend alone; with
//                     --contention[=N] also beside N busy threads (see
//                     kit/contention.hpp);
//   BM_BareMatMul     ggml_mul_mat of the largest product shape (Q8_0
//                     1024 x 4096 by 375 frames);
//   BM_HeadStep       one predictor plus joint step, in us;
//   BM_DecodeSetup    one decode call's backend, thread pool and step graphs;
//   BM_Decode         CTC, RNN-T and TDT decoding of 375 random frames: us per
//                     encoder frame (RNN-T and CTC heads sit on one-block
//                     encoders of the same width, which they do not use);
//   BM_Run30s         a whole 30 s run: real-time factor and token count;
//   BM_Batch          run_batch of 4 x 5 s against 4 single runs;
//   BM_Load           the TDT model's file loaded and freed.
// The model files are generated beside the executable at start and removed
// at exit.
#include <benchmark/benchmark.h>

#include "arch/parakeet/parakeet.hpp"
#include "bench_models.hpp"
#include "bench_kit.hpp"
#include "contention.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/parakeet_gguf.hpp"
#include "model_loading.hpp"
#include "threads.hpp"
#include "transcribe.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include <unistd.h>
#include <string>

namespace {

namespace pk = transcribe::parakeet;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using Session = bench_kit::BenchSession<pk::ParakeetSession>;

constexpr int kEncFrames = 375;  // 30 s after the 8x front

// TDT on the full encoder; RNN-T and CTC on a one-block encoder.
parakeet_bench::ModelFiles& files() {
  static parakeet_bench::ModelFiles f("parakeet_bench", [](const std::string& head) {
    testkit::ParakeetFixture fx = testkit::parakeet_bench_fixture(head);
    if (head != "tdt") fx.enc.layers = 1;
    return fx;
  });
  return f;
}

std::vector<float> audio(int samples) {
  std::vector<float> pcm(static_cast<size_t>(samples));
  std::mt19937 rng(11);
  std::normal_distribution<float> n(0.0f, 0.1f);
  for (float& x : pcm) x = n(rng);
  return pcm;
}

// Multiply-adds of the encoder's matrix products for T' frames, as FLOPs.
double encoder_flops(const pk::ParakeetHParams& hp, int64_t t, int64_t p_rows) {
  const double D = hp.d_model, F = hp.d_ff, T = static_cast<double>(t);
  const double per_block = 2.0 * T * (4.0 * D * F + 7.0 * D * D) + 2.0 * static_cast<double>(p_rows) * D * D;
  const double front = 2.0 * T * hp.subsampling_channels * 16.0 * D;
  return hp.n_layers * per_block + front;
}

std::map<int, double> g_bare_gflops;

void BM_BareMatMul(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  bench_kit::init_cpu_backends();
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  transcribe::BackendProcs procs = transcribe::backend_procs(cpu);
  if (procs.set_n_threads != nullptr) procs.set_n_threads(cpu, threads);
  ggml_init_params ip{8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 1024, 4096);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1024, kEncFrames);
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, y);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  std::vector<uint8_t> wq(ggml_nbytes(w), 0x11);
  ggml_backend_tensor_set(w, wq.data(), 0, wq.size());
  const std::vector<float> xs = audio(1024 * kEncFrames);
  ggml_backend_tensor_set(x, xs.data(), 0, ggml_nbytes(x));
  double total = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ggml_backend_graph_compute(cpu, g);
    total += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const double gflops = 2.0 * 1024 * 4096 * kEncFrames / (total / static_cast<double>(state.iterations())) / 1e9;
  g_bare_gflops[threads] = gflops;
  state.counters["GFLOP/s"] = gflops;
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  ggml_backend_free(cpu);
}
BENCHMARK(BM_BareMatMul)->Arg(1)->Arg(2)->Arg(4)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

// accel 1: the model loaded with the accelerator backends (BLAS, where it
// is installed), as a machine without a GPU runs it; 0: the CPU backend
// alone.
void BM_Encoder30s(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const bool accel = state.range(1) != 0;
  pk::ParakeetModel* m = files().model("tdt", accel ? TRANSCRIBE_BACKEND_CPU_ACCEL : TRANSCRIBE_BACKEND_CPU);
  if (m == nullptr) return state.SkipWithError("model");
  if (!accel) state.SetLabel("cpu only");
  Session s(state, m, threads);
  if (!s.ok()) return;
  pk::ParakeetSession& ps = *s;
  const std::vector<float> pcm = audio(480000);
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  auto pass = [&]() -> double {
    if (pk::run_single(ps, *m, pcm.data(), 480000, p, nullptr) != 0) return -1.0;
    return ps.encode_us / 1e6;
  };
  bench_contention::Scope contention(state, pass);
  double enc_ms = 0.0;
  int64_t t_out = 0, p_rows = 0;
  for (auto _ : state) {
    const double one = pass();
    if (one < 0.0) return state.SkipWithError("run");
    enc_ms += one * 1000.0;
    state.SetIterationTime(one);
    t_out = ps.last_enc_out != nullptr ? ps.last_enc_out->ne[1] : 0;
  }
  const ggml_tensor* pos = ggml_get_tensor(ps.compute_ctx, "pos_emb.in");
  p_rows = pos != nullptr ? pos->ne[1] : 0;
  const double ms = enc_ms / static_cast<double>(state.iterations());
  contention.report(state, ms / 1000.0);
  const double gflops = encoder_flops(m->hparams, t_out, p_rows) / (ms / 1000.0) / 1e9;
  state.counters["encode_ms"] = ms;
  state.counters["GFLOP/s"] = gflops;
  if (g_bare_gflops.count(threads) != 0) state.counters["vs_bare"] = gflops / g_bare_gflops[threads];
}
BENCHMARK(BM_Encoder30s)
    ->ArgNames({"threads", "accel"})
    ->ArgsProduct({{1, 2, 4, 8}, {1, 0}})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_HeadStep(benchmark::State& state) {
  pk::ParakeetModel* m = files().model("tdt");
  if (m == nullptr) return state.SkipWithError("model");
  const pk::ParakeetDecoder& d = m->decoder;
  pk::PredictorStepGraph step;
  pk::parakeet_cpu_threadpool_init(step, d.predictor, static_cast<int>(state.range(0)));
  pk::JointStepGraph joint;
  pk::build_joint_graph(joint, d.joint, step.backend);
  pk::LstmState in, out;
  pk::lstm_state_init(in, static_cast<int32_t>(d.predictor.layers.size()), d.predictor.hidden);
  std::vector<float> embed, logits, enc(static_cast<size_t>(d.joint.hidden), 0.1f);
  int32_t token = 5;
  for (auto _ : state) {
    const float* g = pk::predictor_compute(d.predictor, step, token, in, out, embed);
    if (g == nullptr || !pk::joint_compute(d.joint, joint, enc.data(), g, logits)) return state.SkipWithError("step");
    token = (token + 7) % 1000;
  }
}
BENCHMARK(BM_HeadStep)->Arg(1)->Arg(2)->Arg(4)->ArgName("threads")->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DecodeSetup(benchmark::State& state) {
  pk::ParakeetModel* m = files().model("tdt");
  if (m == nullptr) return state.SkipWithError("model");
  for (auto _ : state) {
    pk::PredictorStepGraph step;
    pk::parakeet_cpu_threadpool_init(step, m->decoder.predictor, static_cast<int>(state.range(0)));
    pk::JointStepGraph joint;
    pk::build_joint_graph(joint, m->decoder.joint, step.backend);
    if (!joint.built) return state.SkipWithError("setup");
  }
}
BENCHMARK(BM_DecodeSetup)->Arg(1)->Arg(2)->Arg(4)->ArgName("threads")->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Decode(benchmark::State& state) {
  static const char* const kHeads[3] = {"ctc", "rnnt", "tdt"};
  const char* head = kHeads[state.range(0)];
  const int threads = static_cast<int>(state.range(1));
  pk::ParakeetModel* m = files().model(head);
  if (m == nullptr) return state.SkipWithError("model");
  std::vector<float> enc = audio(1024 * kEncFrames);
  std::vector<pk::EmittedToken> out;
  size_t tokens = 0;
  double seconds = 0.0;
  for (auto _ : state) {
    out.clear();
    const auto t0 = Clock::now();
    transcribe_status st = 0;
    if (state.range(0) == 0) st = pk::decode_ctc(m->decoder, enc.data(), kEncFrames, 1024, threads, out);
    else if (state.range(0) == 1) st = pk::decode_rnnt(m->decoder, enc.data(), kEncFrames, 1024, threads, out);
    else st = pk::decode_tdt(m->decoder, enc.data(), kEncFrames, 1024, threads, out);
    if (st != 0 && st != 8) return state.SkipWithError("decode");
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    tokens = out.size();
  }
  state.SetLabel(head);
  state.counters["us_per_frame"] = seconds * 1e6 / static_cast<double>(state.iterations()) / kEncFrames;
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_Decode)
    ->ArgsProduct({{0, 1, 2}, {1, 2, 4}})
    ->ArgNames({"head", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Run30s(benchmark::State& state) {
  pk::ParakeetModel* m = files().model("tdt");
  if (m == nullptr) return state.SkipWithError("model");
  Session s(state, m, static_cast<int>(state.range(0)));
  if (!s.ok()) return;
  const std::vector<float> pcm = audio(480000);
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  double total = 0.0;
  size_t tokens = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (pk::run(s.get(), pcm.data(), 480000, &p) != 0) return state.SkipWithError("run");
    total += std::chrono::duration<double>(Clock::now() - t0).count();
    tokens = s->emitted.size();
  }
  state.counters["rtf"] = total / static_cast<double>(state.iterations()) / 30.0;
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_Run30s)->Arg(1)->Arg(2)->Arg(4)->ArgName("threads")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Batch(benchmark::State& state) {
  const bool batched = state.range(0) != 0;
  pk::ParakeetModel* m = files().model("tdt");
  if (m == nullptr) return state.SkipWithError("model");
  Session s(state, m, static_cast<int>(state.range(1)));
  if (!s.ok()) return;
  std::vector<std::vector<float>> a;
  for (int i = 0; i < 4; ++i) a.push_back(audio(80000 - 1600 * i));
  const float* pcm[4] = {a[0].data(), a[1].data(), a[2].data(), a[3].data()};
  int32_t n[4];
  for (int i = 0; i < 4; ++i) n[i] = static_cast<int32_t>(a[static_cast<size_t>(i)].size());
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  for (auto _ : state) {
    s->batch_results.clear();
    if (batched) {
      if (pk::run_batch(s.get(), pcm, n, 4, &p) != 0) return state.SkipWithError("batch");
    } else {
      for (int i = 0; i < 4; ++i)
        if (pk::run(s.get(), pcm[i], n[i], &p) != 0) return state.SkipWithError("run");
    }
  }
  state.SetLabel(batched ? "run_batch" : "4 single runs");
}
BENCHMARK(BM_Batch)
    ->ArgsProduct({{1, 0}, {1, 2, 4}})
    ->ArgNames({"batched", "threads"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Load(benchmark::State& state) { bench_kit::load_benchmark(state, files().bench_model("tdt")); }
BENCHMARK(BM_Load)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_kit::run_main(argc, argv, {}, true); }
