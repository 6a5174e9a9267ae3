/*
 * Turns mono PCM into a log-mel matrix in one of five normalisation styles. The constructor does
 * the work that depends only on the configuration: window, filterbank, the non-zero span of each
 * filter and, for sizes that are not a power of two, the trigonometric tables. compute() then
 * checks the input, frames and windows the signal, takes power spectra, sums them into bands,
 * applies the log and normalises. Power-of-two sizes run in double through fft_inplace; other
 * sizes run in float through fft_real_recursive. compute() and frame_count() share framed_count(),
 * so their limits and counts must be changed together.
 */
#include "mel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "threads.hpp"

namespace transcribe {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kLogEps = 5.960464477539063e-08;  // 2^-24
constexpr float kStdEps = 1e-5f;

bool is_power_of_two(int n) { return n >= 1 && (n & (n - 1)) == 0; }

enum class Norm { SentenceMean, PerUtterance, Global, None, PerFeature };

// Unknown strings fall through to PerFeature without an error, so a misspelt mode shows up only as
// differently scaled output. pad_of() does the same with Reflect.
Norm norm_of(const std::string& s) {
  if (s == "sentence_mean") return Norm::SentenceMean;
  if (s == "per_utterance") return Norm::PerUtterance;
  if (s == "global") return Norm::Global;
  if (s == "none") return Norm::None;
  return Norm::PerFeature;
}

enum class Pad { None, Constant, Reflect };

Pad pad_of(const std::string& s) {
  if (s == "none") return Pad::None;
  if (s == "constant") return Pad::Constant;
  return Pad::Reflect;
}

}  // namespace

void build_mel_filterbank(int sample_rate, int n_fft, int n_mels, double f_min, double f_max,
                          std::vector<float>& out) {
  const int n_bins = n_fft / 2 + 1;
  // Sized and zeroed before the early return, so the caller's old contents are gone even when the
  // sizes allow no filters.
  out.assign(static_cast<std::size_t>(std::max(0, n_mels)) * static_cast<std::size_t>(std::max(0, n_bins)),
             0.0f);
  if (n_mels <= 0 || n_bins <= 0 || n_fft <= 0) return;

  const double f_sp = 200.0 / 3.0;
  // The two branches of to_mel and to_hz have to meet at this value. Below 1000 Hz the scale is
  // linear, 200/3 Hz per mel; above it is logarithmic, so that 6400 Hz lies 27 steps further on,
  // at about mel 42.
  const double break_mel = 14.999999999999998;  // 1000 / f_sp as computed, not 15
  const double log_step = std::log(6.4) / 27.0;
  auto to_mel = [&](double f) {
    return f < 1000.0 ? f / f_sp : break_mel + std::log(f / 1000.0) / log_step;
  };
  auto to_hz = [&](double m) {
    return m < break_mel ? m * f_sp : 1000.0 * std::exp((m - break_mel) * log_step);
  };

  std::vector<double> fft_freq(static_cast<std::size_t>(n_bins));
  for (int k = 0; k < n_bins; ++k)
    fft_freq[static_cast<std::size_t>(k)] = static_cast<double>(k) * sample_rate / n_fft;

  const double mel_lo = to_mel(f_min), mel_hi = to_mel(f_max);
  // Each triangle needs a left edge, a peak and a right edge, and neighbours share them, so n_mels
  // filters take n_mels + 2 points spaced evenly in mel. Filter m uses points m, m + 1 and m + 2.
  std::vector<double> hz(static_cast<std::size_t>(n_mels) + 2);
  for (int i = 0; i < n_mels + 2; ++i)
    hz[static_cast<std::size_t>(i)] = to_hz(mel_lo + i * (mel_hi - mel_lo) / (n_mels + 1));

  for (int m = 0; m < n_mels; ++m) {
    const double h0 = hz[m], h1 = hz[m + 1], h2 = hz[m + 2];
    const double d0 = h1 - h0, d1 = h2 - h1;
    // A triangle of this height over the base h2 - h0 has area 1, so wide high-frequency filters
    // do not outweigh narrow low ones.
    const double norm = 2.0 / (h2 - h0);
    for (int k = 0; k < n_bins; ++k) {
      const double f = fft_freq[static_cast<std::size_t>(k)];
      const double lower = (f - h0) / d0;
      const double upper = (h2 - f) / d1;
      // The smaller of the rising and falling slopes is the triangle; outside the base one of them
      // is negative and the outer max turns it into 0.
      const double w = std::max(0.0, std::min(lower, upper)) * norm;
      out[static_cast<std::size_t>(m) * n_bins + k] = static_cast<float>(w);
    }
  }
}

