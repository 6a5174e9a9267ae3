// parakeet_multitalker_bench: multi-speaker recognition with random weights
// on the CPU, 30 s of audio. The recognizer is the streaming benchmark's
// mid size (6 blocks of 256, "chunked_limited" with att_context (70, 13),
// RNN-T head, speaker kernels); the diarizer has the Sortformer
// benchmark's shape (17 blocks of 512, 18 transformer layers of 192) and a
// head whose biases set who is active (the diarization costs the same
// whoever speaks).
//   BM_Diarize       a whole diarized run in which nobody is active, which
//                    is the diarization alone: ms and real-time factor;
//   BM_Multitalker   path (0 per-speaker streams, 1 offline passes), mode
//                    (0 speaker-kernel injection, 1 masked features),
//                    active speakers and threads, over a matrix that keeps
//                    them active throughout: the recognition time per
//                    active speaker and, with BM_Diarize's figure at the
//                    same thread count, the diarization time and the total
//                    real-time factor;
//   BM_SingleStream  the ordinary cache-aware stream over the same chunks
//                    (fed in 100 ms pieces): the baseline of one speaker's
//                    stream;
//   BM_Load          the model file loaded and freed.
// The model file is written beside the executable at start, loaded once and
// removed at exit.
#include <benchmark/benchmark.h>

#include "arch/parakeet/multitalker.hpp"
#include "bench_kit.hpp"
#include "bench_models.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/parakeet_gguf.hpp"
#include "kit/engine/sortformer_gguf.hpp"
#include "model_loading.hpp"
#include "transcribe.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace pk = transcribe::parakeet;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Session = bench_kit::BenchSession<pk::ParakeetSession>;

constexpr int kRate = 16000;
constexpr int kSeconds = 30;

testkit::ParakeetFixture recognizer() {
  testkit::ParakeetFixture f = parakeet_bench::mid(parakeet_bench::catalog_cache_aware());
  // The geometry the ordinary stream derives, stored, so both chunk alike.
  f.sampling_frames_first = 8;
  f.pre_encode_cache = 9;
  f.drop_extra_pre_encoded = 2;
  f.speaker_kernels = f.bg_kernel = true;
  return f;
}

bench_kit::BenchModel& bench_model() {
  // The head biases are rewritten between runs: the weights are copied.
  static bench_kit::BenchModel model(
      "parakeet_multitalker_bench", "multitalker.gguf",
      [](const fs::path& path) {
        const testkit::ParakeetFixture rf = recognizer();
        testkit::GgufBuilder b = testkit::parakeet_gguf(rf);
        testkit::SortformerFixture d = testkit::sortformer_bench_fixture();
        d.enc.mels = rf.enc.mels;
        d.normalize = rf.normalize;
        d.scripted = {0};
        testkit::write_sortformer_keys(b, d);
        testkit::write_sortformer_tensors(b, d, "sortformer.");
        b.boolean("stt.parakeet.diarizer.embedded", true);
        std::fprintf(stderr, "parakeet_multitalker_bench: writing the model ...\n");
        b.write(path);
      },
      TRANSCRIBE_BACKEND_CPU, true);
  return model;
}

pk::ParakeetModel* model() { return bench_model().as<pk::ParakeetModel>(); }

// The head's biases: the first n speakers active, the others silent.
void activate(pk::ParakeetModel& m, int n) {
  ggml_tensor* bias = m.diarizer->head.single_spk_head_bias;
  std::vector<float> v(static_cast<size_t>(bias->ne[0]), -12.0f);
  for (int i = 0; i < n && i < static_cast<int>(v.size()); ++i) v[static_cast<size_t>(i)] = 12.0f;
  ggml_backend_tensor_set(bias, v.data(), 0, v.size() * sizeof(float));
}

const std::vector<float>& audio() {
  static const std::vector<float> pcm = [] {
    std::vector<float> v(static_cast<size_t>(kSeconds * kRate));
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (float& x : v) x = noise(rng);
    return v;
  }();
  return pcm;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

transcribe_status diarized_run(transcribe_session* s) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.diarize = 2;
  const std::vector<float>& pcm = audio();
  return pk::run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
}

// The diarization time per thread count, as BM_Diarize measured it.
std::map<int, double>& diarization_ms() {
  static std::map<int, double> measured;
  return measured;
}

