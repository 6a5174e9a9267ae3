// Tiny streaming Moonshine GGUF files for tests: every key of the family
// with its exact type, the raw 16 kHz front end, the byte-level vocabulary
// with the four special tokens (the Moonshine fixture's ids) as control
// tokens, and every weight tensor in table order with seeded random values.
#pragma once

#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/moonshine_gguf.hpp"

#include <ggml.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

struct MoonshineStreamingFixture {
  int frame_len = 80;  // 20 ms per encoder frame
  float frame_ms = 5.0f;
  int enc_d_model = 32;
  int enc_heads = 2;
  int enc_head_dim = 16;
  int enc_layers = 2;
  int enc_ffn = 32;
  std::vector<std::pair<int, int>> windows{{3, 3}, {3, 3}};  // (left, right) per layer
  int d_model = 32;
  int dec_heads = 2;
  int dec_layers = 1;
  int dec_ffn = 32;
  int positions = 256;
  int vocab = kMoonshineTokens;
  float partial_rotary = 0.8f;
  float rope_theta = 10000.0f;
  float cmvn_eps = 1e-6f;
  int pad_multiple = 0;  // 0: key left out
  bool adapter_proj = false;
  bool windows_as_i32 = false;
  bool streaming_key = true;  // write "stt.capability.streaming"
  bool streaming = true;
  ggml_type matrix = GGML_TYPE_F32;
  ggml_type conv = GGML_TYPE_F32;
  uint32_t seed = 11;
};

// The benchmark scale: frame_len 80, 4096 positions, 6 + 6 layers of width
// 320 (5 heads of 64), ffn 1280, vocabulary 32768, windows (16, 4), F16.
MoonshineStreamingFixture moonshine_streaming_bench_fixture();

GgufBuilder moonshine_streaming_gguf(const MoonshineStreamingFixture& fixture = {});

// A fixture whose decoder can carry the scripted tables (d 64, ffn 64).
MoonshineStreamingFixture moonshine_streaming_script_fixture();

}  // namespace testkit
