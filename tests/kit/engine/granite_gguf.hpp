// Tiny Granite speech GGUF files for tests: every key of the family with its
// exact type, the byte-level chat vocabulary of the tokenizer fixtures with
// the Granite chat pieces, the stored filter bank and window, and every
// weight tensor in table order filled with seeded values. The conformer
// layers come from one writer over a tensor-name table, which the other
// Granite kits share.
#pragma once

#include "kit/engine/gguf_builder.hpp"

#include <ggml.h>

#include <array>
#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// Granite chat pieces appended to the chat vocabulary, in id order.
inline constexpr int32_t kGraniteHelloCap = 277;  // "Hello"
inline constexpr int32_t kGraniteTag45 = 278;     // "[T:45]"
inline constexpr int32_t kGraniteTag82 = 279;     // " [T:82]"
inline constexpr int32_t kGraniteSpeaker1 = 280;  // "[Speaker 1]:"
inline constexpr int32_t kGraniteSpeaker2 = 281;  // " [Speaker 2]:"
inline constexpr int32_t kGraniteYes = 282;       // " yes"
inline constexpr int32_t kGraniteBonjour = 283;   // "Bonjour"
inline constexpr int32_t kGraniteEndOfText = 284;    // "<|end_of_text|>" (eos)
inline constexpr int32_t kGraniteStartOfRole = 285;  // "<|start_of_role|>"
inline constexpr int32_t kGraniteEndOfRole = 286;    // "<|end_of_role|>"
inline constexpr int32_t kGraniteAudio = 287;        // "<|audio|>"
inline constexpr int32_t kGranitePad = 288;          // "<|pad|>"
inline constexpr int32_t kGraniteTokens = 289;

// The chat template the kit writes by default (searched, never run).
inline constexpr const char* kGraniteChatTemplate =
    "{%- for message in messages %}<|start_of_role|>{{ message['role'] }}<|end_of_role|>{{ message['content'] }}"
    "<|end_of_text|>\n{%- endfor %}";

struct GraniteFixture {
  // Encoder.
  int enc_layers = 2;
  int enc_hidden = 16;
  int enc_heads = 2;
  int enc_head_dim = 8;
  int ff_mult = 4;
  int kernel = 3;
  int expansion = 2;
  int context = 4;
  int max_pos_emb = 6;
  int output_dim = 8;
  std::vector<int32_t> cat_hidden_layers;
  int mels = 8;
  // Projector.
  int prj_layers = 1;
  int prj_hidden = 16;
  int prj_heads = 2;
  int prj_intermediate = 32;
  int window = 15;
  int downsample = 5;
  // Decoder.
  int dec_layers = 2;
  int dec_hidden = 64;
  int dec_heads = 4;
  int dec_kv_heads = 2;
  int dec_head_dim = 16;
  int dec_ffn = 128;
  int positions = 1024;
  bool tied = false;
  float embedding_multiplier = 2.0f;
  float logits_scaling = 4.0f;
  float attention_multiplier = 0.2f;
  float residual_multiplier = 0.5f;
  // Front end.
  int sample_rate = 16000;
  int n_fft = 64;
  int win_length = 64;
  int hop_length = 160;
  // Tensor types and layout.
  ggml_type matrix = GGML_TYPE_F32;  // F32, F16 or Q8_0; rows narrower than a block fall back to F16
  ggml_type dec_matrix = GGML_TYPE_COUNT;  // the decoder's matrices; COUNT: as `matrix`
  bool gate_up_apart = false;
  // Text.
  std::string variant;                              // "stt.variant" when not empty
  std::string chat_template = kGraniteChatTemplate;  // none when empty
  int vocab = 0;                                    // pad the vocabulary to this size (0: as it is)
  uint32_t seed = 17;
};

// A tensor whose values are made only when it is written: seeded values
// (seed, scale, offset) or the given ones.
struct GraniteDeferredTensor {
  std::string name;
  ggml_type type = GGML_TYPE_F32;
  std::vector<int64_t> ne;
  uint32_t seed = 0;
  float scale = 0.0f;
  float offset = 0.0f;
  std::vector<float> values;
};

// The conformer layer's tensor names by slot (slots 24 and 25 have none).
using ConformerNameTable = std::array<const char*, 34>;
const ConformerNameTable& granite_conformer_names();

// Writes the 32 stored tensors of `n_layers` conformer layers in slot
// order under `names` (each with one "%d"); D hidden, F = D * ff_mult,
// I = D * expansion, K taps, table of 2m + 1 rows of head_dim.
void write_granite_conformer_layers(GgufBuilder& b, const ConformerNameTable& names, int n_layers, int D,
                                    int heads, int head_dim, int ff_mult, int expansion, int K, int m,
                                    ggml_type matrix, uint32_t seed,
                                    std::vector<GraniteDeferredTensor>* deferred = nullptr);

// The benchmark's shape, at the scale of "granite-speech-4.1-2b".
GraniteFixture granite_bench_fixture();

// The whole file; callers mutate it before writing.
GgufBuilder granite_gguf(const GraniteFixture& fixture = {});

// The same file written one tensor at a time, for shapes whose values do
// not fit in memory at once (the benchmark's).
void write_granite_gguf_streamed(const GraniteFixture& fixture, const std::filesystem::path& path);

}  // namespace testkit