void BM_Diarize(benchmark::State& state) {
  pk::ParakeetModel* m = model();
  if (m == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  activate(*m, static_cast<int>(state.range(1)));
  Session s(state, m, threads);
  if (!s.ok()) return;
  double ms = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (diarized_run(s.get()) != 0) state.SkipWithError("run failed");
    ms = ms_since(t0);
  }
  // With nobody active the run is the diarization alone.
  if (state.range(1) == 0) diarization_ms()[threads] = ms;
  state.counters["ms"] = ms;
  state.counters["rtf"] = ms / (kSeconds * 1000.0);
}
BENCHMARK(BM_Diarize)
    ->ArgsProduct({{1, 2, 4}, {0}})
    ->ArgNames({"threads", "active"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The recognition of n speakers active throughout, over the diarizer's
// frames, without diarizing again: the per-speaker paths themselves.
void BM_Multitalker(benchmark::State& state) {
  pk::ParakeetModel* m = model();
  if (m == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  const bool offline = state.range(0) != 0;
  const bool inject = state.range(1) == 0;
  const int speakers = static_cast<int>(state.range(2));
  const int threads = static_cast<int>(state.range(3));
  const std::vector<float>& pcm = audio();
  const int32_t F = (static_cast<int32_t>(pcm.size()) / 160 + 7) / 8, S = 4;
  std::vector<float> probs(static_cast<size_t>(F * S), 0.0f);
  std::vector<int32_t> active;
  for (int i = 0; i < speakers; ++i) {
    active.push_back(i);
    for (int32_t f = 0; f < F; ++f) probs[static_cast<size_t>(f * S + i)] = 0.9f;
  }
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.diarize = 2;
  Session s(state, m, threads);
  if (!s.ok()) return;
  pk::ParakeetSession& ps = *s;
  double ms = 0.0;
  int64_t mel = 0, enc = 0, dec = 0;
  size_t tokens = 0;
  for (auto _ : state) {
    std::vector<pk::SpeakerResult> out;
    mel = enc = dec = 0;
    const auto t0 = Clock::now();
    const transcribe_status st =
        offline ? pk::run_multitalker_offline(ps, *m, pcm.data(), static_cast<int32_t>(pcm.size()), p, probs.data(),
                                              F, S, active, inject, 80.0, out, mel, enc, dec)
                : pk::run_multitalker_streaming(ps, *m, pcm.data(), static_cast<int32_t>(pcm.size()), p,
                                                probs.data(), F, S, active, inject, out, mel, enc, dec);
    ms = ms_since(t0);
    if (st != 0) state.SkipWithError("recognition failed");
    tokens = 0;
    for (const pk::SpeakerResult& r : out) tokens += r.tokens.size();
  }
  state.counters["ms_per_speaker"] = ms / speakers;
  // Where the time went (the streams decode inside their chunk loop, which
  // is their encode time); random weights emit many tokens, and the decode
  // cost follows them.
  state.counters["mel_ms"] = static_cast<double>(mel) / 1000.0;
  state.counters["encode_ms"] = static_cast<double>(enc) / 1000.0;
  state.counters["decode_ms"] = static_cast<double>(dec) / 1000.0;
  state.counters["tokens"] = static_cast<double>(tokens);
  if (auto it = diarization_ms().find(threads); it != diarization_ms().end()) {
    state.counters["diarization_ms"] = it->second;
    state.counters["rtf"] = (it->second + ms) / (kSeconds * 1000.0);
  }
}
BENCHMARK(BM_Multitalker)
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 2, 4}, {1, 2, 4}})
    ->ArgNames({"offline", "masked", "speakers", "threads"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_SingleStream(benchmark::State& state) {
  pk::ParakeetModel* m = model();
  if (m == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  Session s(state, m, threads);
  if (!s.ok()) return;
  const std::vector<float>& pcm = audio();
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  double ms = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (pk::stream_begin(s.get(), &p, nullptr) != 0) state.SkipWithError("begin failed");
    for (size_t at = 0; at < pcm.size(); at += kRate / 10)
      if (pk::stream_feed(s.get(), pcm.data() + at, kRate / 10, nullptr) != 0) state.SkipWithError("feed failed");
    if (pk::stream_finalize(s.get(), nullptr) != 0) state.SkipWithError("finalize failed");
    ms = ms_since(t0);
  }
  state.counters["stream_ms"] = ms;
  state.counters["rtf"] = ms / (kSeconds * 1000.0);
}
BENCHMARK(BM_SingleStream)->Arg(1)->Arg(2)->Arg(4)->ArgName("threads")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Load(benchmark::State& state) { bench_kit::load_benchmark(state, bench_model()); }
BENCHMARK(BM_Load)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_kit::run_main(argc, argv); }
