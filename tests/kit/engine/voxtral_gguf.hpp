// Tiny Voxtral GGUF files for tests: every key of the family with its exact
// type, the 16 kHz log-mel front end, a byte-level "tekken" vocabulary with
// the family's control tokens, and every weight tensor in the family's
// order filled with seeded random values.
#pragma once

#include "kit/engine/gguf_builder.hpp"

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// Ids of the family's control pieces in the fixture vocabulary (after the
// chat vocabulary's 277 pieces).
inline constexpr int32_t kVoxtralBos = 277;
inline constexpr int32_t kVoxtralInst = 278;
inline constexpr int32_t kVoxtralBeginAudio = 279;
inline constexpr int32_t kVoxtralInstEnd = 280;
inline constexpr int32_t kVoxtralTranscribe = 281;
inline constexpr int32_t kVoxtralAudio = 282;
inline constexpr int32_t kVoxtralTokens = 283;

struct VoxtralFixture {
  // Encoder.
  int enc_layers = 2;
  int enc_d_model = 32;
  int enc_heads = 2;
  int enc_ffn = 64;
  int mel_bins = 16;
  int source_positions = 8;
  int downsample = 2;
  // Decoder.
  int dec_layers = 2;
  int hidden = 64;
  int dec_heads = 4;
  int kv_heads = 2;
  int head_dim = 16;
  int ffn = 128;
  int positions = 1024;
  float rope_theta = 1000000.0f;
  float rms_eps = 1e-5f;
  // Front end: the window keys (n_samples, nb_max_frames, chunk_length).
  int sample_rate = 16000;
  int n_fft = 400;
  int win_length = 400;
  int hop_length = 160;
  int window_samples = 2560;
  int window_frames = 16;
  bool window_keys = true;
  bool stored_filterbank = false;
  bool stored_window = false;
  // Tensor types and layout.
  ggml_type matrix = GGML_TYPE_F32;
  ggml_type decoder_matrix = GGML_TYPE_COUNT;  // COUNT: as `matrix`
  ggml_type conv = GGML_TYPE_F32;
  bool gate_up_apart = false;
  int vocab = 0;  // 0: the fixture vocabulary; larger pads it with filler pieces
  uint32_t seed = 7;
};

// 30-second windows of 3000 frames, 1500 positions, downsample 4 (375 audio
// tokens per window) and 4096 decoder positions, at the tiny widths.
VoxtralFixture voxtral_standard_fixture();

// The benchmark's scale: encoder 32 layers of width 1280, 20 heads, ffn
// 5120, 128 mels; decoder 30 layers, hidden 3072, 32 and 8 heads of 128, ffn
// 8192, vocabulary 131072, 32768 positions; F16 encoder and projector, Q8_0
// decoder.
VoxtralFixture voxtral_bench_fixture();

// A builder holding the whole file; callers mutate it before writing.
GgufBuilder voxtral_gguf(const VoxtralFixture& fixture = {});

// The weight tensors of a fixture in file order, with how their seeded
// values are scaled: writers of files too large for a builder stream them.
enum class VoxtralFill { kMatrix, kNorm, kBias, kConv, kTable, kEmbedding, kHead, kGap };
struct VoxtralTensor {
  std::string name;
  ggml_type type;
  std::vector<int64_t> ne;
  VoxtralFill fill;
};
std::vector<VoxtralTensor> voxtral_tensors(const VoxtralFixture& fixture);
// A tensor's seeded values (empty for a gap).
std::vector<float> voxtral_values(const VoxtralTensor& tensor, uint32_t seed);
// A builder with the keys only (vocabulary included).
GgufBuilder voxtral_keys(const VoxtralFixture& fixture);

}  // namespace testkit
