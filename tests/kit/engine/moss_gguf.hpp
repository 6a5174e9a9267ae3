// Tiny MOSS GGUF files for tests: every key of the family with its exact
// type, a log-mel front end, the chat vocabulary of the tokenizer fixtures
// with the transcript pieces of the scripted decoder, and every weight
// tensor in binding order filled with seeded random values.
#pragma once

#include "kit/engine/gguf_builder.hpp"

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// Ordinary pieces appended to the chat vocabulary, in id order from
// kMossPieceBase: the whole pieces the scripted transcript is made of.
inline constexpr int32_t kMossPieceBase = 277;
enum MossPiece : int32_t {
  kMossT000 = kMossPieceBase,  // "[0.00]"
  kMossS1,                     // "[S1]"
  kMossHelloThere,             // " Hello there."
  kMossT248,                   // "[2.48]"
  kMossS2,                     // "[S2]"
  kMossHi,                     // " Hi!"
  kMossT310,                   // "[3.10]"
  kMossVocab,                  // the vocabulary size
};
// Prompt pieces of the fixture (ids of the chat vocabulary).
inline constexpr int32_t kMossDigitZero = '0';  // the byte-level digits are their own ids
// The last id of every fixture suffix: the scripted decoder starts there.
inline constexpr int32_t kMossSuffixLast = 10;

struct MossFixture {
  // Encoder.
  int enc_layers = 2;
  int d_model = 16;
  int enc_heads = 2;
  int enc_ffn = 32;
  int mel_bins = 8;
  int max_source_positions = 4;
  // Adaptor and prompt.
  int merge = 2;
  float tokens_per_second = 25.0f;
  int marker_every = 1;
  bool time_marker = true;
  bool instruction = false;  // the suffix is head + encoded instruction + tail
  std::string instruction_text = "hello world";
  // Decoder.
  int dec_layers = 2;
  int hidden = 16;
  int dec_heads = 2;
  int kv_heads = 1;
  int head_dim = 8;
  int ffn = 32;
  int positions = 1024;
  float rope_theta = 1000000.0f;
  float rms_eps = 1e-6f;
  // Front end.
  int sample_rate = 16000;
  int n_fft = 400;
  int win_length = 400;
  int hop_length = 160;
  int n_samples = 1280;  // samples per window; 0 leaves the key out
  std::string normalize = "global";
  bool stored_filterbank = false;
  bool stored_window = false;
  // Tensor types and layout.
  ggml_type matrix = GGML_TYPE_F32;  // F32, F16 or Q8_0 (a row narrower than a block is F16)
  ggml_type conv = GGML_TYPE_F32;
  ggml_type embedding = GGML_TYPE_F32;
  bool gate_up_apart = false;
  bool variant = false;  // writes "stt.variant"
  int vocab = 0;         // padded with filler pieces up to this size (0: as it is)
  uint32_t seed = 21;
};

// 30 s windows of 3000 frames, 1500 positions, merge 4, 12.5 placeholders
// per second (375 per window).
MossFixture moss_standard_fixture();

// Random weights at the family's real scale: encoder 24 layers of width
// 1024, 16 heads, ffn 4096, 128 mels, 1500 positions, merge 4; decoder 28
// layers, hidden 1024, 16 and 8 heads of 128, ffn 3072; Q8_0 matrices.
MossFixture moss_bench_fixture();

// The prompt lists the fixture writes.
std::vector<int32_t> moss_prefix(const MossFixture& f);
std::vector<int32_t> moss_suffix(const MossFixture& f);
std::vector<int32_t> moss_instruction_head();
std::vector<int32_t> moss_instruction_tail();

GgufBuilder moss_gguf(const MossFixture& fixture = {});

}  // namespace testkit