void fft_inplace(double* data, int n) {
  if (n <= 1) return;
  // Bit-reversal reordering: j counts upwards with its carry running from the top bit down. For n
  // = 8, i = 1, 2, 3 give j = 4, 2, 6. Swapping only when i < j keeps a pair from being swapped
  // back later.
  for (int i = 1, j = 0; i < n; ++i) {
    int bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(data[2 * i], data[2 * j]);
      std::swap(data[2 * i + 1], data[2 * j + 1]);
    }
  }
  // Each pass joins neighbouring transforms of len / 2 points into transforms of len points, which
  // is why the input had to be in bit-reversed order. The negative angle makes this the forward
  // transform.
  for (int len = 2; len <= n; len <<= 1) {
    const double angle = -kTwoPi / len;
    const double wl_re = std::cos(angle), wl_im = std::sin(angle);
    for (int i = 0; i < n; i += len) {
      double w_re = 1.0, w_im = 0.0;
      for (int j = 0; j < len / 2; ++j) {
        double* a = data + 2 * (i + j);
        double* b = data + 2 * (i + j + len / 2);
        const double t_re = w_re * b[0] - w_im * b[1];
        const double t_im = w_re * b[1] + w_im * b[0];
        b[0] = a[0] - t_re;
        b[1] = a[1] - t_im;
        a[0] += t_re;
        a[1] += t_im;
        // The new real part waits in a temporary because the imaginary part on the next line still
        // needs the old w_re.
        const double next_re = w_re * wl_re - w_im * wl_im;
        w_im = w_re * wl_im + w_im * wl_re;
        w_re = next_re;
      }
    }
  }
}

void dft_direct(const float* frame, int n, const float* cos_table, const float* sin_table,
                int table_size, float* out) {
  // The tables cover one full turn in table_size steps, so a transform of n points walks them in
  // strides of s. With a table of 400 and n = 25, s is 16.
  const int s = table_size / n;
  for (int k = 0; k < n; ++k) {
    float re = 0.0f, im = 0.0f;
    for (int j = 0; j < n; ++j) {
      // The product is formed in 64 bits before the modulo, since j * k * s can outgrow an int.
      // For j = 2, k = 13, s = 16 it is 416, which wraps to entry 16 of a 400-entry table.
      const int idx = static_cast<int>((static_cast<long long>(j) * k * s) % table_size);
      re += frame[j] * cos_table[idx];
      im -= frame[j] * sin_table[idx];
    }
    out[2 * k] = re;
    out[2 * k + 1] = im;
  }
}

