// Tiny realtime Voxtral GGUF files for tests: every key of the family with
// its exact type, the 16 kHz "global" log-mel front end, a byte-level
// vocabulary of its own (id 32 the streaming pad; pad, bos and eos control
// tokens), and every tensor in file order with each gate directly followed
// by its up. Weights are seeded random values, or scripted so that the
// decoder's predictions follow a fixed table.
#pragma once

#include "kit/engine/gguf_builder.hpp"

#include <ggml.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

// Vocabulary: 0 "<unk>", 1 "<s>" (bos), 2 "</s>" (eos), 3..31 control
// fillers, 32 "[STREAMING_PAD]", 33 + b the byte-level character of byte b,
// then "Hello" and " world".
inline constexpr int32_t kVrBos = 1;
inline constexpr int32_t kVrEos = 2;
inline constexpr int32_t kVrPad = 32;
inline constexpr int32_t kVrByte0 = 33;
inline constexpr int32_t kVrHello = 289;
inline constexpr int32_t kVrWorld = 290;
inline constexpr int32_t kVrVocab = 291;

enum class VrScript {
  random,     // seeded weights throughout
  hello,      // pad -> "Hello" -> " world" -> eos
  all_pad,    // every prediction the pad
  eos_first,  // pad -> eos
  space,      // pad -> ' ' -> eos
  chain,      // pad -> 'a' -> 'b' -> ... -> 'z' -> 'a' -> ...: one letter per audio position
};

struct VoxtralRealtimeFixture {
  // Encoder.
  int enc_layers = 2;
  int enc_d_model = 32;
  int enc_heads = 2;
  int enc_head_dim = 16;
  int enc_ffn = 64;
  int mel_bins = 16;
  int enc_window = 8;
  int enc_positions = 8192;
  int downsample = 2;
  int audio_length_per_tok = 4;
  // Decoder.
  int dec_layers = 2;
  int hidden = 32;
  int dec_heads = 4;
  int kv_heads = 2;
  int head_dim = 8;
  int ffn = 64;
  int ada_hidden = 8;
  int positions = 4096;
  int dec_window = 64;
  int default_delay = 6;
  // Front end.
  int sample_rate = 16000;
  int n_fft = 400;
  int win_length = 400;
  int hop_length = 160;
  bool stored_filterbank = false;
  bool stored_window = false;
  // Tensor types.
  ggml_type matrix = GGML_TYPE_F32;  // rows narrower than a block are written as F16
  ggml_type dec_matrix = GGML_TYPE_COUNT;  // the decoder's matrices; GGML_TYPE_COUNT: as `matrix`
  ggml_type conv = GGML_TYPE_F32;
  VrScript script = VrScript::random;
  bool pad_key = true;  // write "streaming_pad_token_id" (32)
  uint32_t seed = 7;
};

// A builder holding the whole file; callers mutate it before writing.
// `vocab` above the base vocabulary pads it with ordinary filler pieces.
GgufBuilder voxtral_realtime_gguf(const VoxtralRealtimeFixture& fixture = {}, int vocab = 0);

// The benchmark's shape: encoder 32 layers of width 1280, 20 heads of 64,
// ffn 5120, 128 mels, window 750, downsample 4, 8 hops per audio token;
// decoder 26 layers of 3072, 32 query and 8 KV heads of 128, ffn 9216,
// ada_hidden 32; F16 encoder and projector, Q8_0 decoder.
VoxtralRealtimeFixture voxtral_realtime_bench_fixture();

// Writes the same file as voxtral_realtime_gguf (random script only: the
// scripted values are held whole) one tensor at a time, for shapes whose
// values do not fit in memory at once.
void write_voxtral_realtime_gguf_streamed(const VoxtralRealtimeFixture& fixture, int vocab,
                                          const std::filesystem::path& path);

// The successor table of a script (from, to).
std::vector<std::pair<int32_t, int32_t>> voxtral_realtime_script(VrScript script);

}  // namespace testkit
