// A naive double-precision pass of the voice-activity model: framing with
// carried context and reflect padding, the STFT magnitude through the
// stored basis, each encoder stage as a real strided convolution, the LSTM
// and the head.
#pragma once

#include "kit/engine/silero_gguf.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace testkit {

// What a naive pass gives for n_frames consecutive frames from zero state.
struct SileroReference {
  std::vector<double> magnitude;               // [N, L0, n_freq]
  std::array<std::vector<double>, 4> stages;   // [N, L_k+1, C_k+1]
  std::vector<double> h, c;                    // [N, H]
  std::vector<double> probabilities;           // [N]
};
SileroReference silero_reference(const SileroGeometry& g, const SileroHostWeights& w, const std::vector<float>& pcm,
                                 int64_t n_frames);

}  // namespace testkit
