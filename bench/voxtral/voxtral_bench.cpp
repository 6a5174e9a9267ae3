// voxtral_bench: a random-weight model at the default variant's scale
// (encoder 32 layers of width 1280, 20 heads, ffn 5120, 128 mels, 1500
// positions, downsample 4; decoder 30 layers, hidden 3072, 32 query and 8
// KV heads of 128, ffn 8192, vocabulary 131072, 32768 positions; F16
// encoder and projector, Q8_0 decoder), on the CPU at 1, 2 and 4 threads:
//   BM_Mel          the log-mel features of one 30 s window;
//   BM_Encode       one encoder window and the projector, in ms and GFLOP/s;
//   BM_EncodeBare   one ggml_mul_mat of the encoder's largest product (the
//                   feed-forward's 1280 x 5120 over 1500 frames, F16);
//   BM_Prefill      the prefill of a 30 s transcription prompt (380 rows);
//   BM_Step         one decode step at a cache fill of 512;
//   BM_Load         the model file loaded and freed.
// At exit it prints the encoder's ratio to its bare product (goal: at least
// 70%) and the estimated real-time factor of 30 s: (mel + encoder + prefill
// + 100 steps) / 30 s. The model file (several GB) is streamed into a
// folder beside the executable at start and removed at exit.
//
// The graph allocator hands an input's memory to later nodes once its last
// reader has run, so every compute gets its inputs uploaded again, as the
// engine's own loops do.
#include <benchmark/benchmark.h>

#include "arch/voxtral/voxtral.hpp"
#include "bench_kit.hpp"
#include "devices.hpp"
#include "graph_helpers.hpp"
#include "kit/engine/voxtral_gguf.hpp"
#include "threads.hpp"
#include "transcribe.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

