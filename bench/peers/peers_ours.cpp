// peers_ours: this engine's side of the peer benchmark. For one encoder
// (whisper-tiny-f16, whisper-tiny-f32, whisper-base-f16, whisper-base-f32,
// fastconformer-q8_0, fastconformer-f16, voxtral-f16) it writes the bench
// model's GGUF file into a work folder (when missing), loads it for the
// processor with its accelerator backends, as a machine without a GPU runs
// it, opens a session at the given thread count and runs one encoder pass
// over a 30 s window. It then writes, beside the model file, the encoder's
// input features, its positional table (FastConformer) and its output as
// raw F32 files with a line of shapes, prints "ready", and answers every
// "run" line
// on its standard input with the milliseconds of one more encoder pass. An
// "ops" line runs one pass node by node and prints, to the standard error,
// where its time goes by operation and shape (as bench/whisper's
// BM_EncodeOps does), then the pass's milliseconds as "run" does. Before
// "ready" it prints to the standard error the resident memory after the
// first pass (the scheduler's log there gives its compute buffer).
//
//   peers_ours KIND THREADS FOLDER [--ggml-products]
//   peers_ours --write KIND FOLDER      only the model file
// --ggml-products keeps ggml's own product kernels and fused attention on
// the processor, in place of the engine's blocked product kernel, to
// measure what that kernel gives.
// The load places quantized product matrices in the processor's own
// product layout where the processor has one, as it does for every model.
#include "arch/parakeet/parakeet.hpp"
#include "arch/voxtral/voxtral.hpp"
#include "arch/whisper/whisper.hpp"
#include "bench_kit.hpp"
#include "op_times.hpp"
#include "kit/engine/parakeet_gguf.hpp"
#include "kit/engine/voxtral_gguf.hpp"
#include "kit/engine/whisper_gguf.hpp"
#include "batch.hpp"
#include "teardown.hpp"
#include "threads.hpp"
#include "transcribe.h"
#include "processor_products.hpp"
#include "weight_storage.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace w = transcribe::whisper;
namespace pk = transcribe::parakeet;
namespace vx = transcribe::voxtral;

enum class Family { kWhisper, kParakeet, kVoxtral };

struct Kind {
  const char* name;
  Family family;
  int layers, d_model, heads, ffn;  // Whisper and Voxtral encoder shapes
  ggml_type matrix;
};
// The Voxtral kind is the released encoder's width (1280, 20 heads, ffn
// 5120, 128 mels, 1500 positions, projector to 3072 over four stacked
// frames) at a quarter of its 32 layers, in the F16 its files carry: every
// product has the released shape, and a pass stays within a few seconds.
constexpr Kind kKinds[] = {
    {"whisper-tiny-f16", Family::kWhisper, 4, 384, 6, 1536, GGML_TYPE_F16},
    {"whisper-tiny-f32", Family::kWhisper, 4, 384, 6, 1536, GGML_TYPE_F32},
    {"whisper-base-f16", Family::kWhisper, 6, 512, 8, 2048, GGML_TYPE_F16},
    {"whisper-base-f32", Family::kWhisper, 6, 512, 8, 2048, GGML_TYPE_F32},
    {"fastconformer-q8_0", Family::kParakeet, 0, 0, 0, 0, GGML_TYPE_Q8_0},
    {"fastconformer-f16", Family::kParakeet, 0, 0, 0, 0, GGML_TYPE_F16},
    {"voxtral-f16", Family::kVoxtral, 8, 1280, 20, 5120, GGML_TYPE_F16},
};

const Kind* find_kind(const std::string& name) {
  for (const Kind& k : kKinds)
    if (name == k.name) return &k;
  return nullptr;
}

// The Whisper bench shapes of bench/whisper, with the kind's matrix type
// for the products and the convolution stems alike.
testkit::WhisperFixture whisper_fixture(const Kind& k) {
  testkit::WhisperFixture f;
  f.d_model = k.d_model;
  f.n_heads = k.heads;
  f.enc_layers = k.layers;
  f.dec_layers = k.layers;
  f.ffn_dim = k.ffn;
  f.matrix = k.matrix;
  f.conv = k.matrix;
  f.short_window = false;
  f.max_target_positions = 448;
  return f;
}

// The Parakeet bench model of bench/parakeet (TDT head) at the kind's
// matrix type.
testkit::ParakeetFixture parakeet_fixture(const Kind& k) {
  testkit::ParakeetFixture f = testkit::parakeet_bench_fixture("tdt");
  f.enc.matrix = k.matrix;
  return f;
}

