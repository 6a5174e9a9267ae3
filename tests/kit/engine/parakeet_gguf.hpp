// Tiny Parakeet GGUF files for tests: every key of the family with its
// GGUF type, the encoder through the shared FastConformer writer, the head
// (CTC, RNN-T or TDT), optional prompt network, speaker kernels and
// voice-activity head, a "unigram" vocabulary, seeded weights.
#pragma once

#include "kit/engine/fastconformer_gguf.hpp"
#include "kit/engine/gguf_builder.hpp"

#include <ggml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

// Token ids of the fixture vocabulary.
inline constexpr int32_t kPkUnk = 0;
inline constexpr int32_t kPkEnUs = 1;  // control token "<en-US>"
inline constexpr int32_t kPkHello = 2;  // "▁hello"
inline constexpr int32_t kPkWorld = 3;  // "▁world"
inline constexpr int32_t kPkMark = 4;   // "▁"
inline constexpr int32_t kPkFirstLetter = 5;  // "a", "b", ...

struct ParakeetFixture {
  FastConformerFixture enc;
  std::string head = "tdt";  // "tdt", "rnnt", "ctc"
  std::string style;         // empty: key absent (regular)
  std::optional<int32_t> att_left, att_right;
  std::optional<std::vector<int32_t>> context_menu;  // flattened pairs
  std::vector<int32_t> chunk_left, chunk_chunk, chunk_right;  // empty: absent
  std::optional<int32_t> conv_left, conv_right;
  // Cache-aware streaming geometry keys; absent when unset.
  std::optional<int32_t> pre_encode_cache, drop_extra_pre_encoded, sampling_frames_first;
  std::string length_masking;  // empty: key absent
  std::string symbol_budget;   // empty: key absent
  bool xscaling = false;
  int vocab = 17;  // tokenizer pieces; the heads add the blank
  int predictor_hidden = 24;
  int predictor_layers = 1;
  int joint_hidden = 24;
  std::string joint_activation = "relu";
  std::vector<int32_t> durations = {0, 1, 2, 3, 4};
  std::optional<uint32_t> max_symbols;
  int num_prompts = 0;  // > 0: prompt network
  int prompt_hidden = 8;
  bool speaker_kernels = false;
  bool bg_kernel = false;
  bool vad_head = false;
  int vad_hidden = 8;
  int vad_kernel = 3;
  float max_segment_seconds = 30.0f;
  float min_segment_seconds = 1.0f;
  float min_pause_seconds = 0.2f;
  float scan_block_seconds = 120.0f;
  std::string normalize = "per_feature";
  uint32_t sample_rate = 16000;
  uint32_t seed = 7;
};

// The fixture of the tests: 2 layers, d_model 16 (32 for Q8_0), 2 heads.
ParakeetFixture parakeet_fixture(const std::string& head = "tdt", ggml_type matrix = GGML_TYPE_F32);
// The size of the catalog's models (24 blocks of 1024, 1025 tokens).
ParakeetFixture parakeet_bench_fixture(const std::string& head);

// A cache-aware streaming model: "chunked_limited", attention (4, 1) with the
// menu (4, 1), (4, 0), a causal convolution (2, 0) of kernel 3, causal
// subsampling, no mel normalisation (streamed columns equal offline ones)
// and an RNN-T head. The first chunk takes one mel frame plus the right
// context, so chunks line up with the offline encoder's frames. `matrix`
// as parakeet_fixture's.
ParakeetFixture parakeet_cache_aware_fixture(const std::string& head = "rnnt", ggml_type matrix = GGML_TYPE_F32);
// A buffered streaming model: "chunked_limited_with_rc" with the menus
// L [10, 0], C [2], R [3] and an RNN-T head.
ParakeetFixture parakeet_buffered_fixture(const std::string& head = "rnnt");

std::vector<std::string> parakeet_fixture_pieces(int vocab);
// The number of head outputs for tokens (vocabulary plus blank).
inline int32_t parakeet_fixture_classes(const ParakeetFixture& f) { return f.vocab + 1; }

GgufBuilder parakeet_gguf(const ParakeetFixture& f);

}  // namespace testkit