namespace {

namespace vx = transcribe::voxtral;
namespace fs = std::filesystem;

// The one description of the model's shape. The file writer and the operation counts both read it,
// so the GFLOP/s figures stay in step with the model that runs.
const testkit::VoxtralFixture& fixture() {
  static const testkit::VoxtralFixture f = testkit::voxtral_bench_fixture();
  return f;
}

// Writes the file tensor by tensor in slabs of rows, so that no more than a
// slab is ever held in memory.
bool stream_model(const fs::path& dir, const fs::path& path) {
  const testkit::VoxtralFixture& f = fixture();
  // The metadata goes through a small file of its own: the test kit writes it, GGUF reads it back,
  // and its key-value pairs are copied into the output context. The copy lets the source context
  // and the file go at once.
  const fs::path keys = dir / "keys.gguf";
  testkit::voxtral_keys(f).write(keys);
  gguf_init_params ip{true, nullptr};
  gguf_context* src = gguf_init_from_file(keys.string().c_str(), ip);
  if (src == nullptr) return false;
  gguf_context* out = gguf_init_empty();
  gguf_set_kv(out, src);
  gguf_free(src);
  fs::remove(keys);
  const std::vector<testkit::VoxtralTensor> tensors = testkit::voxtral_tensors(f);
  // With no_alloc set, this context holds tensor descriptors only, one per tensor and 8 spare. The
  // weights themselves never pass through it.
  ggml_init_params mp{ggml_tensor_overhead() * (tensors.size() + 8), nullptr, true};
  ggml_context* meta = ggml_init(mp);
  for (const testkit::VoxtralTensor& t : tensors) {
    ggml_tensor* x = ggml_new_tensor(meta, t.type, static_cast<int>(t.ne.size()), t.ne.data());
    ggml_set_name(x, t.name.c_str());
    gguf_add_tensor(out, x);
  }
  // The last argument asks for the metadata alone. The file is then reopened with "r+b", which
  // allows writing behind the header; "wb" would truncate it.
  bool ok = gguf_write_to_file(out, path.string().c_str(), true);
  FILE* fp = ok ? std::fopen(path.string().c_str(), "r+b") : nullptr;
  ok = fp != nullptr;
  const size_t meta_size = gguf_get_meta_size(out);
  // The xorshift generator below needs a state other than zero, since zero would stay zero. The
  // fixed seed yields the same weights on every run, and the state carries on from tensor to
  // tensor.
  uint32_t state = 12345u;
  std::vector<float> values;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; ok && i < tensors.size(); ++i) {
    const testkit::VoxtralTensor& t = tensors[i];
    const int64_t row = t.ne[0];
    int64_t rows = 1;
    for (size_t d = 1; d < t.ne.size(); ++d) rows *= t.ne[d];
    // A slab holds about 2^24 values in whole rows, and at least one row. For rows of 3072 that is
    // 5461 rows, so a tensor of 131072 such rows takes 25 slabs, the last one of 8 rows.
    const int64_t slab = std::max<int64_t>(1, (int64_t{1} << 24) / row);
    // Ordinary weights shrink with the square root of the row length, which keeps the sums of long
    // products from growing: for 1280 values the range is about ±0.028. Norm weights lie within
    // 0.1 of one instead.
    const float scale = t.fill == testkit::VoxtralFill::kNorm ? 0.1f : 1.0f / std::sqrt(static_cast<float>(row));
    const float offset = t.fill == testkit::VoxtralFill::kNorm ? 1.0f : 0.0f;
    // Tensor offsets count from the end of the metadata and are aligned, so there can be a gap
    // after the previous tensor. Within one tensor the slabs follow each other and need no further
    // seek.
    std::fseek(fp, static_cast<long>(meta_size + gguf_get_tensor_offset(out, static_cast<int64_t>(i))), SEEK_SET);
    for (int64_t r0 = 0; ok && r0 < rows; r0 += slab) {
      const int64_t n = std::min(slab, rows - r0);
      values.resize(static_cast<size_t>(n * row));
      for (float& v : values) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // The remainder is mapped to the range -1 to 0.999. A remainder of 500 gives -0.5, which
        // becomes 0.95 in a norm tensor.
        v = offset + scale * (static_cast<float>(state % 2000u) / 1000.0f - 1.0f);
      }
      // Rows are converted whole because a quantized type packs blocks within a row. In Q8_0, 32
      // values take 34 bytes, so a row of 3072 values takes 3264 bytes.
      bytes.resize(ggml_row_size(t.type, row) * static_cast<size_t>(n));
      if (t.type == GGML_TYPE_F32)
        std::memcpy(bytes.data(), values.data(), bytes.size());
      else if (t.type == GGML_TYPE_F16)
        ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), n * row);
      else
        ggml_quantize_chunk(t.type, values.data(), bytes.data(), 0, n, row, nullptr);
      ok = std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    }
  }
  // fclose stands before "&& ok" so that the file is closed even after a failed write. Its own
  // result counts as well, because buffered data may fail only at this point.
  if (fp != nullptr) ok = std::fclose(fp) == 0 && ok;
  ggml_free(meta);
  gguf_free(out);
  return ok;
}

// The model file is shared by all benchmarks here. The callback writes it, with the short-lived
// keys file in the same folder, and reports the size and the time on stderr.
bench_kit::BenchModel& bench_model() {
  static bench_kit::BenchModel model("voxtral_bench", "voxtral.gguf", [](const fs::path& path) {
    const auto start = std::chrono::steady_clock::now();
    if (!stream_model(path.parent_path(), path)) {
      std::fprintf(stderr, "voxtral_bench: could not write %s\n", path.string().c_str());
      return;
    }
    std::fprintf(stderr, "voxtral_bench: model file %.2f GB written in %.1f s\n",
                 static_cast<double>(fs::file_size(path)) / 1e9, bench_kit::elapsed(start));
  });
  return model;
}

// What a benchmark needs before its loop: the shared model, and a session with the thread count
// taken from the benchmark's argument. The session must stay declared before vox, which is
// initialized from it. Callers return when ok() is false.
struct Setup {
  explicit Setup(benchmark::State& state)
      : model(bench_model().as<const vx::VoxtralModel>()),
        session(state, bench_model().get(), static_cast<int>(state.range(0))),
        vox(session.get()) {
    if (model != nullptr && vox != nullptr && vx::ensure_sched(*vox, *model) != 0)
      state.SkipWithError("model or session failed");
  }
  bool ok() const { return model != nullptr && vox != nullptr && vox->sched != nullptr; }
  const vx::VoxtralModel* model = nullptr;
  bench_kit::BenchSession<vx::VoxtralSession> session;
  vx::VoxtralSession* vox = nullptr;
};

