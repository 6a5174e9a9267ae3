// A naive double-precision SenseVoice encoder: the prefix rows before the
// LFR rows, the input scaling and position table, both SAN-M stacks with
// their norms, the CTC head and the log-softmax.
#pragma once

#include "kit/engine/sensevoice_gguf.hpp"

#include <vector>

namespace testkit {

// features: T rows of d_input values. Returns [vocab, T + 4] natural-log
// probabilities, frame after frame.
std::vector<double> sensevoice_reference_log_probs(const SenseVoiceFixture& f, const SenseVoiceKitWeights& w,
                                                   const std::vector<float>& features, int T, int lid_row,
                                                   int textnorm_row);

}  // namespace testkit
