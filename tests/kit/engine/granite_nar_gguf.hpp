// Tiny non-autoregressive Granite GGUF files for tests: every key of the
// family with its exact type, the byte-level chat vocabulary of the
// tokenizer fixtures with "Hello", a rectangular filter bank and window,
// and every tensor in table order (the conformer layers through the Granite
// kit's layer writer). The scripted form turns the networks into a
// pass-through whose BPE head reads tones: a tone in band 2 proposes
// "Hello", one in band 5 " world", silence the blank, and every decoder
// slot predicts its own input token.
#pragma once

#include "kit/engine/gguf_builder.hpp"

#include <ggml.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

inline constexpr int32_t kNarHello = 277;   // "Hello"
inline constexpr int32_t kNarWorld = 264;   // " world"
inline constexpr int32_t kNarEos = 272;     // "<|endoftext|>"
inline constexpr int32_t kNarBos = 270;     // "<|im_start|>"
inline constexpr int32_t kNarTokens = 278;

struct GraniteNarFixture {
  // Encoder.
  int enc_layers = 4;
  int enc_hidden = 16;
  int enc_heads = 2;
  int enc_head_dim = 8;
  int ff_mult = 4;
  int kernel = 3;
  int expansion = 2;
  int context = 4;
  int max_pos_emb = 6;
  int ctc_classes = 16;
  int mels = 8;
  int bpe_output_dim = -1;  // -1: vocabulary + 1 (blank at 0)
  int bpe_pool_window = 4;
  enum class Blank { kPresent, kAbsent, kMistyped } blank = Blank::kPresent;
  int bpe_blank_id = 0;
  std::optional<std::vector<int32_t>> layer_indices = std::vector<int32_t>{2, -1};
  bool ctc_chars = true;
  // Projector.
  int prj_layers = 1;
  int prj_hidden = 16;
  int prj_heads = 2;
  int mlp_ratio = 2;
  int block = 15;
  int downsample = 5;
  // Text decoder.
  int dec_layers = 2;
  int dec_hidden = 64;
  int dec_heads = 4;
  int dec_kv_heads = 2;
  int dec_head_dim = 16;
  int dec_ffn = 128;
  int positions = 512;
  float embedding_multiplier = 2.0f;
  float logits_scaling = 4.0f;
  float attention_multiplier = 0.25f;
  float residual_multiplier = 0.5f;
  // Front end.
  int sample_rate = 16000;
  int n_fft = 64;
  int win_length = 64;
  int hop_length = 160;
  bool store_window = true;
  // Tensor types.
  ggml_type matrix = GGML_TYPE_F32;     // rows narrower than a block fall back to F16
  ggml_type dec_matrix = GGML_TYPE_COUNT;  // COUNT: as `matrix`
  ggml_type table = GGML_TYPE_F32;      // "prj.query" and "prj.window_positions": F32 or BF16
  int vocab = 0;                        // pad the vocabulary to this size (0: as it is)
  bool scripted = false;
  uint32_t seed = 29;

  int n_vocab() const { return vocab > kNarTokens ? vocab : kNarTokens; }
  int bpe_dim() const { return bpe_output_dim >= 0 ? bpe_output_dim : n_vocab() + 1; }
};

// The scripted tiny file's fixture.
GraniteNarFixture granite_nar_scripted_fixture();
// The benchmark's shape.
GraniteNarFixture granite_nar_bench_fixture();

GgufBuilder granite_nar_gguf(const GraniteNarFixture& fixture = {});
// The same file written one tensor at a time (shapes too big for memory).
void write_granite_nar_gguf_streamed(const GraniteNarFixture& fixture, const std::filesystem::path& path);

// Tone frequencies the scripted file maps to "Hello" and " world" (the
// centres of mel bands 2 and 5 of the rectangular bank at 16 kHz).
inline constexpr float kNarHelloHz = 2500.0f;
inline constexpr float kNarWorldHz = 5500.0f;
// 0.4 s of the "Hello" tone, 0.3 s of silence, 0.4 s of the " world" tone
// and 0.2 s of silence at 16 kHz.
std::vector<float> granite_nar_tone_clip();

}  // namespace testkit