// Even half into frame[n, n + n/2), transformed into out[2n, 3n); then the
// odd half into the same input area, transformed into out[3n, 4n). Each
// level needs 2n input values and at most 8n output values of room.
void fft_real_recursive(float* frame, int n, const float* cos_table, const float* sin_table,
                        int table_size, float* out) {
  if (n == 1) {
    out[0] = frame[0];
    out[1] = 0.0f;
    return;
  }
  // Halving stops at the odd factor, which is then transformed directly at quadratic cost: 400
  // goes 200, 100, 50, 25, and the 25-point pieces land here.
  if (n % 2 == 1) {
    dft_direct(frame, n, cos_table, sin_table, table_size, out);
    return;
  }
  const int half = n / 2;
  float* sub_in = frame + n;
  float* even = out + 2 * n;
  float* odd = out + 3 * n;
  for (int i = 0; i < half; ++i) sub_in[i] = frame[2 * i];
  fft_real_recursive(sub_in, half, cos_table, sin_table, table_size, even);
  // The input area can be reused because the first recursion has finished with it and wrote only
  // at or beyond frame + n, leaving the odd samples in frame[0, n) intact. Likewise the odd call
  // may overwrite the even call's scratch beyond out + 3n, but not its result below that.
  for (int i = 0; i < half; ++i) sub_in[i] = frame[2 * i + 1];
  fft_real_recursive(sub_in, half, cos_table, sin_table, table_size, odd);
  const int s = table_size / n;
  for (int k = 0; k < half; ++k) {
    const float c = cos_table[k * s], sn = sin_table[k * s];
    const float o_re = odd[2 * k], o_im = odd[2 * k + 1];
    // W_k = c - i*sn
    const float t_re = c * o_re + sn * o_im;
    const float t_im = c * o_im - sn * o_re;
    const float e_re = even[2 * k], e_im = even[2 * k + 1];
    out[2 * k] = e_re + t_re;
    out[2 * k + 1] = e_im + t_im;
    // The twiddle factor half a turn further on is the negative of W_k, so the upper half of the
    // spectrum reuses the same product with the sign changed.
    out[2 * (k + half)] = e_re - t_re;
    out[2 * (k + half) + 1] = e_im - t_im;
  }
}

MelFrontend::~MelFrontend() = default;

MelFrontend::MelFrontend(const MelConfig& cfg) : config(cfg) {
  const int n_fft = config.n_fft;
  const int win = config.win_length;
  n_bins = n_fft / 2 + 1;
  analysis_window.assign(static_cast<std::size_t>(std::max(0, n_fft)), 0.0);

  // Drops positions outside the FFT frame, so a window longer than n_fft loses its ends and does
  // not write out of bounds.
  auto place = [&](int at, double v) {
    if (at >= 0 && at < n_fft) analysis_window[static_cast<std::size_t>(at)] = v;
  };
  if (!config.window_values.empty()) {
    // A supplied window starts at sample 0 in "none" mode and is centred otherwise; 400 values in
    // a 512-point frame start at 56. A computed window is centred in every mode.
    const int offset = config.pad_mode == "none" ? 0 : (n_fft - win) / 2;
    const int count = std::min(win, static_cast<int>(config.window_values.size()));
    for (int i = 0; i < count; ++i) place(offset + i, config.window_values[static_cast<std::size_t>(i)]);
  } else {
    const int offset = (n_fft - win) / 2;
    for (int i = 0; i < win; ++i) {
      double v;
      if (config.window == "hamming_periodic")
        v = 0.54 - 0.46 * std::cos(kTwoPi * i / win);
      else if (config.window == "hann_periodic")
        v = 0.5 - 0.5 * std::cos(kTwoPi * i / win);
      else
        v = 0.5 - 0.5 * std::cos(kTwoPi * i / (win - 1));
      place(offset + i, v);
    }
  }

  if (!config.mel_filterbank.empty())
    filterbank = config.mel_filterbank;
  else
    build_mel_filterbank(config.sample_rate, n_fft, config.n_mels, config.f_min, config.f_max,
                         filterbank);

  // The row count comes from the matrix itself and not from n_mels, because a supplied filterbank
  // brings its own size; compute() uses the smaller of the two.
  const std::size_t rows = n_bins < 1 ? 0 : filterbank.size() / static_cast<std::size_t>(n_bins);
  mel_start.assign(rows, 0);
  mel_end.assign(rows, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = filterbank.data() + r * static_cast<std::size_t>(n_bins);
    int first = -1, last = -1;
    for (int k = 0; k < n_bins; ++k) {
      if (row[k] != 0.0f) {  // NaN compares unequal, so it counts as non-zero
        if (first < 0) first = k;
        last = k + 1;
      }
    }
    if (first >= 0 && first < last) {
      // Rounding down to a multiple of 4 only adds zero weights to the sum: a first non-zero bin
      // of 6 gives a start of 4. A row with no weights keeps the span 0 to 0 and yields energy 0.
      mel_start[r] = first - first % 4;
      mel_end[r] = last;
    }
  }

  // fft_inplace works out its own twiddles, so the tables are filled only for the sizes that go
  // through fft_real_recursive. They hold exactly one period, as table_size is passed as n_fft.
  if (!is_power_of_two(n_fft) && n_fft >= 1) {
    dft_cos.resize(static_cast<std::size_t>(n_fft));
    dft_sin.resize(static_cast<std::size_t>(n_fft));
    for (int i = 0; i < n_fft; ++i) {
      dft_cos[static_cast<std::size_t>(i)] = static_cast<float>(std::cos(kTwoPi * i / n_fft));
      dft_sin[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(kTwoPi * i / n_fft));
    }
  }
}

