// The host half of the model: the LSTM recurrence and the output head, one
// frame after the other, since each frame needs the state of the one before.
#include "silero_vad.hpp"

#include "dump.hpp"

#include <algorithm>
#include <cmath>

namespace transcribe {

// Gate inputs prepared for each frame become one probability per frame. lstm_decode adds the
// recurrent product to a frame's gates, updates the hidden and cell state kept in the session, and
// passes the hidden state through the output head. The state stays in the session when the call
// ends, so frames must arrive in time order.
float silero_fast_exp(float x) noexcept {
  // Within these limits n stays between -126 and 127, so the scaled result is a finite, normal
  // float.
  x = std::min(88.0f, std::max(-87.0f, x));
  const float n = std::floor(x * 1.44269504088896341f + 0.5f);
  // The multiple of ln 2 comes off in two parts to keep the low bits of r. For x = 1, n is 1 and r
  // about 0.3069, and 2 * exp(r) gives 2.718.
  float r = x - n * 0.693359375f;
  r = r + n * 2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float y = 1.0f + r + r * r * p;
  return std::ldexp(y, static_cast<int>(n));
}

namespace silero_vad {
namespace {

constexpr size_t kTile = 32;

float sigmoid(float x) { return 1.0f / (1.0f + silero_fast_exp(-x)); }

// The exponent is never positive, so e cannot grow large; the sign is put back at the end.
float tanh_exp(float x) {
  const float e = silero_fast_exp(-2.0f * std::fabs(x));
  const float t = (1.0f - e) / (1.0f + e);
  return x < 0.0f ? -t : t;
}

}  // namespace

void lstm_decode(Session& s, const Model& model, int32_t n_frames, float* probabilities) {
  const size_t H = static_cast<size_t>(model.hparams.lstm_hidden);
  const size_t G = 4 * H;
  // The hidden size is a multiple of 8, so the gates fill whole tiles.
  GGML_ASSERT(G % kTile == 0);
  const bool dumping = dump_active();
  for (int32_t t = 0; t < n_frames; ++t) {
    const float* in = &s.gates[static_cast<size_t>(t) * G];
    // Every tile needs the previous frame's hidden state, so lstm_h may change only after this
    // loop has finished all gates.
    for (size_t g0 = 0; g0 < G; g0 += kTile) {
      float acc[kTile];
      for (size_t k = 0; k < kTile; ++k) acc[k] = in[g0 + k];
      for (size_t i = 0; i < H; ++i) {
        const float h = s.lstm_h[i];
        const float* row = &model.whh_t[i * G + g0];
        for (size_t k = 0; k < kTile; ++k) acc[k] += h * row[k];
      }
      for (size_t k = 0; k < kTile; ++k) s.gate_scratch[g0 + k] = acc[k];
    }
    float sum = 0.0f;
    for (size_t j = 0; j < H; ++j) {
      const float i_gate = sigmoid(s.gate_scratch[j]);
      const float f_gate = sigmoid(s.gate_scratch[H + j]);
      const float g_cand = tanh_exp(s.gate_scratch[2 * H + j]);
      const float o_gate = sigmoid(s.gate_scratch[3 * H + j]);
      s.lstm_c[j] = f_gate * s.lstm_c[j] + i_gate * g_cand;
      // Uses the cell value just written, so the two updates cannot trade places.
      s.lstm_h[j] = o_gate * tanh_exp(s.lstm_c[j]);
      sum += std::max(s.lstm_h[j], 0.0f) * model.head_w[j];
    }
    probabilities[t] = sigmoid(sum + model.head_b);
    if (dumping) {
      s.dump_h.insert(s.dump_h.end(), s.lstm_h.begin(), s.lstm_h.end());
      s.dump_c.insert(s.dump_c.end(), s.lstm_c.begin(), s.lstm_c.end());
      s.dump_probs.push_back(probabilities[t]);
    }
  }
}

}  // namespace silero_vad
}  // namespace transcribe
