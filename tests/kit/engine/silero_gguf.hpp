// Voice-activity model files for tests: the GGUF keys and tensors of the
// family with seeded random weights at a tiny or the standard geometry.
#pragma once

#include "kit/engine/gguf_builder.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

struct SileroGeometry {
  int32_t n_fft = 0;
  int32_t hop = 0;
  int32_t frame = 0;
  int32_t context = 0;
  int32_t reflect = 0;
  std::array<int32_t, 5> channels{};
  std::array<int32_t, 4> strides{};
  int32_t hidden = 0;

  int32_t n_freq() const { return n_fft / 2 + 1; }
  int32_t padded_window() const { return context + frame + reflect; }
  int32_t windows_per_frame() const { return (padded_window() - n_fft) / hop + 1; }
  // Time steps entering stage k (k = 4: leaving the last one).
  int32_t stage_length(int k) const;
};

// n_fft 16, hop 8, frame 32, context 8, reflect 8; channels 9, 8, 8, 8, 8;
// strides 1, 2, 2, 2; hidden 8.
SileroGeometry tiny_silero_geometry();
// The geometry of the released model (and of every legacy file).
SileroGeometry standard_silero_geometry();

// The fifteen tensors in the file's layout (ggml order, fastest first).
struct SileroHostWeights {
  std::vector<float> basis;  // [n_fft, 2 n_freq]
  std::array<std::vector<float>, 4> enc_w;
  std::array<std::vector<float>, 4> enc_b;
  std::vector<float> w_ih, w_hh, b_ih, b_hh, head_w, head_b;
};

// Seeded weights scaled so that the activations stay in a useful range.
// A head bias of +20 makes every frame speech, -20 every frame silence.
SileroHostWeights silero_random_weights(const SileroGeometry& g, uint32_t seed, float head_bias = 0.0f);

// Every key of the family with its exact type, and the fifteen tensors.
GgufBuilder silero_gguf(const SileroGeometry& g, const SileroHostWeights& w);

// Deterministic test audio: a few tones and noise, n samples.
std::vector<float> silero_test_audio(size_t n, uint32_t seed);

}  // namespace testkit
