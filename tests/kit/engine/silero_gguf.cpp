/*
 * Builds small or full-size voice-activity model files and matching audio from seeds alone, so a
 * test can repeat them exactly. A geometry fixes every tensor size, the random weights are drawn
 * for it, and the builder step writes both as keys and tensors. The same geometry must be passed
 * to the last two steps, because the tensor shapes are derived from it again.
 */
#include "kit/engine/silero_gguf.hpp"

#include <ggml.h>

#include <cmath>
#include <cstring>

namespace testkit {
namespace {


// Steps a linear congruential generator and maps its upper 24 bits to [-scale, scale). The state
// is passed by reference, so successive calls continue one sequence instead of repeating it.
std::vector<float> uniform(size_t n, uint32_t& state, float scale) {
  std::vector<float> out(n);
  for (float& v : out) {
    state = state * 1664525u + 1013904223u;
    v = (static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f) * scale;
  }
  return out;
}

size_t n(int64_t v) { return static_cast<size_t>(v); }

}  // namespace

// Each stage has kernel 3 and one step of padding per side, so a length l becomes l / stride
// rounded up. The tiny geometry gives 5, 5, 3, 2, 1 for k = 0 to 4 and the standard one 4, 4, 2,
// 1, 1.
int32_t SileroGeometry::stage_length(int k) const {
  int32_t l = windows_per_frame();
  for (int i = 0; i < k; ++i) l = (l - 1) / strides[static_cast<size_t>(i)] + 1;
  return l;
}

// The first channel count must equal n_freq(), here 16 / 2 + 1 = 9, because the first stage reads
// the STFT bins.
SileroGeometry tiny_silero_geometry() { return {16, 8, 32, 8, 8, {9, 8, 8, 8, 8}, {1, 2, 2, 2}, 8}; }

SileroGeometry standard_silero_geometry() {
  return {256, 128, 512, 64, 64, {129, 128, 64, 64, 128}, {1, 2, 2, 1}, 128};
}

// The order of the draws is part of the result: moving or adding one changes all weights drawn
// after it. The head bias takes no draw, so two calls that differ in it alone share all other
// weights.
SileroHostWeights silero_random_weights(const SileroGeometry& g, uint32_t seed, float head_bias) {
  uint32_t state = seed * 2654435761u + 7u;
  SileroHostWeights w;
  const size_t H = n(g.hidden);
  // Holds n_freq real rows followed by n_freq imaginary ones, each n_fft long.
  w.basis = uniform(n(g.n_fft) * 2 * n(g.n_freq()), state, 1.0f / std::sqrt(static_cast<float>(g.n_fft)));
  for (size_t k = 0; k < 4; ++k) {
    const size_t in = n(g.channels[k]);
    const size_t out = n(g.channels[k + 1]);
    w.enc_w[k] = uniform(3 * in * out, state, 1.5f / std::sqrt(3.0f * static_cast<float>(in)));
    w.enc_b[k] = uniform(out, state, 0.1f);
  }
  const size_t c4 = n(g.channels[4]);
  w.w_ih = uniform(c4 * 4 * H, state, 3.0f / std::sqrt(static_cast<float>(c4)));
  w.w_hh = uniform(H * 4 * H, state, 1.0f / std::sqrt(static_cast<float>(H)));
  w.b_ih = uniform(4 * H, state, 0.1f);
  w.b_hh = uniform(4 * H, state, 0.1f);
  w.head_w = uniform(H, state, 6.0f / std::sqrt(static_cast<float>(H)));
  w.head_b = {head_bias};
  return w;
}

GgufBuilder silero_gguf(const SileroGeometry& g, const SileroHostWeights& w) {
  GgufBuilder b;
  b.str("general.architecture", "silero_vad");
  b.u32("stt.frontend.sample_rate", 16000);
  b.u32("stt.frontend.n_fft", static_cast<uint32_t>(g.n_fft));
  b.u32("stt.frontend.hop_length", static_cast<uint32_t>(g.hop));
  b.u32("stt.vad.frame_samples", static_cast<uint32_t>(g.frame));
  b.u32("stt.silero_vad.context_samples", static_cast<uint32_t>(g.context));
  b.u32("stt.silero_vad.reflect_pad", static_cast<uint32_t>(g.reflect));
  b.arr_i32("stt.silero_vad.encoder_channels", std::vector<int32_t>(g.channels.begin(), g.channels.end()));
  b.arr_i32("stt.silero_vad.encoder_strides", std::vector<int32_t>(g.strides.begin(), g.strides.end()));
  b.u32("stt.silero_vad.lstm_hidden", static_cast<uint32_t>(g.hidden));
  const int64_t H = g.hidden;
  b.tensor_values("frontend.stft_basis", GGML_TYPE_F32, {g.n_fft, 2 * int64_t{g.n_freq()}}, w.basis);
  for (size_t k = 0; k < 4; ++k) {
    b.tensor_values("enc." + std::to_string(k) + ".conv.weight", GGML_TYPE_F32, {3, g.channels[k], g.channels[k + 1]},
                    w.enc_w[k]);
  }
  for (size_t k = 0; k < 4; ++k)
    b.tensor_values("enc." + std::to_string(k) + ".conv.bias", GGML_TYPE_F32, {g.channels[k + 1]}, w.enc_b[k]);
  b.tensor_values("lstm.weight_ih", GGML_TYPE_F32, {g.channels[4], 4 * H}, w.w_ih);
  b.tensor_values("lstm.weight_hh", GGML_TYPE_F32, {H, 4 * H}, w.w_hh);
  b.tensor_values("lstm.bias_ih", GGML_TYPE_F32, {4 * H}, w.b_ih);
  b.tensor_values("lstm.bias_hh", GGML_TYPE_F32, {4 * H}, w.b_hh);
  b.tensor_values("head.weight", GGML_TYPE_F32, {H}, w.head_w);
  b.tensor_values("head.bias", GGML_TYPE_F32, {1}, w.head_b);
  return b;
}

// Two tones and noise within 0.1 of zero keep the samples below 0.7 in magnitude, so nothing
// clips.
std::vector<float> silero_test_audio(size_t count, uint32_t seed) {
  std::vector<float> out(count);
  uint32_t state = seed * 747796405u + 1u;
  for (size_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 16000.0;
    const double noise = (static_cast<double>(state >> 8) / (1 << 24) - 0.5) * 0.2;
    out[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 1730 * t + 0.3) + noise);
  }
  return out;
}

}  // namespace testkit