namespace {

// Frames the analysis windows cover before any normalisation trims one.
std::uint64_t framed_count(const MelConfig& config, std::uint64_t n) {
  const std::uint64_t T_in = static_cast<std::uint64_t>(std::max(0, config.win_length));
  const std::uint64_t H = static_cast<std::uint64_t>(std::max(1, config.hop_length));
  // For 16000 samples, window 400 and hop 160: "none" gives 15600 / 160 + 1 = 98 frames,
  // ceil_frames gives 100, and the plain padded rule gives 101. Testing n < T_in first keeps the
  // unsigned subtraction from wrapping.
  if (pad_of(config.pad_mode) == Pad::None) return n < T_in ? 0 : (n - T_in) / H + 1;
  if (config.ceil_frames) return n == 0 ? 0 : (n - 1 + H) / H;
  return n / H + 1;
}

}  // namespace

int MelFrontend::frame_count(std::uint64_t n_samples) const {
  const Pad pad = pad_of(config.pad_mode);
  const Norm norm = norm_of(config.normalize);
  const std::uint64_t F = framed_count(config, n_samples);
  const std::uint64_t Q = static_cast<std::uint64_t>(std::max(0, config.n_fft)) / 2;
  if (pad == Pad::None ? F < 1 : F < 2) return 0;
  // Mirroring reads y[Q] on the left, so Q + 1 samples are the minimum; for n_fft 512 that is 257.
  if (pad == Pad::Reflect && n_samples < Q + 1) return 0;
  if (F > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return 0;
  const int frames = static_cast<int>(F);
  return norm == Norm::PerUtterance || norm == Norm::Global ? frames - 1 : frames;
}

transcribe_status MelFrontend::compute(const float* samples, std::uint64_t n_samples,
                                       std::vector<float>& out, int* n_mels_out,
                                       int* n_frames_out, int n_threads,
                                       int wanted_frames) const {
  const Pad pad = pad_of(config.pad_mode);
  const Norm norm = norm_of(config.normalize);
  const std::uint64_t n = n_samples;
  const std::uint64_t n_fft = static_cast<std::uint64_t>(std::max(0, config.n_fft));
  const std::uint64_t Q = n_fft / 2;
  const std::uint64_t T_in = static_cast<std::uint64_t>(std::max(0, config.win_length));
  const std::uint64_t H = static_cast<std::uint64_t>(std::max(1, config.hop_length));
  const int n_mels = std::max(0, config.n_mels);

  // Computed before the argument checks because several of them test it; it reads only the sample
  // count and the configuration, never the samples.
  const std::uint64_t F = framed_count(config, n);

  if (!samples) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (pad == Pad::None ? F < 1 : F < 2) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (pad == Pad::Reflect && n < Q + 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (pad == Pad::None && n < T_in) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (n_fft < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The output and its frame indices are ints.
  if (F > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ||
      (n_mels > 0 && F > std::numeric_limits<std::size_t>::max() / 8 / static_cast<std::size_t>(n_mels)))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int frames = static_cast<int>(F);

  int out_frames = frames;
  if (norm == Norm::PerUtterance || norm == Norm::Global) {
    // These two modes drop the last frame by default. A caller may ask for fewer frames, or for
    // all of them, but not for more than were framed.
    const int W = wanted_frames > 0 ? wanted_frames : frames - 1;
    if (W < 1 || W > frames) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    out_frames = W;
  }

  // Thread count: never more jobs than frames.
  int jobs = n_threads < 1 ? resolve_n_threads(8) : n_threads;
  if (frames < jobs) jobs = std::max(1, frames);

  const bool pow2 = is_power_of_two(config.n_fft);
  const int nb = n_bins;
  const int nfft = config.n_fft;
  const std::size_t rows = std::min<std::size_t>(static_cast<std::size_t>(n_mels), mel_start.size());
  const double pre = config.pre_emphasis;
  const std::size_t hop = static_cast<std::size_t>(H);

  // Log of one mel energy, chosen once per call.
  const double clamp_min = config.log_clamp_min;
  // The per-utterance and global modes take log10, sentence mean takes decibels, and the remaining
  // modes take the natural log. In those last modes a positive clamp replaces the added epsilon on
  // the power-of-two path only.
  auto log_energy = [&](double e, bool pow2_path) -> float {
    switch (norm) {
      case Norm::SentenceMean: {
        const double floor = clamp_min > 0.0 ? clamp_min : static_cast<double>(1e-10f);
        return static_cast<float>(10.0 * std::log10(std::max(floor, e)));
      }
      case Norm::PerUtterance:
      case Norm::Global:
        return static_cast<float>(std::log10(std::max(1e-10, e)));
      default:
        if (pow2_path && clamp_min > 0.0) return static_cast<float>(std::log(std::max(clamp_min, e)));
        return static_cast<float>(std::log(e + kLogEps));
    }
  };
  auto mel_energy = [&](std::size_t m, const float* power) {
    double e = 0.0;
    // Bands beyond the filterbank's rows get energy 0, so the output still has n_mels bands when
    // the supplied matrix is shorter.
    if (m >= rows) return e;
    const float* row = filterbank.data() + m * static_cast<std::size_t>(nb);
    for (int k = mel_start[m]; k < mel_end[m]; ++k) e += static_cast<double>(row[k]) * power[k];
    return e;
  };

  // One row of F values per band, so frame t of band m is at m * F + t. F stays the stride until a
  // mode that trims frames copies into a tighter matrix.
  std::vector<float> mel(static_cast<std::size_t>(n_mels) * F);

  if (pow2) {
    // Signal in f64, padded as the mode asks.
    std::vector<double> y(static_cast<std::size_t>(n));
    y[0] = samples[0];
    // Reads the raw samples and not y, so each output depends on two inputs only and the filter
    // does not feed back on itself. The first sample has no predecessor and passes unchanged.
    for (std::size_t i = 1; i < n; ++i)
      y[i] = pre != 0.0 ? samples[i] - pre * samples[i - 1] : static_cast<double>(samples[i]);
    std::vector<double> padded;
    if (pad == Pad::None) {
      padded = std::move(y);
      // Frames are counted by win_length but read n_fft samples, so the last one can reach n_fft -
      // T_in beyond the signal; these zeros cover that reach.
      padded.resize(static_cast<std::size_t>(n + n_fft - std::min(T_in, n_fft)), 0.0);
    } else {
      padded.assign(static_cast<std::size_t>(n + 2 * Q), 0.0);
      std::copy(y.begin(), y.end(), padded.begin() + static_cast<std::ptrdiff_t>(Q));
      if (pad == Pad::Reflect) {
        // Mirrors without repeating the edge sample. With Q = 2 and five samples y0 to y4, the
        // left side becomes y2, y1 and the right side y3, y2. The earlier check on n keeps both
        // indices in range.
        for (std::size_t i = 0; i < Q; ++i) {
          padded[i] = y[Q - i];
          padded[Q + n + i] = y[n - 2 - i];
        }
      }
    }
    std::vector<float> power(static_cast<std::size_t>(F) * static_cast<std::size_t>(nb));
    run_parallel(jobs, [&](int j) {
      std::vector<double> buf(2 * static_cast<std::size_t>(nfft));
      // Job j takes frames j, j + jobs, j + 2 * jobs and so on, so no two jobs write the same row
      // of power and no lock is needed. The work buffer is local to the job for the same reason.
      for (int t = j; t < frames; t += jobs) {
        const double* src = padded.data() + static_cast<std::size_t>(t) * hop;
        for (int i = 0; i < nfft; ++i) {
          buf[2 * i] = src[i] * analysis_window[static_cast<std::size_t>(i)];
          buf[2 * i + 1] = 0.0;
        }
        fft_inplace(buf.data(), nfft);
        float* p = power.data() + static_cast<std::size_t>(t) * nb;
        for (int k = 0; k < nb; ++k)
          p[k] = static_cast<float>(buf[2 * k] * buf[2 * k] + buf[2 * k + 1] * buf[2 * k + 1]);
      }
    });
    for (int t = 0; t < frames; ++t) {
      const float* p = power.data() + static_cast<std::size_t>(t) * nb;
      for (int m = 0; m < n_mels; ++m)
        mel[static_cast<std::size_t>(m) * F + t] = log_energy(mel_energy(static_cast<std::size_t>(m), p), true);
    }
  } else {
    // General path in f32; Q samples on each side whatever the mode.
    std::vector<float> padded(static_cast<std::size_t>(n + 2 * Q), 0.0f);
    float* y = padded.data() + Q;
    const float pre_f = config.pre_emphasis;
    y[0] = samples[0];
    for (std::size_t i = 1; i < n; ++i) y[i] = pre_f != 0.0f ? samples[i] - pre_f * samples[i - 1] : samples[i];
    if (pad == Pad::Reflect) {
      for (std::size_t i = 0; i < Q; ++i) {
        padded[i] = y[Q - i];
        padded[Q + n + i] = y[n - 2 - i];
      }
    }
    run_parallel(jobs, [&](int j) {
      // The sizes follow the needs of fft_real_recursive: 2n input values and 4n complex outputs,
      // which is 8n floats. Only the first n_bins complex values are read afterwards.
      std::vector<float> frame(2 * static_cast<std::size_t>(nfft));
      std::vector<float> spec(8 * static_cast<std::size_t>(nfft));
      std::vector<float> power(static_cast<std::size_t>(nb));
      for (int t = j; t < frames; t += jobs) {
        const float* src = padded.data() + static_cast<std::size_t>(t) * hop;
        for (int i = 0; i < nfft; ++i)
          frame[i] = src[i] * static_cast<float>(analysis_window[static_cast<std::size_t>(i)]);
        fft_real_recursive(frame.data(), nfft, dft_cos.data(), dft_sin.data(), nfft, spec.data());
        for (int k = 0; k < nb; ++k) power[k] = spec[2 * k] * spec[2 * k] + spec[2 * k + 1] * spec[2 * k + 1];
        // Jobs write into the shared matrix directly; each frame belongs to one job, so the
        // elements they touch differ even though they lie in the same band rows.
        for (int m = 0; m < n_mels; ++m)
          mel[static_cast<std::size_t>(m) * F + t] =
              log_energy(mel_energy(static_cast<std::size_t>(m), power.data()), false);
      }
    });
  }

  std::vector<float> result;
  switch (norm) {
    case Norm::SentenceMean: {
      // The limit is taken from the loudest value over all bands and frames: a peak of 20 dB with
      // top_db 80 raises everything below -60 to -60. It has to come before the means, which would
      // otherwise include the unclamped values.
      if (config.top_db > 0.0f) {
        double M = -std::numeric_limits<double>::infinity();
        for (float v : mel) M = std::max(M, static_cast<double>(v));
        const double low = M - config.top_db;
        for (float& v : mel)
          if (v < low) v = static_cast<float>(low);
      }
      for (int m = 0; m < n_mels; ++m) {
        float* band = mel.data() + static_cast<std::size_t>(m) * F;
        double sum = 0.0;
        for (int t = 0; t < frames; ++t) sum += band[t];
        const double mean = sum / frames;
        for (int t = 0; t < frames; ++t) band[t] = static_cast<float>(band[t] - mean);
      }
      result = std::move(mel);
      break;
    }
    case Norm::None: {
      if (pad != Pad::None) {
        // Without ceil_frames this blanks exactly the last frame, as F is n / H + 1. With it, the
        // last frame is blanked only when the hop does not divide n; otherwise n / H equals F and
        // the loop does not run.
        for (std::uint64_t t = n / H; t < F; ++t)
          for (int m = 0; m < n_mels; ++m) mel[static_cast<std::size_t>(m) * F + t] = 0.0f;
      }
      result = std::move(mel);
      break;
    }
    case Norm::PerUtterance:
    case Norm::Global: {
      const int W = out_frames;
      double M;
      if (norm == Norm::Global) {
        M = config.global_log_mel_max;
      } else {
        M = -std::numeric_limits<double>::infinity();
        // The maximum is searched over the W frames that are kept, so a dropped frame cannot shift
        // the scale of the others.
        for (int m = 0; m < n_mels; ++m)
          for (int t = 0; t < W; ++t) M = std::max(M, static_cast<double>(mel[static_cast<std::size_t>(m) * F + t]));
      }
      result.resize(static_cast<std::size_t>(n_mels) * W);
      for (int m = 0; m < n_mels; ++m)
        for (int t = 0; t < W; ++t) {
          const double v = mel[static_cast<std::size_t>(m) * F + t];
          // Limits the range to 8 decades below M, then shifts and scales. With M = 1.5 the floor
          // is -6.5, which maps to -0.625, and M itself maps to 1.375.
          result[static_cast<std::size_t>(m) * W + t] = static_cast<float>((std::max(v, M - 8.0) + 4.0) / 4.0);
        }
      break;
    }
    case Norm::PerFeature: {
      // With constant padding the last frame is left out of the mean and deviation and is written
      // as zeros below.
      const int N = pad == Pad::Constant ? frames - 1 : frames;
      for (int m = 0; m < n_mels; ++m) {
        float* band = mel.data() + static_cast<std::size_t>(m) * F;
        double sum = 0.0;
        for (int t = 0; t < N; ++t) sum += band[t];
        const double mean = sum / N;
        double sq = 0.0;
        for (int t = 0; t < N; ++t) sq += (band[t] - mean) * (band[t] - mean);
        // Fewer than two frames give no spread: sigma 0.
        const double sigma = N > 1 ? std::sqrt(sq / (N - 1)) : 0.0;
        // The small constant keeps the division defined for a band that never changes; such a band
        // comes out as zeros.
        const double denom = sigma + static_cast<double>(kStdEps);
        for (int t = 0; t < N; ++t) band[t] = static_cast<float>((band[t] - mean) / denom);
        for (int t = N; t < frames; ++t) band[t] = 0.0f;
      }
      result = std::move(mel);
      break;
    }
  }

  // The caller's vector is replaced only here, after every check and allocation, so an early
  // return leaves it as it was.
  out = std::move(result);
  if (n_mels_out) *n_mels_out = n_mels;
  if (n_frames_out) *n_frames_out = out_frames;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