// The Voxtral bench model's encoder and projector at the kind's depth and
// matrix type; the decoder, which the bench never runs, is one layer of the
// released width (the projector's output) over the fixture vocabulary.
testkit::VoxtralFixture voxtral_fixture(const Kind& k) {
  testkit::VoxtralFixture f = testkit::voxtral_bench_fixture();
  f.enc_layers = k.layers;
  f.enc_d_model = k.d_model;
  f.enc_heads = k.heads;
  f.enc_ffn = k.ffn;
  f.matrix = k.matrix;
  f.conv = k.matrix;
  f.dec_layers = 1;
  f.ffn = 1024;
  f.vocab = 0;
  f.positions = 4096;
  f.decoder_matrix = GGML_TYPE_COUNT;
  return f;
}

bool write_model(const Kind& k, const fs::path& file) {
  if (fs::exists(file)) return true;
  const fs::path part = file.string() + ".part";
  switch (k.family) {
    case Family::kWhisper: testkit::whisper_gguf(whisper_fixture(k)).write(part); break;
    case Family::kParakeet: testkit::parakeet_gguf(parakeet_fixture(k)).write(part); break;
    case Family::kVoxtral: testkit::voxtral_gguf(voxtral_fixture(k)).write(part); break;
  }
  std::error_code ec;
  fs::rename(part, file, ec);
  return !ec;
}

bool write_f32(const fs::path& file, const float* data, size_t n) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n * sizeof(float)));
  return static_cast<bool>(out);
}

// One encoder with a pass that returns its seconds (negative on failure)
// and the arrays of the first pass.
struct Encoder {
  virtual ~Encoder() = default;
  virtual double pass() = 0;
  virtual ggml_backend_sched_t sched() const = 0;
  std::vector<float> input, positions, output;
  std::string shapes;  // "input A B\npositions P D\noutput T D\n"
};

// Features uniform in [-1, 1), [frames][mels].
std::vector<float> random_window(int mels, int frames) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> mel(static_cast<size_t>(mels) * frames);
  for (float& v : mel) v = u(rng);
  return mel;
}

struct WhisperEncoder : Encoder {
  WhisperEncoder(transcribe_session* raw, const transcribe_model* m)
      : s(dynamic_cast<w::WhisperSession*>(raw)), model(dynamic_cast<const w::WhisperModel*>(m)) {
    input = random_window(80, 3000);
  }
  double pass() override {
    if (s == nullptr || model == nullptr) return -1.0;
    int T = 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (w::encode(*s, *model, input.data(), 80, 3000, false, &T) != 0) return -1.0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (output.empty()) {
      const int64_t d = s->enc_out->ne[0];
      output.resize(static_cast<size_t>(d) * T);
      ggml_backend_tensor_get(s->enc_out, output.data(), 0, output.size() * sizeof(float));
      // The features are [frames][mels]: the encoder's input tensor is
      // [mels, frames] in ggml's order.
      shapes = "input 3000 80\noutput " + std::to_string(T) + " " + std::to_string(d) + "\n";
    }
    return seconds;
  }
  ggml_backend_sched_t sched() const override { return s != nullptr ? s->sched : nullptr; }
  w::WhisperSession* s;
  const w::WhisperModel* model;
};

