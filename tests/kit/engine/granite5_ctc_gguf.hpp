// Tiny Granite CTC GGUF files for tests: every key of the family in its
// order and type, the byte-level chat vocabulary of the tokenizer fixtures
// (plus "Hello") whose ids are the CTC classes with the blank at 0, the
// stored filter bank and window, and every tensor in table order with
// seeded values. The scripted file transcribes a tone for "Hello", a pause
// and a tone for " world" as "Hello world".
#pragma once

#include "kit/engine/gguf_builder.hpp"

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

inline constexpr int32_t kG5Blank = 0;
inline constexpr int32_t kG5World = 264;  // " world" of the chat vocabulary
inline constexpr int32_t kG5Hello = 277;  // "Hello", appended
inline constexpr int32_t kG5Classes = 278;

enum class G5SubsampleKey { kAbsent, kPresent, kStrings };

struct Granite5CtcFixture {
  int n_layers = 3;
  int hidden = 16;
  int n_heads = 2;
  int head_dim = 8;
  int intermediate = 32;
  int context = 4;
  int max_pos_emb = 6;
  int kernel = 3;
  int expansion = 2;
  int mels = 8;
  bool deltas = true;
  int output_dim = kG5Classes;  // the vocabulary is padded to this many ids
  int blank_id = kG5Blank;
  std::vector<int32_t> subsample_layers = {1};
  G5SubsampleKey subsample_key = G5SubsampleKey::kPresent;
  int self_cond_layer = 2;
  int sample_rate = 16000;
  int n_fft = 64;
  int win_length = 64;
  int hop_length = 160;
  std::string pad_mode = "reflect";
  ggml_type matrix = GGML_TYPE_F32;  // F32, F16 or Q8_0 (rows narrower than a block: F16)
  ggml_type kernel_type = GGML_TYPE_F16;
  std::string variant;  // "stt.variant" when not empty
  uint32_t seed = 29;
  int input_dim() const { return mels * (deltas ? 2 : 1) * 2; }
};

// Seeded weights; callers mutate the builder before writing.
GgufBuilder granite5_ctc_gguf(const Granite5CtcFixture& f = {});

// Every conformer branch outputs zero and the layer norms are identities,
// so each layer passes a normalised copy of its input (a subsampling layer
// the average of frame pairs). The input layer lifts mel band m to hidden
// direction m and ignores the deltas; the head reads band 1 as "Hello" and
// band 2 as " world", and the blank wins on flat (silent) frames. Each
// band holds one FFT bin, so a tone on that bin lights that band alone.
Granite5CtcFixture granite5_ctc_scripted_fixture();
GgufBuilder granite5_ctc_scripted_gguf(const Granite5CtcFixture& f = granite5_ctc_scripted_fixture());
// The frequency that lights band `band` of the scripted file.
float granite5_ctc_band_hz(const Granite5CtcFixture& f, int band);
// 0.1 s silence, 0.3 s of band 1, 0.2 s silence, 0.3 s of band 2, 0.1 s
// silence (16000 samples at 16 kHz).
std::vector<float> granite5_ctc_hello_world_clip(const Granite5CtcFixture& f = granite5_ctc_scripted_fixture());

// The benchmark shape at the scale of "granite-speech-5.0-470m-turboctc".
Granite5CtcFixture granite5_ctc_bench_fixture();

}  // namespace testkit
