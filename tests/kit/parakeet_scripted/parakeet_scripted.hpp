// Parakeet model files whose text does not depend on the audio.
//
// Transducers: the joint's encoder layer is zero and the predictor LSTM has
// no recurrent weights and saturated gates, so the predictor output names
// the previous token; the joint maps the start to the first token of the
// chain, each token to the next, and the last to the blank. TDT durations:
// the first token lasts 1, the second 2, the blanks 4.
//
// CTC: the subsampling output is its bias; the blocks pass their input
// through, except the first block's convolution module, whose depth-wise
// kernel sees the zero padding at the first and last frames. The head maps
// the first frame to the first token, the last frame to the second and the
// middle frames to the blank.
#pragma once

#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/parakeet_gguf.hpp"

#include <ggml.h>

#include <vector>

namespace testkit {

struct ParakeetScript {
  std::string head = "ctc";
  // Transducer chain of token ids (default "▁hello", "▁world").
  std::vector<int32_t> chain = {kPkHello, kPkWorld};
  bool vad_head = false;
  float vad_bias = 20.0f;  // +20 all speech, -20 none
  float max_segment_seconds = 30.0f;
  float min_segment_seconds = 1.0f;
  float scan_block_seconds = 120.0f;
  ggml_type matrix = GGML_TYPE_F32;  // F32 or F16
  // "" offline, "cache_aware" or "buffered": the streaming fixtures.
  std::string stream_style;
  int vocab = 0;  // > 0: a larger vocabulary (and predictor) for long chains
  bool speaker_kernels = false;  // the encoder's speaker and background kernels
  int layers = 0;                // > 0: that many encoder blocks in place of the fixture's
};

// A chain of n distinct tokens from the first letter on (needs a vocabulary
// of at least n + 5 pieces).
std::vector<int32_t> parakeet_token_chain(int n);

// A chain of twelve letters for the per-frame symbol cap.
std::vector<int32_t> parakeet_long_chain();

ParakeetFixture parakeet_scripted_fixture(const ParakeetScript& s);
GgufBuilder parakeet_scripted_gguf(const ParakeetScript& s);

}  // namespace testkit
