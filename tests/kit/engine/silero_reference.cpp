/*
 * Runs the voice-activity model frame by frame with plain loops, giving values to compare an
 * implementation against. Each frame goes through padding, STFT magnitude, four convolutions, the
 * LSTM and the head, and every intermediate result is appended to the output. The audio context
 * and the LSTM state carry over between frames, so frames must be processed in order from the
 * start.
 */
#include "kit/engine/silero_reference.hpp"

#include "arch/silero_vad/silero_vad.hpp"

#include <algorithm>
#include <cmath>

namespace testkit {
namespace {

size_t n(int64_t v) { return static_cast<size_t>(v); }

// Calls the model code's own exponential, so its approximation does not show up as a difference.
// The argument is narrowed to float first.
double fast_exp(double x) { return transcribe::silero_fast_exp(static_cast<float>(x)); }
double sigmoid(double x) { return 1.0 / (1.0 + fast_exp(-x)); }
// Works on |x| and restores the sign afterwards, so the exponent is never positive and cannot
// overflow.
double tanh_ref(double x) {
  const double e = fast_exp(-2.0 * std::fabs(x));
  const double t = (1.0 - e) / (1.0 + e);
  return x < 0 ? -t : t;
}

}  // namespace

SileroReference silero_reference(const SileroGeometry& g, const SileroHostWeights& w, const std::vector<float>& pcm,
                                 int64_t n_frames) {
  SileroReference r;
  const size_t H = n(g.hidden);
  const size_t F = n(g.n_freq());
  const size_t L0 = n(g.windows_per_frame());
  const size_t window = n(g.context + g.frame);
  std::vector<double> context(n(g.context), 0.0);
  std::vector<double> h(H, 0.0), c(H, 0.0);
  for (int64_t f = 0; f < n_frames; ++f) {
    std::vector<double> padded(n(g.padded_window()));
    for (size_t i = 0; i < context.size(); ++i) padded[i] = context[i];
    // Needs n_frames * frame samples in pcm; the length is not checked.
    for (size_t i = 0; i < n(g.frame); ++i) padded[context.size() + i] = pcm[n(f) * n(g.frame) + i];
    // Mirrors around the last sample without repeating it. In the tiny geometry window is 40, so
    // padded[40] copies padded[38] and padded[47] copies padded[31].
    for (size_t i = 0; i < n(g.reflect); ++i) padded[window + i] = padded[window - 2 - i];
    // Keeps the last real samples for the next frame, leaving out the reflected tail. It must
    // follow the fill above, which still needs the old context.
    for (size_t i = 0; i < context.size(); ++i) context[i] = padded[window - context.size() + i];
    // STFT magnitude, [time][channel].
    std::vector<double> x(L0 * F);
    for (size_t s = 0; s < L0; ++s) {
      for (size_t bin = 0; bin < F; ++bin) {
        double re = 0, im = 0;
        for (size_t k = 0; k < n(g.n_fft); ++k) {
          const double v = padded[s * n(g.hop) + k];
          re += w.basis[bin * n(g.n_fft) + k] * v;
          im += w.basis[(F + bin) * n(g.n_fft) + k] * v;
        }
        x[s * F + bin] = std::sqrt(re * re + im * im);
      }
    }
    r.magnitude.insert(r.magnitude.end(), x.begin(), x.end());
    // Strided convolutions, kernel 3, one zero of padding on each side.
    size_t len = L0;
    for (size_t k = 0; k < 4; ++k) {
      const size_t cin = n(g.channels[k]);
      const size_t cout = n(g.channels[k + 1]);
      const size_t stride = n(g.strides[k]);
      const size_t out_len = (len - 1) / stride + 1;
      std::vector<double> y(out_len * cout);
      for (size_t j = 0; j < out_len; ++j) {
        for (size_t o = 0; o < cout; ++o) {
          double acc = w.enc_b[k][o];
          for (size_t tap = 0; tap < 3; ++tap) {
            // Signed arithmetic lets the first tap fall to -1, which is skipped as zero padding.
            // At stride 2, output step 1 reads input steps 1, 2 and 3.
            const int64_t t = static_cast<int64_t>(j * stride + tap) - 1;
            if (t < 0 || t >= static_cast<int64_t>(len)) continue;
            for (size_t ch = 0; ch < cin; ++ch) acc += w.enc_w[k][(o * cin + ch) * 3 + tap] * x[n(t) * cin + ch];
          }
          y[j * cout + o] = std::max(acc, 0.0);
        }
      }
      x = std::move(y);
      len = out_len;
      r.stages[k].insert(r.stages[k].end(), x.begin(), x.end());
    }
    // LSTM (gates input, forget, candidate, output) and the head.
    const size_t c4 = n(g.channels[4]);
    std::vector<double> gates(4 * H);
    for (size_t gi = 0; gi < 4 * H; ++gi) {
      double acc = w.b_ih[gi] + w.b_hh[gi];
      // Reads time step 0 alone, so the strides must reduce a frame to a single step, as both
      // stock geometries do.
      for (size_t ch = 0; ch < c4; ++ch) acc += w.w_ih[gi * c4 + ch] * x[ch];
      // All gates are computed before h is updated below, so this sees the previous frame's state.
      for (size_t i = 0; i < H; ++i) acc += w.w_hh[gi * H + i] * h[i];
      gates[gi] = acc;
    }
    double s = 0;
    for (size_t j = 0; j < H; ++j) {
      const double ig = sigmoid(gates[j]);
      const double fg = sigmoid(gates[H + j]);
      const double gg = tanh_ref(gates[2 * H + j]);
      const double og = sigmoid(gates[3 * H + j]);
      c[j] = fg * c[j] + ig * gg;
      h[j] = og * tanh_ref(c[j]);
      s += std::max(h[j], 0.0) * w.head_w[j];
    }
    r.h.insert(r.h.end(), h.begin(), h.end());
    r.c.insert(r.c.end(), c.begin(), c.end());
    r.probabilities.push_back(sigmoid(s + w.head_b[0]));
  }
  return r;
}

}  // namespace testkit
