// The GigaAM log-mel front end on the host: windowed frames without
// padding, the family's own FFT, power spectra on worker threads, the mel
// projection and the clamped natural logarithm on the caller.
#include "arch/gigaam/gigaam.hpp"

#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

namespace transcribe::gigaam {
namespace {

// After the logarithm these limits become about -20.7 and 20.7. The lower one keeps a band without
// energy from turning into minus infinity.
constexpr float kClampLow = 1e-9f;
constexpr float kClampHigh = 1e9f;

// The frames of worker k: k, k + W, k + 2W, ...
void mel_rows_job(const GigaamMelConfig& cfg, const float* x, int32_t n_frames, int32_t W, int32_t k,
                  std::vector<float>& power) {
  // Each worker has its own buffers and writes just the power rows of its own frames, so the
  // workers need no lock.
  const int n_fft = cfg.n_fft, bins = cfg.n_bins;
  // fft uses the space behind the samples as scratch: n + n/2 + ... stays below 2 * n floats. Its
  // output area needs 3 * n floats per level plus the level below, which stays below 6 * n.
  std::vector<float> frame(2 * static_cast<size_t>(n_fft));
  std::vector<float> spectrum(8 * static_cast<size_t>(n_fft));
  for (int32_t t = k; t < n_frames; t += W) {
    // Samples from win_length up to n_fft stay zero, so a window shorter than the transform is
    // padded at its end.
    std::fill(frame.begin(), frame.begin() + n_fft, 0.0f);
    const float* src = x + static_cast<int64_t>(t) * cfg.hop_length;
    for (int i = 0; i < cfg.win_length; ++i) frame[static_cast<size_t>(i)] = cfg.window[static_cast<size_t>(i)] * src[i];
    fft(frame.data(), n_fft, spectrum.data());
    float* row = power.data() + static_cast<size_t>(t) * static_cast<size_t>(bins);
    for (int b = 0; b < bins; ++b) {
      const float re = spectrum[2 * static_cast<size_t>(b)], im = spectrum[2 * static_cast<size_t>(b) + 1];
      row[b] = re * re + im * im;
    }
  }
}

}  // namespace

// Recursive transform of n real samples into n interleaved complex values. Even lengths are
// halved, and an odd length is summed directly: 320 goes down to 5 in six halvings and ends in
// 5-point sums. Both buffers must be larger than their data, because the recursion works behind
// it.
void fft(float* in, int n, float* out) {
  if (n == 1) {
    out[0] = in[0];
    out[1] = 0.0f;
    return;
  }
  if (n % 2 == 1) {
    for (int i = 0; i < n; ++i) {
      double re = 0.0, im = 0.0;
      for (int j = 0; j < n; ++j) {
        const double theta = static_cast<double>(j) * (static_cast<double>(i) * (-2.0 * M_PI)) / n;
        re += static_cast<double>(in[j]) * std::cos(theta);
        im += static_cast<double>(in[j]) * std::sin(theta);
      }
      out[2 * i] = static_cast<float>(re);
      out[2 * i + 1] = static_cast<float>(im);
    }
    return;
  }
  const int half = n / 2;
  float* scratch = in + n;
  float* even = out + 2 * n;           // complex values from X + n
  float* odd = out + 2 * (n + half);   // complex values from X + n + n/2
  for (int i = 0; i < half; ++i) scratch[i] = in[2 * i];
  // The even half has to come first. Its recursion uses the space behind its result, which is
  // where odd begins; the odd half then overwrites that space without touching the finished even
  // values.
  fft(scratch, half, even);
  for (int i = 0; i < half; ++i) scratch[i] = in[2 * i + 1];
  fft(scratch, half, odd);
  for (int k = 0; k < half; ++k) {
    const double theta = static_cast<double>(k) * (-2.0 * M_PI) / n;
    const float wr = static_cast<float>(std::cos(theta)), wi = static_cast<float>(std::sin(theta));
    const float orr = odd[2 * k], oi = odd[2 * k + 1];
    const float tr = wr * orr - wi * oi, ti = wr * oi + wi * orr;
    const float er = even[2 * k], ei = even[2 * k + 1];
    // One product serves two outputs, as the twiddle factor for k + half is the negative of the
    // one for k.
    out[2 * k] = er + tr;
    out[2 * k + 1] = ei + ti;
    out[2 * (k + half)] = er - tr;
    out[2 * (k + half) + 1] = ei - ti;
  }
}

// At least one worker, and no more workers than frames, so that none is left without a row.
int32_t mel_workers(int32_t n_threads, int32_t n_frames) {
  const int32_t t = n_threads >= 1 ? n_threads : resolve_n_threads(8);
  return std::max(1, std::min(t, n_frames));
}

// Turns samples into a log-mel matrix stored band after band, T values each, which is the layout
// of the encoder's mel input. n_frames is written only once the arguments have passed the checks.
transcribe_status compute_mel(const GigaamMelConfig& cfg, const float* samples, int32_t n_samples,
                              std::vector<float>& out, int32_t& n_frames, int32_t n_threads, int32_t* workers_used) {
  if (samples == nullptr || n_samples < cfg.win_length || cfg.hop_length < 1 || cfg.win_length < 1 ||
      cfg.num_mels < 1 || cfg.n_fft < cfg.win_length)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Frames that would run past the end are not made. A window of 320 and a hop of 160 give 5
  // frames for 1000 samples; the last ends at 960 and the other 40 samples are dropped.
  const int64_t frames = static_cast<int64_t>(n_samples - cfg.win_length) / cfg.hop_length + 1;
  if (frames <= 0 || frames > INT32_MAX) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int32_t T = static_cast<int32_t>(frames);
  n_frames = T;
  const size_t bins = static_cast<size_t>(cfg.n_bins), mels = static_cast<size_t>(cfg.num_mels);
  out.resize(mels * static_cast<size_t>(T));
  std::vector<float> power(bins * static_cast<size_t>(T), 0.0f);
  const int32_t W = mel_workers(n_threads, T);
  if (workers_used != nullptr) *workers_used = W;
  run_parallel(W, [&](int k) { mel_rows_job(cfg, samples, T, W, k, power); });
  for (size_t m = 0; m < mels; ++m) {
    const float* fb = cfg.filterbank.data() + m * bins;
    float* dst = out.data() + m * static_cast<size_t>(T);
    for (int32_t t = 0; t < T; ++t) {
      const float* p = power.data() + static_cast<size_t>(t) * bins;
      float acc = 0.0f;
      for (size_t b = 0; b < bins; ++b) acc += fb[b] * p[b];
      dst[t] = acc;
    }
  }
  for (float& v : out) v = std::log(v > kClampHigh ? kClampHigh : (v < kClampLow ? kClampLow : v));
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam
