// Tiny Sortformer diarizer files for tests: the 31 keys with their GGUF
// types, the encoder through the shared FastConformer writer and the head
// with seeded weights, written as a file of their own or added into another
// builder under a tensor prefix (an embedded diarizer). A scripted variant
// keeps chosen speakers active and the others silent whatever the audio.
#pragma once

#include "kit/engine/fastconformer_gguf.hpp"
#include "kit/engine/gguf_builder.hpp"

#include <ggml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

struct SortformerFixture {
  FastConformerFixture enc;  // biases and BatchNorm statistics always written
  int speakers = 2;
  int frame_hop = 128;
  int tf_layers = 1;
  int tf_d_model = 16;
  int tf_heads = 2;
  int tf_d_ff = 32;
  int sample_rate = 16000;
  int n_fft = 64;
  int win_length = 64;
  int hop_length = 16;
  std::string window = "hann";
  std::string normalize = "per_feature";
  float pre_emphasis = 0.97f;
  int chunk_len = 4;
  int fifo_len = 4;
  int spkcache_len = 6;
  int update_period = 2;
  std::optional<bool> pre_ln;  // empty: key absent
  ggml_type head_matrix = GGML_TYPE_F32;
  // Not empty: the single-speaker head ignores its input, and these
  // (0-based) speakers are active, the others silent.
  std::vector<int> scripted;
  uint32_t seed = 5;
};

// The tiny shape: 16 mels, FFT and window 64, hop 16, frame hop 128; encoder
// width 16 with 2 heads, d_ff 32, kernel 3, 4 subsampling channels and one
// block; transformer width 16, 2 heads, d_ff 32, one layer; chunk 4, FIFO 4,
// cache 6, update period 2.
SortformerFixture sortformer_fixture(int speakers = 2, ggml_type matrix = GGML_TYPE_F32);
// The benchmark's shape (17 blocks of 512, 18 transformer layers of 192).
SortformerFixture sortformer_bench_fixture();

// The keys (never prefixed).
void write_sortformer_keys(GgufBuilder& b, const SortformerFixture& f);
// The encoder ("<prefix>enc.*") and head ("<prefix>diar.*", "<prefix>tf.*").
void write_sortformer_tensors(GgufBuilder& b, const SortformerFixture& f, const std::string& prefix = "sortformer.");
// A standalone file: "general.architecture" "sortformer", keys, tensors.
GgufBuilder sortformer_gguf(const SortformerFixture& f);

}  // namespace testkit