// Averages keyed by thread count. The benchmarks fill them and main() combines them after the run,
// so an entry exists only for a benchmark that got to its end.
std::map<int, double> g_mel_ms, g_encode_ms, g_encode_gflops, g_bare_gflops, g_prefill_ms, g_step_ms;

// Counts two operations per multiply-add: the two convolutions, then per layer four attention
// projections, two products over T x T and the two feed-forward products, and last the projector.
// With the sizes listed at the top this comes to about 2.29e12 operations, so a window computed in
// 10 s would mean 229 GFLOP/s.
double encoder_flops() {
  const testkit::VoxtralFixture& f = fixture();
  const double T = f.source_positions, E = f.enc_d_model, F = f.enc_ffn, M = f.mel_bins, D = f.hidden;
  double flops = 2.0 * (2 * T) * 3 * M * E + 2.0 * T * 3 * E * E;
  flops += f.enc_layers * (4 * 2.0 * T * E * E + 2 * 2.0 * T * T * E + 2 * 2.0 * T * E * F);
  const double A = T / f.downsample;
  return flops + 2.0 * A * (E * f.downsample) * D + 2.0 * A * D * D;
}

double prefill_flops(double T) {
  const testkit::VoxtralFixture& f = fixture();
  const double h = f.hidden, q = f.dec_heads * f.head_dim, kv = f.kv_heads * f.head_dim, I = f.ffn;
  const double layer = 2.0 * T * h * (q + 2 * kv) + 2.0 * T * q * h + 2 * 2.0 * T * T * q + 2.0 * T * h * 3 * I;
  // The output layer is counted for one row only, whereas the layers above are counted for all T
  // rows. The attention term takes the full T x T square, although the mask hides half of it.
  return f.dec_layers * layer + 2.0 * h * std::max(f.vocab, testkit::kVoxtralTokens);
}

void BM_Mel(benchmark::State& state) {
  Setup s(state);
  if (!s.ok()) return;
  // 480000 samples are 30 s at 16 kHz.
  std::vector<float> pcm(480000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  int mels = 0, frames = 0;
  double total = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    s.model->mel_frontend->compute(pcm.data(), pcm.size(), s.vox->mel, &mels, &frames, s.vox->n_threads, 0);
    total += bench_kit::elapsed(start);
  }
  g_mel_ms[static_cast<int>(state.range(0))] = total * 1e3 / static_cast<double>(state.iterations());
}

void BM_Encode(benchmark::State& state) {
  Setup s(state);
  if (!s.ok()) return;
  const vx::HParams& hp = s.model->hparams;
  // The encoder's convolutions halve the frame count, so 1500 positions need 3000 mel frames.
  const int frames = 2 * hp.max_source_positions;
  const auto layers = static_cast<int64_t>(s.model->weights.enc_layers.size());
  if (transcribe::new_compute_ctx(*s.vox, vx::encoder_budget(layers)) != 0) return state.SkipWithError("context");
  vx::EncoderGraph g = vx::build_encoder_graph(s.vox->compute_ctx, s.model->weights, hp, frames, true);
  // Clears what the scheduler still holds from an earlier graph before this one is allocated. The
  // allocation is done once, and the loop then computes the same graph each time.
  ggml_backend_sched_reset(s.vox->sched);
  if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.vox->sched, g.graph)) return state.SkipWithError("graph");
  std::vector<float> mel(static_cast<size_t>(frames) * hp.num_mel_bins);
  for (size_t i = 0; i < mel.size(); ++i) mel[i] = std::sin(0.01f * static_cast<float>(i));
  transcribe::sched_set_n_threads(s.vox->sched, s.vox->n_threads);
  double total = 0.0;
  for (auto _ : state) {
    // The upload stays outside the clock started below, so the averages and the GFLOP/s cover the
    // computation alone.
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_sched_graph_compute(s.vox->sched, g.graph);
    total += bench_kit::elapsed(start);
  }
  const double per = total / static_cast<double>(state.iterations());
  const int threads = static_cast<int>(state.range(0));
  g_encode_ms[threads] = per * 1e3;
  g_encode_gflops[threads] = encoder_flops() / per / 1e9;
  state.counters["GFLOP/s"] = g_encode_gflops[threads];
}

