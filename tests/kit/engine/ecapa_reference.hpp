// A naive double-precision pass of the language identifier from the mel
// frames: dilated convolutions with reflect padding as plain loops, the
// Res2Net chain, squeeze-excitation, the feature aggregation, attentive
// statistics (with the attention bias, which must cancel), the embedding
// and the classifier. Weights are read as the file stores them.
#pragma once

#include "kit/engine/ecapa_gguf.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace testkit {

// Activations in ggml's layout: [channels, T] with channel c of frame t at
// c + channels · t.
struct EcapaReference {
  std::vector<double> blk0, blk1_tdnn1, blk1_res2, blk1_se;
  std::array<std::vector<double>, 3> blk_out;
  std::vector<double> mfa, attn_logits, asp_out, emb, hidden, logits;
};

// `frames`: T rows of num_mels values (the front end's output, frame-major).
EcapaReference ecapa_reference(const EcapaShape& shape, const GgufBuilder& file, const std::vector<float>& frames,
                               int64_t T);

}  // namespace testkit