// The encoder pass of the family's single-utterance run (graph, inputs,
// compute), without the head's decoding: random weights decode for
// minutes. The features are computed once.
struct ParakeetEncoder : Encoder {
  ParakeetEncoder(transcribe_session* raw, transcribe_model* m)
      : s(dynamic_cast<pk::ParakeetSession*>(raw)), model(dynamic_cast<pk::ParakeetModel*>(m)) {
    if (s == nullptr || model == nullptr || !model->frontend) return;
    const std::vector<float> pcm = bench_kit::speech_like(30);
    if (model->frontend->compute(pcm.data(), pcm.size(), features, &n_mels, &n_frames, s->n_threads) != 0)
      n_frames = 0;
  }
  // The encoder's compute alone, as the run's encode time counts it.
  double pass() override {
    if (s == nullptr || model == nullptr || n_frames < 1) return -1.0;
    const pk::ParakeetHParams& hp = model->hparams;
    if (transcribe::new_compute_ctx(*s, pk::encoder_budget(hp, 4)) != 0) return -1.0;
    pk::EncoderGraphOptions opt;
    opt.attn_kv_type = pk::attn_kv_type_of(s->kv_type);
    opt.backend_name = model->backend_name.c_str();
    const pk::EncoderGraph g = pk::build_encoder_graph(s->compute_ctx, model->weights, hp, n_frames, opt);
    // A model with masks would need them uploaded here; the bench model has none.
    if (!g.ok() || g.chunked_mask_in != nullptr || g.attn_pad_mask_in != nullptr || g.conv_pad_mask_in != nullptr)
      return -1.0;
    if (!pk::ensure_scheduler(*s, *model)) return -1.0;
    ggml_backend_sched_reset(s->sched);
    if (!transcribe::alloc_graph_logged(s->sched, g.graph, "peers", 1, g.output->ne[1])) return -1.0;
    ggml_backend_tensor_set(g.mel_in, features.data(), 0, ggml_nbytes(g.mel_in));
    pk::fill_pos_emb(g, hp, s->pos_emb, s->inv_freq);
    transcribe::sched_set_n_threads(s->sched, s->n_threads);
    const auto t0 = std::chrono::steady_clock::now();
    if (ggml_backend_sched_graph_compute(s->sched, g.graph) != GGML_STATUS_SUCCESS) return -1.0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (output.empty()) {
      const int64_t d = g.output->ne[0], t = g.output->ne[1];
      output.resize(static_cast<size_t>(d * t));
      ggml_backend_tensor_get(g.output, output.data(), 0, output.size() * sizeof(float));
      input.assign(features.begin(), features.begin() + int64_t{n_mels} * n_frames);
      positions = s->pos_emb;
      // The attention band (left, right context; -1 -1 for the whole
      // sequence) decides the positional table's rows.
      shapes = "input " + std::to_string(n_mels) + " " + std::to_string(n_frames) + "\npositions " +
               std::to_string(static_cast<int64_t>(positions.size()) / d) + " " + std::to_string(d) + "\noutput " +
               std::to_string(t) + " " + std::to_string(d) + "\nband " + std::to_string(hp.att_context_left) + " " +
               std::to_string(hp.att_context_right) + "\n";
    }
    return seconds;
  }
  ggml_backend_sched_t sched() const override { return s != nullptr ? s->sched : nullptr; }
  pk::ParakeetSession* s;
  pk::ParakeetModel* model;
  std::vector<float> features;
  int n_mels = 0, n_frames = 0;
};

// One encoder window and the projector, as the family's run computes each
// window (graph, input, compute); the pass counts the compute alone. The
// audio embeddings, the decoder's input, are the output.
struct VoxtralEncoder : Encoder {
  VoxtralEncoder(transcribe_session* raw, const transcribe_model* m)
      : s(dynamic_cast<vx::VoxtralSession*>(raw)), model(dynamic_cast<const vx::VoxtralModel*>(m)) {
    if (s == nullptr || model == nullptr) return;
    frames = 2 * model->hparams.max_source_positions;
    input = random_window(model->hparams.num_mel_bins, frames);
  }
  double pass() override {
    if (s == nullptr || model == nullptr || vx::ensure_sched(*s, *model) != TRANSCRIBE_OK) return -1.0;
    const vx::HParams& hp = model->hparams;
    if (transcribe::new_compute_ctx(*s, vx::encoder_budget(static_cast<int64_t>(model->weights.enc_layers.size()))) !=
        0)
      return -1.0;
    const vx::EncoderGraph g = vx::build_encoder_graph(s->compute_ctx, model->weights, hp, frames, s->flash_encoder);
    if (g.graph == nullptr || g.proj_out == nullptr) return -1.0;
    ggml_backend_sched_reset(s->sched);
    if (!transcribe::alloc_graph_logged(s->sched, g.graph, "peers", 1, frames)) return -1.0;
    // The window is [frames][mels], the encoder's input [mels, frames] in ggml's order.
    ggml_backend_tensor_set(g.mel_in, input.data(), 0, input.size() * sizeof(float));
    transcribe::sched_set_n_threads(s->sched, s->n_threads);
    const auto t0 = std::chrono::steady_clock::now();
    if (ggml_backend_sched_graph_compute(s->sched, g.graph) != GGML_STATUS_SUCCESS) return -1.0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (output.empty()) {
      const int64_t d = g.proj_out->ne[0], t = g.proj_out->ne[1];
      output.resize(static_cast<size_t>(d * t));
      ggml_backend_tensor_get(g.proj_out, output.data(), 0, output.size() * sizeof(float));
      shapes = "input " + std::to_string(frames) + " " + std::to_string(hp.num_mel_bins) + "\noutput " +
               std::to_string(t) + " " + std::to_string(d) + "\n";
    }
    return seconds;
  }
  ggml_backend_sched_t sched() const override { return s != nullptr ? s->sched : nullptr; }
  vx::VoxtralSession* s;
  const vx::VoxtralModel* model;
  int frames = 0;
};