void BM_EncodeBare(benchmark::State& state) {
  Setup s(state);
  if (!s.ok()) return;
  const testkit::VoxtralFixture& f = fixture();
  const int64_t k = f.enc_d_model, m = f.enc_ffn, n = f.source_positions;
  ggml_init_params p{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, k, m);
  ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, n);
  ggml_tensor* y = transcribe::accumulate_f32(ggml_mul_mat(ctx, a, b));
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, y);
  ggml_backend_t cpu = s.model->devices.primary;
  // Each tensor gets memory of its own here, unlike in the scheduler's graphs, so the inputs
  // survive the computation and need no new upload. The operands are cleared to zero, and a dense
  // product does the same work for those.
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  ggml_backend_buffer_clear(buffer, 0);
  const transcribe::BackendProcs procs = transcribe::backend_procs(cpu);
  // The setter is looked up from the backend and may be absent; the backend then keeps its own
  // thread count.
  if (procs.set_n_threads != nullptr) procs.set_n_threads(cpu, static_cast<int>(state.range(0)));
  double total = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(cpu, graph);
    total += bench_kit::elapsed(start);
  }
  const double per = total / static_cast<double>(state.iterations());
  // Two operations per multiply-add: 2 x 1280 x 5120 x 1500 is about 19.7e9, so a product that
  // takes 0.2 s runs at about 98 GFLOP/s.
  g_bare_gflops[static_cast<int>(state.range(0))] = 2.0 * k * m * n / per / 1e9;
  state.counters["GFLOP/s"] = g_bare_gflops[static_cast<int>(state.range(0))];
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
}

void BM_Prefill(benchmark::State& state) {
  Setup s(state);
  if (!s.ok()) return;
  const vx::HParams& hp = s.model->hparams;
  // 1500 positions downsampled by 4 give 375 audio rows; the text around them brings the prompt to
  // the 380 rows named at the top.
  const int n_audio = vx::tokens_per_window(hp);
  std::vector<int32_t> ids;
  int prefix = 0, suffix = 0;
  if (vx::transcription_prompt(*s.model, nullptr, n_audio, ids, prefix, suffix) != 0) return state.SkipWithError("prompt");
  const int T = static_cast<int>(ids.size());
  const auto layers = static_cast<int64_t>(s.model->weights.dec_layers.size());
  if (transcribe::new_compute_ctx(*s.vox, vx::prefill_budget(layers)) != 0) return state.SkipWithError("context");
  vx::PrefillGraph g = vx::build_decoder_graph(s.vox->compute_ctx, s.model->weights, hp, s.vox->kv, T, n_audio,
                                               prefix, suffix, true, true);
  ggml_backend_sched_reset(s.vox->sched);
  if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.vox->sched, g.graph)) return state.SkipWithError("graph");
  // A constant stands in for the encoder's output, so the prefill is measured without running the
  // encoder first.
  std::vector<float> audio(static_cast<size_t>(n_audio) * hp.hidden_size, 0.01f);
  std::vector<int32_t> pos(static_cast<size_t>(T));
  for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
  // One F16 entry per pair of rows, 380 x 380 for this prompt. The final 0 says that nothing is
  // cached before it.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
  transcribe::causal_lm_prefill_mask(mask.data(), T, T, 0);
  transcribe::sched_set_n_threads(s.vox->sched, s.vox->n_threads);
  double total = 0.0;
  for (auto _ : state) {
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.enc_out, audio.data(), 0, ggml_nbytes(g.enc_out));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_sched_graph_compute(s.vox->sched, g.graph);
    total += bench_kit::elapsed(start);
  }
  const double per = total / static_cast<double>(state.iterations());
  g_prefill_ms[static_cast<int>(state.range(0))] = per * 1e3;
  state.counters["rows"] = T;
  state.counters["GFLOP/s"] = prefill_flops(T) / per / 1e9;
}

