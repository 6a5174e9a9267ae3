// Tiny SenseVoice GGUF files for tests: every key of the family with its
// exact type, a scored vocabulary with the blank at id 0 and the tags as
// control tokens, the CMVN vectors, the 16-row prefix table, both SAN-M
// stacks, the norms and the CTC head.
#pragma once

#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/sanm_reference.hpp"

#include <ggml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

// Token ids of the fixture vocabulary.
inline constexpr int32_t kSvBlank = 0;    // "<blank>"
inline constexpr int32_t kSvUnk = 1;      // "<unk>" (unknown)
inline constexpr int32_t kSvZh = 4;       // "<|zh|>"
inline constexpr int32_t kSvEn = 5;       // "<|en|>"
inline constexpr int32_t kSvYue = 6;      // "<|yue|>"
inline constexpr int32_t kSvJa = 7;       // "<|ja|>"
inline constexpr int32_t kSvKo = 8;       // "<|ko|>"
inline constexpr int32_t kSvNospeech = 9; // "<|nospeech|>"
inline constexpr int32_t kSvSpeech = 10;  // "<|Speech|>" (event)
inline constexpr int32_t kSvNeutral = 13; // "<|NEUTRAL|>" (emotion)
inline constexpr int32_t kSvWithItn = 14; // "<|withitn|>"
inline constexpr int32_t kSvWoItn = 15;   // "<|woitn|>"
inline constexpr int32_t kSvHello = 16;   // "▁hello"
inline constexpr int32_t kSvWorld = 17;   // "▁world"
inline constexpr int32_t kSvTokens = 26;

struct SenseVoiceFixture {
  int num_mels = 8;
  int lfr_m = 3;
  int lfr_n = 2;
  int d_input = 0;  // 0: num_mels x lfr_m
  int d_model = 16;
  int n_heads = 2;
  int d_ff = 32;
  int kernel = 3;
  int n_blocks = 3;  // the first block and two main blocks
  int tp_blocks = 1;
  int win_length = 400;
  int hop_length = 160;
  int sample_rate = 16000;
  int vocab = kSvTokens;  // more pads the vocabulary with filler pieces
  ggml_type matrix = GGML_TYPE_F32;  // F32, F16 or Q8_0 (rows of 32 only)
  ggml_type kernel_type = GGML_TYPE_F32;
  std::optional<std::string> variant;  // "stt.variant"
  // Prefix rows: lang_auto, zh, en, yue, ja, ko, nospeech, withitn, woitn.
  std::vector<uint32_t> rows = {0, 3, 4, 5, 6, 7, 8, 14, 15};
  uint32_t seed = 11;

  int input_width() const { return d_input > 0 ? d_input : num_mels * lfr_m; }
};

// Every weight of a file as floats in ggml order (input dimension fastest).
struct SenseVoiceKitWeights {
  std::vector<float> cmvn_shift, cmvn_scale, embed;  // embed [d_input, 16]
  std::vector<SanmReferenceWeights> blocks;          // n_blocks: the first, then the main stack
  std::vector<SanmReferenceWeights> tp_blocks;
  std::vector<float> after_norm_w, after_norm_b, tp_norm_w, tp_norm_b;
  std::vector<float> head_w, head_b;  // head [d_model, vocab]
};

// The small model's shape as far as it is known: 80 mels x 7, 1 + 49 main
// blocks, 20 second-stack blocks, width 512, 4 heads, d_ff 2048, kernel
// 11, a vocabulary of 25000, F16 matrices and kernels.
SenseVoiceFixture sensevoice_bench_fixture();

SenseVoiceKitWeights sensevoice_random_weights(const SenseVoiceFixture& f);
// The file; callers mutate the builder before writing.
GgufBuilder sensevoice_gguf(const SenseVoiceFixture& f, const SenseVoiceKitWeights& w);
GgufBuilder sensevoice_gguf(const SenseVoiceFixture& f = {});
// The weights as the builder stores them (after rounding to their types).
SenseVoiceKitWeights sensevoice_stored_weights(const GgufBuilder& b, const SenseVoiceFixture& f);

// The fixture vocabulary's pieces.
std::vector<std::string> sensevoice_pieces(int vocab = kSvTokens);

}  // namespace testkit
