/*
 * Turns samples into log mel energies straight from the definition, then stacks neighbouring
 * frames into wider rows and optionally shifts and scales the values. The filter bank is built
 * once, and x is a scratch frame reused for each t. Energies for the whole signal are finished
 * before stacking starts, because a row reads frames on both sides of its position.
 */
#include "kit/engine/kaldi_fbank_reference.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace testkit {

std::vector<double> kaldi_fbank_reference(const KaldiFbankReferenceConfig& c, const std::vector<float>& pcm) {
  const int L = c.frame_length;
  const int64_t n = static_cast<int64_t>(pcm.size());
  if (L < 1 || n < L) return {};
  // The smallest power of two that holds a frame: L = 400 gives n_fft = 512 and 257 bins. The sum
  // over L samples below acts as zero padding up to n_fft.
  int n_fft = 1;
  while (n_fft < L) n_fft *= 2;
  const int bins = n_fft / 2 + 1;
  const int M = c.num_mels;
  auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
  auto hz = [](double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); };
  const double lo = mel(20.0);
  // M triangles share M + 2 edges evenly spaced in mel, which makes M + 1 steps.
  const double delta = (mel(0.5 * c.sample_rate) - lo) / (M + 1);
  std::vector<double> banks(static_cast<size_t>(M * bins), 0.0);
  for (int m = 0; m < M; ++m) {
    const double left = hz(lo + m * delta), center = hz(lo + (m + 1) * delta), right = hz(lo + (m + 2) * delta);
    for (int k = 0; k < bins; ++k) {
      const double f = static_cast<double>(k) * c.sample_rate / n_fft;
      if (f > left && f < right)
        banks[static_cast<size_t>(m * bins + k)] = f <= center ? (f - left) / (center - left) : (right - f) / (right - center);
    }
  }
  // Counts whole frames only: 16000 samples with L = 400 and a shift of 160 give 98. The shift
  // must be set, since it divides here.
  const int64_t frames = (n - L) / c.frame_shift + 1;
  std::vector<double> energy(static_cast<size_t>(frames * M));
  std::vector<double> x(static_cast<size_t>(L));
  for (int64_t t = 0; t < frames; ++t) {
    double mean = 0;
    for (int i = 0; i < L; ++i) {
      x[static_cast<size_t>(i)] = pcm[static_cast<size_t>(t * c.frame_shift + i)] * (c.upscale_samples ? 32768.0 : 1.0);
      mean += x[static_cast<size_t>(i)] / L;
    }
    for (double& v : x) v -= mean;
    // Runs backwards so that x[i - 1] is still the unfiltered sample when it is subtracted.
    for (int i = L - 1; i >= 1; --i) x[static_cast<size_t>(i)] -= 0.97 * x[static_cast<size_t>(i - 1)];
    x[0] *= 1.0 - 0.97;
    for (int i = 0; i < L; ++i)
      x[static_cast<size_t>(i)] *= L == 1 ? 1.0 : 0.54 - 0.46 * std::cos(2.0 * M_PI * i / (L - 1));
    for (int m = 0; m < M; ++m) {
      double e = 0;
      for (int k = 0; k < bins; ++k) {
        const double w = banks[static_cast<size_t>(m * bins + k)];
        if (w == 0.0) continue;
        double re = 0, im = 0;
        for (int i = 0; i < L; ++i) {
          const double a = 2.0 * M_PI * static_cast<double>(k) * i / n_fft;
          re += x[static_cast<size_t>(i)] * std::cos(a);
          im -= x[static_cast<size_t>(i)] * std::sin(a);
        }
        e += (re * re + im * im) * w;
      }
      // The floor keeps the logarithm finite on silence.
      energy[static_cast<size_t>(t * M + m)] = std::log(std::max(static_cast<double>(FLT_EPSILON), e));
    }
  }
  const int64_t D = static_cast<int64_t>(M) * c.lfr_m;
  // Rounds up, so leftover frames still get a row: 98 frames with lfr_n = 6 give 17 rows. With
  // lfr_m = 7, pad is 3 and row 0 covers positions -3 to 3, which repeats frame 0 four times.
  const int64_t rows = (frames + c.lfr_n - 1) / c.lfr_n;
  const int64_t pad = (c.lfr_m - 1) / 2;
  std::vector<double> out(static_cast<size_t>(rows * D));
  for (int64_t j = 0; j < rows; ++j)
    for (int64_t k = 0; k < c.lfr_m; ++k) {
      // The sequence extended by copies of its first and last frames.
      const int64_t s = j * c.lfr_n + k - pad;
      const int64_t f = std::clamp<int64_t>(s, 0, frames - 1);
      for (int m = 0; m < M; ++m) {
        double v = energy[static_cast<size_t>(f * M + m)];
        const size_t d = static_cast<size_t>(k * M + m);
        // Only the shift is tested for emptiness, so both vectors need D entries when it is set.
        if (!c.cmvn_shift.empty()) v = (v + c.cmvn_shift[d]) * c.cmvn_scale[d];
        out[static_cast<size_t>(j * D) + d] = v;
      }
    }
  return out;
}

}  // namespace testkit
