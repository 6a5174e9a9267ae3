// Tiny FunASR-Nano GGUF files for tests: every key of the family with its
// exact type, the chat vocabulary of the tokenizer fixtures, the SAN-M
// encoder blocks, the adaptor and the chat decoder layers, filled with
// seeded random values.
#pragma once

#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/qwen3_asr_gguf.hpp"

#include <ggml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

struct FunAsrNanoFixture {
  // Front end.
  int num_mels = 4;
  int lfr_m = 3;
  int lfr_n = 2;
  int win_length = 400;
  int hop_length = 160;
  int sample_rate = 16000;
  // Encoder.
  int d_model = 16;
  int enc_heads = 2;
  int d_ff = 32;
  int kernel = 3;
  int n_blocks = 3;  // the first block and two main blocks
  int tp_blocks = 1;
  // Adaptor.
  int adaptor_blocks = 1;
  int pre_ffn = 32;
  int block_ffn = 32;
  int adaptor_heads = 2;
  int adaptor_d_head = 8;
  float adaptor_eps = 1e-5f;
  bool low_frame_rate = true;
  // Decoder.
  int dec_layers = 2;
  int hidden = 16;
  int dec_heads = 2;
  int kv_heads = 1;
  int head_dim = 8;
  int ffn = 32;
  int positions = 1024;
  float rms_eps = 1e-6f;
  float rope_theta = 1000000.0f;
  int vocab = 0;  // 0: the chat vocabulary as it is; more pads it
  // Tensor types and layout.
  ggml_type matrix = GGML_TYPE_F32;  // F32, F16 or Q8_0 (rows of 32 only; narrower rows stay F32)
  bool gate_up_apart = false;        // a gap between each layer's gate and up
  // Keys.
  std::optional<std::string> variant;                    // "stt.variant"
  enum class Template { kString, kOtherType, kAbsent } chat_template = Template::kString;
  uint32_t seed = 13;

  int d_input() const { return num_mels * lfr_m; }
  int llm_dim() const { return adaptor_heads * adaptor_d_head; }
};

// The variant's scale as far as it is known: the SenseVoice encoder shape
// (80 mels x 7, 1 + 49 main and 20 second-stack blocks of width 512, 4
// heads, d_ff 2048, kernel 11), an adaptor of 2 blocks into width 1024, and
// a decoder of 28 layers, hidden 1024, 16 query and 8 KV heads of 128, ffn
// 3072, the chat vocabulary padded to 151936; Q8_0 matrices.
FunAsrNanoFixture funasr_nano_bench_fixture();

// The file; callers mutate the builder before writing.
GgufBuilder funasr_nano_gguf(const FunAsrNanoFixture& f = {});

// The decoder's shape as the shared chat reference and script writer take
// it.
Qwen3AsrFixture funasr_nano_decoder_shape(const FunAsrNanoFixture& f);

}  // namespace testkit
