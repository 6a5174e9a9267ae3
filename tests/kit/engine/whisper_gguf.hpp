// Tiny Whisper GGUF files for tests: the real token-id layout (51865 ids),
// every key of the family with its exact type, the front-end tables and
// every weight tensor, filled with small random values.
#pragma once

#include "kit/engine/gguf_builder.hpp"

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

inline constexpr int32_t kWhisperVocab = 51865;
inline constexpr int32_t kWhisperEot = 50257;
inline constexpr int32_t kWhisperSot = 50258;
inline constexpr int32_t kWhisperFirstLanguage = 50259;
inline constexpr int32_t kWhisperTranslate = 50358;
inline constexpr int32_t kWhisperTranscribe = 50359;
inline constexpr int32_t kWhisperStartOfLm = 50360;
inline constexpr int32_t kWhisperPrevSot = 50361;
inline constexpr int32_t kWhisperNoSpeech = 50362;
inline constexpr int32_t kWhisperNoTimestamps = 50363;
inline constexpr int32_t kWhisperFirstTimestamp = 50364;

struct WhisperFixture {
  int d_model = 64;
  int n_heads = 4;
  int enc_layers = 2;
  int dec_layers = 2;
  int ffn_dim = 128;
  int n_mels = 80;
  ggml_type matrix = GGML_TYPE_F32;  // F32, F16 or Q8_0 (widths of 32)
  ggml_type conv = GGML_TYPE_F32;    // F32 or F16
  bool multilingual = true;
  // nb_max_frames 200, n_samples 32000, max_source_positions 100; else
  // 3000, 480000, 1500.
  bool short_window = true;
  int max_target_positions = 448;
  uint32_t seed = 7;
};

// The smallest shape the tests use (d_model 32, 2 heads, one encoder and
// one decoder layer, ffn 32): cheap enough to write one file per case.
inline WhisperFixture small_whisper_fixture() {
  WhisperFixture f;
  f.d_model = 32;
  f.n_heads = 2;
  f.enc_layers = 1;
  f.dec_layers = 1;
  f.ffn_dim = 32;
  return f;
}

// The language codes of the fixture's "general.languages", in token order
// from 50259 (the first five; the tokenizer holds 99 language tokens).
std::vector<std::string> whisper_fixture_languages();
// The text of token `id` in the fixture's vocabulary.
std::string whisper_fixture_token(int32_t id);

// A builder holding the whole file; callers mutate it before writing.
GgufBuilder whisper_gguf(const WhisperFixture& fixture = {});

}  // namespace testkit
