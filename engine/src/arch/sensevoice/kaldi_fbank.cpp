/*
 * Turns PCM samples into log mel energies in the Kaldi manner and stacks neighbouring frames into
 * low-frame-rate rows. The constructor derives the FFT size, the filter bank and the window from
 * the configuration, and compute relies on them, so the frame length, sample rate and mel count
 * must not change afterwards. Compute goes through framing, spectrum and mel energies for all
 * frames, then stacks them and normalises the rows if asked. Its scratch buffers are local, so it
 * leaves the object unchanged.
 */
#include "arch/sensevoice/kaldi_fbank.hpp"

#include "mel.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <utility>

namespace transcribe {
namespace {

int32_t power_of_two_at_least(int32_t n) {
  // A length of 400 gives 512. The second condition stops at 2^30, before a further shift would
  // overflow.
  int32_t p = 1;
  while (p < n && p <= (INT32_MAX >> 1)) p <<= 1;
  return p;
}

double mel_of(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }
double hz_of(double mel) { return 700.0 * (std::exp(mel / 1127.0) - 1.0); }

}  // namespace

// The result is row-major, one row of n_fft / 2 + 1 weights per filter. A high edge of zero or
// below means half the sample rate.
std::vector<float> kaldi_mel_banks(int32_t sample_rate, int32_t n_fft, int32_t num_mels, float low_hz, float high_hz) {
  const int32_t bins = n_fft / 2 + 1;
  std::vector<float> banks(static_cast<size_t>(num_mels) * static_cast<size_t>(bins), 0.0f);
  const double high = high_hz > 0.0f ? static_cast<double>(high_hz) : 0.5 * sample_rate;
  const double mel_low = mel_of(low_hz);
  const double delta = (mel_of(high) - mel_low) / (num_mels + 1);
  for (int32_t m = 0; m < num_mels; ++m) {
    // Edges are evenly spaced in mel, and each filter's centre is the next one's left edge. The
    // slopes themselves are linear in hertz.
    const double left = hz_of(m * delta + mel_low);
    const double center = hz_of((m + 1) * delta + mel_low);
    const double right = hz_of((m + 2) * delta + mel_low);
    for (int32_t k = 0; k < bins; ++k) {
      const double f = static_cast<double>(k) * sample_rate / n_fft;
      // A bin exactly on an outer edge gets no weight. The strict test also keeps both divisors
      // below above zero.
      if (!(left < f && f < right)) continue;
      const double w = f <= center ? (f - left) / (center - left) : (right - f) / (right - center);
      banks[static_cast<size_t>(m) * static_cast<size_t>(bins) + static_cast<size_t>(k)] =
          static_cast<float>(std::max(0.0, w));
    }
  }
  return banks;
}

KaldiFbankFrontend::KaldiFbankFrontend(KaldiFbankConfig c) : config(std::move(c)) {
  n_fft = config.frame_length <= 1 ? 1 : power_of_two_at_least(config.frame_length);
  mel_banks = kaldi_mel_banks(config.sample_rate, n_fft, config.num_mels, 20.0f, 0.0f);
  const int32_t L = std::max(config.frame_length, 0);
  window.resize(static_cast<size_t>(L));
  // A Hamming window, 0.08 at both ends. One sample is handled apart because L - 1 would divide by
  // zero.
  for (int32_t i = 0; i < L; ++i)
    window[static_cast<size_t>(i)] =
        L == 1 ? 1.0f : static_cast<float>(0.54 - 0.46 * std::cos(2.0 * M_PI * i / (L - 1)));
}

// Returns the number of rows and fills out with that many rows of feature_dim values. Unusable
// settings or audio shorter than one frame give 0 and an empty out.
int32_t KaldiFbankFrontend::compute(const float* pcm, int64_t n_samples, std::vector<float>& out) const {
  out.clear();
  const int64_t L = config.frame_length;
  const int64_t S = config.frame_shift;
  const int64_t M = config.num_mels;
  const int64_t D = config.feature_dim;
  if (pcm == nullptr || L < 1 || S < 1 || n_samples < L || config.lfr_m < 1 || config.lfr_n < 1 || M < 1) return 0;
  // Only whole frames count: 16000 samples with length 400 and shift 160 give 98.
  const int64_t n_frames = (n_samples - L) / S + 1;
  if (n_frames < 1) return 0;
  const float scale = config.upscale_samples ? 32768.0f : 1.0f;
  const int64_t bins = n_fft / 2 + 1;
  const float first_factor = 1.0f - 0.97f;

  std::vector<float> x(static_cast<size_t>(L));
  std::vector<double> spectrum(2 * static_cast<size_t>(n_fft));
  std::vector<float> power(static_cast<size_t>(bins));
  std::vector<float> energy(static_cast<size_t>(n_frames * M));
  for (int64_t t = 0; t < n_frames; ++t) {
    const float* frame = pcm + t * S;
    double sum = 0.0;
    for (int64_t i = 0; i < L; ++i) {
      x[static_cast<size_t>(i)] = frame[i] * scale;
      sum += x[static_cast<size_t>(i)];
    }
    const float mean = static_cast<float>(sum / static_cast<double>(L));
    for (float& v : x) v -= mean;
    // Pre-emphasis runs backwards so that each sample still sees its unfiltered predecessor. The
    // first has none and uses itself, which leaves the factor 1 - 0.97.
    for (int64_t i = L - 1; i >= 1; --i) x[static_cast<size_t>(i)] -= 0.97f * x[static_cast<size_t>(i - 1)];
    x[0] *= first_factor;
    // The FFT works in place, so the last frame's result must be cleared; this also zeroes the
    // imaginary parts and the padding beyond L.
    std::fill(spectrum.begin(), spectrum.end(), 0.0);
    for (int64_t i = 0; i < L; ++i)
      spectrum[2 * static_cast<size_t>(i)] = static_cast<double>(x[static_cast<size_t>(i)] * window[static_cast<size_t>(i)]);
    fft_inplace(spectrum.data(), n_fft);
    for (int64_t k = 0; k < bins; ++k) {
      const double re = spectrum[2 * static_cast<size_t>(k)];
      const double im = spectrum[2 * static_cast<size_t>(k) + 1];
      power[static_cast<size_t>(k)] = static_cast<float>(re * re + im * im);
    }
    for (int64_t m = 0; m < M; ++m) {
      const float* bank = &mel_banks[static_cast<size_t>(m * bins)];
      float e = 0.0f;
      for (int64_t k = 0; k < bins; ++k) e += power[static_cast<size_t>(k)] * bank[k];
      // The floor keeps silence finite, at about -15.94, instead of taking the log of zero.
      energy[static_cast<size_t>(t * M + m)] = std::log(std::max(FLT_EPSILON, e));
    }
  }

  // With lfr_m = 7 and lfr_n = 6, pad is 3 and 98 frames give 17 rows. Row 0 takes frames 0, 0, 0,
  // 0, 1, 2, 3; row 16 takes 93 to 97 and then 97 twice more, as sources are held within the real
  // frames.
  const int64_t pad = (config.lfr_m - 1) / 2;
  const int64_t T_lfr = (n_frames - 1 + config.lfr_n) / config.lfr_n;
  out.assign(static_cast<size_t>(T_lfr * D), 0.0f);
  for (int64_t j = 0; j < T_lfr; ++j) {
    // Frames that would not fit into feature_dim are left out, and places no frame reaches stay
    // zero.
    for (int64_t k = 0; k < config.lfr_m && (k + 1) * M <= D; ++k) {
      const int64_t s = j * config.lfr_n + k;
      const int64_t source = s < pad ? 0 : std::min(s - pad, n_frames - 1);
      std::memcpy(&out[static_cast<size_t>(j * D + k * M)], &energy[static_cast<size_t>(source * M)],
                  static_cast<size_t>(M) * sizeof(float));
    }
  }
  // Normalisation is skipped without a message unless both vectors have exactly feature_dim
  // entries.
  if (config.apply_cmvn && config.cmvn_shift.size() == static_cast<size_t>(D) &&
      config.cmvn_scale.size() == static_cast<size_t>(D)) {
    for (int64_t j = 0; j < T_lfr; ++j)
      for (int64_t d = 0; d < D; ++d) {
        float& v = out[static_cast<size_t>(j * D + d)];
        // The shift is added, not subtracted, and comes before the scale.
        v = (v + config.cmvn_shift[static_cast<size_t>(d)]) * config.cmvn_scale[static_cast<size_t>(d)];
      }
  }
  return static_cast<int32_t>(T_lfr);
}

}  // namespace transcribe
