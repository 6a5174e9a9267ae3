/*
 * Works out the log-probabilities of a SenseVoice encoder step by step in doubles. The input rows
 * are joined, scaled and given positions first, then run through both block stacks, each closed by
 * its own norm. The head scores are normalized one frame at a time.
 */
#include "kit/engine/sensevoice_reference.hpp"

#include <algorithm>
#include <cmath>

namespace testkit {
namespace {
using Vec = std::vector<double>;
}  // namespace


Vec sensevoice_reference_log_probs(const SenseVoiceFixture& f, const SenseVoiceKitWeights& w,
                                   const std::vector<float>& features, int T, int lid_row, int textnorm_row) {
  const int D = f.input_width(), d = f.d_model, V = f.vocab, Tp = T + 4;
  Vec x(static_cast<size_t>(D) * Tp);
  // Embedding rows 1 and 2 are fixed, and the caller picks the outer two. Feature row t lands at
  // frame t + 4.
  const int prefix[4] = {lid_row, 1, 2, textnorm_row};
  for (int t = 0; t < Tp; ++t)
    for (int i = 0; i < D; ++i) {
      const double v = t < 4 ? w.embed[static_cast<size_t>(prefix[t]) * D + i]
                             : features[static_cast<size_t>(t - 4) * D + i];
      x[static_cast<size_t>(t) * D + i] = v * std::sqrt(static_cast<double>(d));
    }
  // Positions from 1: sines in the first half of a row, cosines after.
  if (D >= 4) {
    const int half = D / 2;
    // With D = 24, half is 12 and the exponents fall from 0 to -ln 10000 in 11 steps. A D of 2 or
    // 3 would divide by zero here.
    const double inc = std::log(10000.0) / (half - 1);
    for (int t = 0; t < Tp; ++t)
      for (int i = 0; i < half; ++i) {
        const double a = (t + 1) * std::exp(-i * inc);
        x[static_cast<size_t>(t) * D + i] += std::sin(a);
        x[static_cast<size_t>(t) * D + half + i] += std::cos(a);
      }
  }
  Vec h = sanm_reference_layer(w.blocks.at(0), x, Tp, 1, {}, true);
  for (size_t i = 1; i < w.blocks.size(); ++i) h = sanm_reference_layer(w.blocks[i], h, Tp, 1, {}, false);
  h = sanm_reference_norm(h, d, w.after_norm_w, w.after_norm_b);
  for (const auto& block : w.tp_blocks) h = sanm_reference_layer(block, h, Tp, 1, {}, false);
  h = sanm_reference_norm(h, d, w.tp_norm_w, w.tp_norm_b);
  Vec out(static_cast<size_t>(V) * Tp);
  for (int t = 0; t < Tp; ++t) {
    // Taking the largest score out before exponentiating keeps the sum finite, since its largest
    // term becomes exp(0) = 1.
    double top = -1e300;
    for (int k = 0; k < V; ++k) {
      double s = w.head_b[static_cast<size_t>(k)];
      for (int i = 0; i < d; ++i) s += w.head_w[static_cast<size_t>(k) * d + i] * h[static_cast<size_t>(t) * d + i];
      out[static_cast<size_t>(t) * V + k] = s;
      top = std::max(top, s);
    }
    double total = 0;
    for (int k = 0; k < V; ++k) total += std::exp(out[static_cast<size_t>(t) * V + k] - top);
    for (int k = 0; k < V; ++k) out[static_cast<size_t>(t) * V + k] -= top + std::log(total);
  }
  return out;
}

}  // namespace testkit