int usage() {
  std::fprintf(stderr,
               "usage: peers_ours KIND THREADS FOLDER [--ggml-products] | peers_ours --write KIND FOLDER\nkinds:");
  for (const Kind& k : kKinds) std::fprintf(stderr, " %s", k.name);
  std::fprintf(stderr, "\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const bool ggml_products = argc == 5 && std::string(argv[4]) == "--ggml-products";
  if (argc != 4 && !ggml_products) return usage();
  if (ggml_products) transcribe::set_processor_products(false);
  const bool write_only = std::string(argv[1]) == "--write";
  const Kind* kind = find_kind(write_only ? argv[2] : argv[1]);
  if (kind == nullptr) return usage();
  const fs::path folder = argv[3];
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::string base = kind->name;
  const fs::path model_file = folder / (base + ".gguf");
  if (!write_model(*kind, model_file)) {
    std::fprintf(stderr, "peers_ours: cannot write %s\n", model_file.c_str());
    return 1;
  }
  if (write_only) return 0;
  const int threads = std::stoi(argv[2]);

  bench_kit::init_cpu_backends();
  transcribe_load_params lp;
  transcribe_load_params_init(&lp);
  lp.backend_request = TRANSCRIBE_BACKEND_CPU_ACCEL;
  transcribe_model* raw_model = nullptr;
  if (transcribe_model_load_file(model_file.c_str(), &lp, &raw_model) != 0) {
    std::fprintf(stderr, "peers_ours: cannot load %s\n", model_file.c_str());
    return 1;
  }
  bench_kit::ModelPtr model(raw_model);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* raw_session = nullptr;
  if (transcribe_session_init(raw_model, &sp, &raw_session) != 0) {
    std::fprintf(stderr, "peers_ours: no session\n");
    return 1;
  }
  bench_kit::SessionPtr session(raw_session);
  std::unique_ptr<Encoder> enc;
  switch (kind->family) {
    case Family::kWhisper: enc = std::make_unique<WhisperEncoder>(raw_session, raw_model); break;
    case Family::kParakeet: enc = std::make_unique<ParakeetEncoder>(raw_session, raw_model); break;
    case Family::kVoxtral: enc = std::make_unique<VoxtralEncoder>(raw_session, raw_model); break;
  }
  if (enc->pass() < 0.0) {
    std::fprintf(stderr, "peers_ours: the first encoder pass failed\n");
    return 1;
  }
  const std::string prefix = (folder / base).string();
  bool ok = write_f32(prefix + ".input.f32", enc->input.data(), enc->input.size()) &&
            write_f32(prefix + ".ours.f32", enc->output.data(), enc->output.size());
  if (!enc->positions.empty()) ok = ok && write_f32(prefix + ".positions.f32", enc->positions.data(), enc->positions.size());
  std::ofstream(prefix + ".shapes") << enc->shapes;
  if (!ok) {
    std::fprintf(stderr, "peers_ours: cannot write the arrays beside %s\n", model_file.c_str());
    return 1;
  }
  // Resident memory after one pass (the weights, the compute buffer, the
  // kernels' scratch), to the standard error beside the scheduler's log.
  // The peak also counts the model's writing when this run wrote the file.
  {
    std::ifstream status("/proc/self/status");
    std::string resident, peak;
    for (std::string l; std::getline(status, l);) {
      if (l.rfind("VmRSS:", 0) == 0) resident = l.substr(6);
      if (l.rfind("VmHWM:", 0) == 0) peak = l.substr(6);
    }
    const auto trimmed = [](const std::string& t) { return t.substr(std::min(t.size(), t.find_first_not_of(" \t"))); };
    std::fprintf(stderr, "peers_ours: resident after one pass %s (peak %s)\n", trimmed(resident).c_str(),
                 trimmed(peak).c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "run" && line != "ops") break;
    bench_kit::OpTimes times;
    const bool ops = line == "ops" && enc->sched() != nullptr;
    if (ops) times.start(enc->sched());
    const double seconds = enc->pass();
    if (ops) {
      bench_kit::OpTimes::stop(enc->sched());
      times.print((std::string(kind->name) + ", " + std::to_string(threads) + " thread(s)").c_str(), 0.005);
    }
    std::printf("%.3f\n", seconds < 0.0 ? -1.0 : seconds * 1000.0);
    std::fflush(stdout);
  }
  return 0;
}