void BM_Step(benchmark::State& state) {
  Setup s(state);
  if (!s.ok()) return;
  const int fill = 512;
  // The cache filled as a run leaves it: a prompt of 512 rows.
  std::vector<int32_t> ids;
  int prefix = 0, suffix = 0;
  // The prompt adds 5 rows of text to its audio rows, so 507 audio rows make exactly 512. The
  // embeddings below must have the same 507 rows.
  if (vx::transcription_prompt(*s.model, nullptr, fill - 5, ids, prefix, suffix) != 0) return state.SkipWithError("prompt");
  s.vox->audio_embeds.assign(static_cast<size_t>(fill - 5) * s.model->hparams.hidden_size, 0.01f);
  std::vector<float> logits(static_cast<size_t>(s.model->hparams.vocab_size));
  if (vx::prefill_chunked(*s.vox, *s.model, ids, prefix, fill - 5, fill, logits) != 0)
    return state.SkipWithError("prefill");
  vx::StepGraph g;
  if (vx::make_step_graph(*s.vox, g, *s.model, 1024) != 0) return state.SkipWithError("step graph");
  // Has one entry for each of the step graph's 1024 cache rows. Minus infinity hides a row;
  // indices 0 to 512 are opened, which are the 512 filled rows and the one this step writes.
  std::vector<ggml_fp16_t> mask(1024, ggml_fp32_to_fp16(-INFINITY));
  for (int i = 0; i <= fill; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  const int32_t token = 1000;
  const int64_t row = fill;
  double total = 0.0;
  for (auto _ : state) {
    // Every step rewrites cache row 512, so each iteration does the same work.
    ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
    // The prompt takes positions 0 to 511, so the new token stands at 512. The position is
    // uploaded as 32 bits and the cache row as 64, each with the size of its own variable.
    ggml_backend_tensor_set(g.position, &fill, 0, sizeof fill);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_sched_graph_compute(s.vox->sched, g.graph);
    total += bench_kit::elapsed(start);
  }
  g_step_ms[static_cast<int>(state.range(0))] = total * 1e3 / static_cast<double>(state.iterations());
}

// The argument is the thread count that Setup reads and the maps use as key. The benchmarks up to
// BM_Step need the same arguments, or main() finds no matching entries. The iteration counts are
// fixed because a single pass is already long.
BENCHMARK(BM_Mel)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Encode)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EncodeBare)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Prefill)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Step)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Load(benchmark::State& state) { bench_kit::load_benchmark(state, bench_model()); }
BENCHMARK(BM_Load)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Runs after the benchmarks, which fill the maps. A command-line filter may have left some out,
  // so count() is asked first; operator[] alone would insert a zero and print a meaningless ratio.
  for (const auto& [threads, gflops] : g_encode_gflops)
    if (g_bare_gflops.count(threads) != 0)
      std::printf("encoder at %d threads: %.1f GFLOP/s, %.0f%% of the bare product's %.1f\n", threads, gflops,
                  100.0 * gflops / g_bare_gflops[threads], g_bare_gflops[threads]);
  // Times are in milliseconds, hence the division by 30000. With mel 50, encoder 20000, prefill
  // 10000 and steps of 150 ms the sum is 45050 and the factor 1.502; below 1 is faster than real
  // time.
  for (const auto& [threads, encode] : g_encode_ms)
    if (g_mel_ms.count(threads) != 0 && g_prefill_ms.count(threads) != 0 && g_step_ms.count(threads) != 0)
      std::printf("estimated real-time factor of 30 s at %d threads: %.3f (mel %.0f + encoder %.0f + prefill %.0f + "
                  "100 steps of %.1f ms)\n",
                  threads,
                  (g_mel_ms[threads] + encode + g_prefill_ms[threads] + 100 * g_step_ms[threads]) / 30000.0,
                  g_mel_ms[threads], encode, g_prefill_ms[threads], g_step_ms[threads]);
  benchmark::Shutdown();
  return 0;
}
