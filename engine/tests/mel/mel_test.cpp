/*
 * Checks the log-mel front end against a slow double-precision model built here from a naive DFT,
 * closed-form mel triangles and the same normalisation rules. The helpers feed one another: a
 * seeded signal and a small config go both to the reference and to MelFrontend, and the two
 * outputs are compared value by value. Further tests fix the frame counts, the refusals that must
 * leave outputs untouched, the stored windows and filter banks, and bit-equal results across
 * thread counts and concurrent calls. The last test checks the two FFT routines directly against a
 * naive DFT.
 */
#include "mel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using transcribe::MelConfig;
using transcribe::MelFrontend;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Three sines below the 8 kHz Nyquist limit plus weak Gaussian noise. The fixed seed makes
// repeated calls return the same samples within a run, which the exact comparisons rely on.
std::vector<float> test_signal(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / 16000.0;
    x[i] = static_cast<float>(0.4 * std::sin(2 * kPi * 440 * t) + 0.2 * std::sin(2 * kPi * 1870 * t) +
                              0.1 * std::sin(2 * kPi * 5200 * t)) +
           noise(rng);
  }
  return x;
}

// Closed-form Slaney bank straight from the mel formulas.
double hz_to_mel(double f) {
  const double f_sp = 200.0 / 3.0;
  // Linear below 1000 Hz, logarithmic from there on, with 27 mels for each factor of 6.4: 500 Hz
  // gives 7.5 and 6400 Hz gives about 42. The long constant is 1000 / f_sp as a double, so the two
  // branches meet.
  return f < 1000.0 ? f / f_sp : 14.999999999999998 + std::log(f / 1000.0) / (std::log(6.4) / 27.0);
}
// Inverse of hz_to_mel. It must switch branches at the same constant, or edges near 1000 Hz would
// not map back.
double mel_to_hz(double m) {
  const double f_sp = 200.0 / 3.0;
  return m < 14.999999999999998 ? m * f_sp
                                : 1000.0 * std::exp((m - 14.999999999999998) * (std::log(6.4) / 27.0));
}
double slaney_weight(const MelConfig& c, int m, int k) {
  const double lo = hz_to_mel(c.f_min), hi = hz_to_mel(c.f_max);
  // The band edges are n_mels + 2 points evenly spaced in mel. Filter m rises from edge m to m + 1
  // and falls to m + 2, so neighbouring filters overlap.
  auto edge = [&](int i) { return mel_to_hz(lo + i * (hi - lo) / (c.n_mels + 1)); };
  const double f = static_cast<double>(k) * c.sample_rate / c.n_fft;
  const double a = edge(m), b = edge(m + 1), d = edge(m + 2);
  // The smaller of the rising and falling slopes is the triangle; outside it one slope is negative
  // and the weight becomes 0.
  const double w = std::max(0.0, std::min((f - a) / (b - a), (d - f) / (d - b)));
  // A unit-height triangle over d - a Hz has area (d - a) / 2, so this factor scales every filter
  // to unit area.
  return w * 2.0 / (d - a);
}

// The periodic forms divide by w. Any other name falls through to the symmetric Hann window, which
// divides by w - 1 and so ends in zeros on both sides.
double window_value(const MelConfig& c, int i) {
  const int w = c.win_length;
  if (c.window == "hann_periodic") return 0.5 - 0.5 * std::cos(2 * kPi * i / w);
  if (c.window == "hamming_periodic") return 0.54 - 0.46 * std::cos(2 * kPi * i / w);
  return 0.5 - 0.5 * std::cos(2 * kPi * i / (w - 1));
}

// Reference log-mel in double: centred frames (reflect or zero padding),
// naive DFT, the closed-form bank, then the normalisation.
std::vector<double> reference(const MelConfig& c, const std::vector<float>& x, int* frames_out) {
  const std::size_t n = x.size();
  const int Q = c.n_fft / 2, bins = Q + 1, H = c.hop_length;
  std::vector<double> y(n);
  // Pre-emphasis subtracts the raw previous sample, not the filtered one; the first sample has no
  // predecessor and passes unchanged.
  for (std::size_t i = 0; i < n; ++i) y[i] = x[i] - (i ? c.pre_emphasis * static_cast<double>(x[i - 1]) : 0.0);
  // Index i counts from Q samples before the signal. Reflection does not repeat the edge sample: j
  // = -1 reads y[1] and j = n reads y[n - 2]. Reaching j = -Q reads y[Q], so reflect padding needs
  // n > Q.
  auto padded = [&](long i) -> double {
    long j = i - Q;
    if (j >= 0 && j < static_cast<long>(n)) return y[static_cast<std::size_t>(j)];
    if (c.pad_mode == "constant") return 0.0;
    return j < 0 ? y[static_cast<std::size_t>(-j)] : y[static_cast<std::size_t>(2 * (static_cast<long>(n) - 1) - j)];
  };
  // With a hop of 160, 3200 samples give 3200 / 160 + 1 = 21 frames.
  const int F = static_cast<int>(n / H + 1);
  std::vector<double> mel(static_cast<std::size_t>(c.n_mels) * F);
  // Centres a short window in the transform: 400 taps in 512 points start at 56.
  const int off = (c.n_fft - c.win_length) / 2;
  for (int t = 0; t < F; ++t) {
    std::vector<double> power(bins);
    for (int k = 0; k < bins; ++k) {
      std::complex<double> acc = 0;
      // Points outside the window would be multiplied by zero, so only win_length terms are
      // summed.
      for (int i = 0; i < c.win_length; ++i) {
        const int at = off + i;
        acc += padded(static_cast<long>(t) * H + at) * window_value(c, i) *
               std::polar(1.0, -2 * kPi * k * at / c.n_fft);
      }
      // std::norm is the squared magnitude, so this is power, not amplitude.
      power[k] = std::norm(acc);
    }
    for (int m = 0; m < c.n_mels; ++m) {
      double e = 0;
      for (int k = 0; k < bins; ++k) e += slaney_weight(c, m, k) * power[k];
      double v;
      // The log differs by mode: log10 floored at 1e-10, the same in decibels for sentence_mean,
      // and otherwise a natural log with 2^-24 added rather than used as a floor.
      if (c.normalize == "per_utterance" || c.normalize == "global") v = std::log10(std::max(1e-10, e));
      else if (c.normalize == "sentence_mean") v = 10 * std::log10(std::max(1e-10, e));
      else v = std::log(e + std::ldexp(1.0, -24));
      mel[static_cast<std::size_t>(m) * F + t] = v;
    }
  }
  std::vector<double> out;
  int W = F;
  if (c.normalize == "per_utterance" || c.normalize == "global") {
    // These two modes drop the last frame before the maximum is taken, so it cannot influence M.
    W = F - 1;
    double M = c.global_log_mel_max;
    if (c.normalize == "per_utterance") {
      M = -1e300;
      for (int m = 0; m < c.n_mels; ++m)
        for (int t = 0; t < W; ++t) M = std::max(M, mel[static_cast<std::size_t>(m) * F + t]);
    }
    // Clamps to 8 decades below M, then rescales. With M = 1 the values run from (-7 + 4) / 4 =
    // -0.75 to 1.25, a spread of at most 2.
    for (int m = 0; m < c.n_mels; ++m)
      for (int t = 0; t < W; ++t) out.push_back((std::max(mel[static_cast<std::size_t>(m) * F + t], M - 8) + 4) / 4);
  } else if (c.normalize == "sentence_mean") {
    // The maximum spans all bands and all F frames, and the clamp comes before the band means
    // because it changes them. A top_db of 0 turns the clamp off.
    double M = -1e300;
    for (double v : mel) M = std::max(M, v);
    for (double& v : mel)
      if (c.top_db > 0) v = std::max(v, M - c.top_db);
    for (int m = 0; m < c.n_mels; ++m) {
      double s = 0;
      for (int t = 0; t < F; ++t) s += mel[static_cast<std::size_t>(m) * F + t];
      for (int t = 0; t < F; ++t) out.push_back(mel[static_cast<std::size_t>(m) * F + t] - s / F);
    }
  } else if (c.normalize == "none") {
    for (int m = 0; m < c.n_mels; ++m)
      for (int t = 0; t < F; ++t) out.push_back(t == F - 1 ? 0.0 : mel[static_cast<std::size_t>(m) * F + t]);
  } else {
    // With constant padding the last frame is left out of the mean and deviation and written as 0;
    // otherwise all F frames count.
    const int N = c.pad_mode == "constant" ? F - 1 : F;
    for (int m = 0; m < c.n_mels; ++m) {
      double s = 0, q = 0;
      for (int t = 0; t < N; ++t) s += mel[static_cast<std::size_t>(m) * F + t];
      for (int t = 0; t < N; ++t) q += std::pow(mel[static_cast<std::size_t>(m) * F + t] - s / N, 2);
      // Sample deviation with N - 1, so this reference needs N of at least 2. The 1e-5 added below
      // keeps a flat band from dividing by zero.
      const double sd = std::sqrt(q / (N - 1));
      for (int t = 0; t < F; ++t)
        out.push_back(t < N ? (mel[static_cast<std::size_t>(m) * F + t] - s / N) / (sd + 1e-5) : 0.0);
    }
  }
  *frames_out = W;
  return out;
}

MelConfig small_config(int n_fft, int win, const std::string& normalize) {
  MelConfig c;
  c.n_fft = n_fft;
  c.win_length = win;
  c.n_mels = 24;
  c.normalize = normalize;
  return c;
}

struct Result {
  transcribe_status status;
  std::vector<float> out;
  // No count can be -7, so a value still at -7 shows that compute did not write it.
  int bands = -7, frames = -7;
};

Result run(const MelFrontend& fe, const std::vector<float>& x, int threads = 1, int wanted = 0) {
  Result r;
  r.status = fe.compute(x.data(), x.size(), r.out, &r.bands, &r.frames, threads, wanted);
  return r;
}

}  // namespace

// The sizes 512 and 400 select different transforms: only the second builds a dft_cos table, as a
// later test checks. The cases also cross the normalisations with padding modes, windows and
// shorter windows.
TEST(MelFrontend, MatchesDoubleReferenceOnBothPaths) {
  const auto x = test_signal(3200);
  const struct {
    int n_fft, win;
    const char* normalize;
    const char* pad;
    const char* window;
    float top_db;
    // Absolute tolerance per mode. It is loosest for sentence_mean, whose decibel values are ten
    // times a log10, and tightest where the log is divided by 4.
    double tol;
  } cases[] = {
      {512, 400, "per_utterance", "reflect", "hann_symmetric", 0, 2e-4},
      {400, 400, "per_utterance", "reflect", "hann_periodic", 0, 2e-4},
      {512, 400, "global", "reflect", "hann_periodic", 0, 2e-4},
      {400, 400, "global", "reflect", "hamming_periodic", 0, 2e-4},
      {512, 400, "sentence_mean", "reflect", "hann_symmetric", 60, 5e-3},
      {400, 300, "sentence_mean", "constant", "hann_symmetric", 0, 5e-3},
      {512, 512, "none", "reflect", "hann_periodic", 0, 1e-3},
      {400, 400, "none", "constant", "hann_periodic", 0, 1e-3},
      {512, 400, "per_feature", "reflect", "hann_symmetric", 0, 2e-3},
      {400, 400, "per_feature", "constant", "hann_symmetric", 0, 2e-3},
  };
  for (const auto& k : cases) {
    MelConfig c = small_config(k.n_fft, k.win, k.normalize);
    c.pad_mode = k.pad;
    c.window = k.window;
    c.top_db = k.top_db;
    int ref_frames = 0;
    const auto ref = reference(c, x, &ref_frames);
    MelFrontend fe(c);
    auto r = run(fe, x, 2);
    SCOPED_TRACE(std::to_string(k.n_fft) + " " + k.normalize + " " + k.pad);
    ASSERT_EQ(r.status, TRANSCRIBE_OK);
    ASSERT_EQ(r.bands, c.n_mels);
    ASSERT_EQ(r.frames, ref_frames);
    ASSERT_EQ(r.out.size(), ref.size());
    double worst = 0;
    // Keeping only the largest error gives one failure per case instead of one per value.
    for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(r.out[i] - ref[i]));
    EXPECT_LT(worst, k.tol);
  }
}

// Covers the limits of each padding mode. Reflect at n_fft 512 needs more than 256 samples, so 256
// is refused and 257 gives 257 / 160 + 1 = 2 frames. With "none" the window length decides, not
// n_fft: 400 samples make one frame even at 512. Rounding up turns 321 samples into 3 frames where
// 320 give 2.
TEST(MelFrontend, FrameRulesAndRefusals) {
  const struct {
    int n_fft, win, hop;
    const char* pad;
    bool ceil;
    std::size_t samples;
    transcribe_status status;
    int frames;
  } cases[] = {
      {400, 400, 160, "reflect", false, 159, 1, 0},
      {400, 400, 160, "constant", true, 320, 0, 2},
      {400, 400, 160, "constant", true, 321, 0, 3},
      {400, 400, 160, "none", false, 400, 0, 1},
      {400, 400, 160, "none", false, 399, 1, 0},
      {512, 400, 160, "reflect", false, 256, 1, 0},
      {512, 400, 160, "reflect", false, 257, 0, 2},
      {512, 400, 160, "none", false, 400, 0, 1},
      {512, 400, 160, "constant", false, 0, 1, 0},
  };
  for (const auto& k : cases) {
    MelConfig c = small_config(k.n_fft, k.win, "per_feature");
    c.hop_length = k.hop;
    c.pad_mode = k.pad;
    c.ceil_frames = k.ceil;
    MelFrontend fe(c);
    auto x = test_signal(k.samples);
    // Sentinels: a refused call must leave the vector and both counts as they were.
    std::vector<float> out = {42.0f};
    int bands = -7, frames = -7;
    auto st = fe.compute(x.data(), x.size(), out, &bands, &frames, 1, 0);
    SCOPED_TRACE(std::to_string(k.samples) + " " + k.pad);
    EXPECT_EQ(st, k.status);
    if (k.status == 0) {
      EXPECT_EQ(frames, k.frames);
      EXPECT_EQ(out.size(), static_cast<std::size_t>(c.n_mels * k.frames));
    } else {
      EXPECT_EQ(out, std::vector<float>{42.0f});
      EXPECT_EQ(bands, -7);
      EXPECT_EQ(frames, -7);
    }
  }
  // A null sample pointer, and wanted frame counts that cannot be served.
  MelConfig c = small_config(400, 400, "per_utterance");
  MelFrontend fe(c);
  std::vector<float> out = {42.0f};
  int bands = -7, frames = -7;
  EXPECT_EQ(fe.compute(nullptr, 1000, out, &bands, &frames, 1, 0), 1);
  auto x = test_signal(1600);  // 11 frames
  EXPECT_EQ(fe.compute(x.data(), x.size(), out, &bands, &frames, 1, 12), 1);
  EXPECT_EQ(out, std::vector<float>{42.0f});
  EXPECT_EQ(frames, -7);
  // By default this mode drops the last frame and would return 10; asking for 11 returns it as
  // well, while 12 is more than the signal has.
  EXPECT_EQ(fe.compute(x.data(), x.size(), out, &bands, &frames, 1, 11), 0);
  EXPECT_EQ(frames, 11);
}

TEST(MelFrontend, WhisperThirtySeconds) {
  MelConfig c;
  c.n_mels = 80;
  c.n_fft = 400;
  c.win_length = 400;
  c.window = "hann_periodic";
  c.normalize = "per_utterance";
  c.pre_emphasis = 0;
  MelFrontend fe(c);
  auto x = test_signal(480000);
  auto r = run(fe, x, 0);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.bands, 80);
  // 480000 / 160 + 1 = 3001 frames, less the dropped last one.
  EXPECT_EQ(r.frames, 3000);
  ASSERT_EQ(r.out.size(), 80u * 3000u);
  const float hi = *std::max_element(r.out.begin(), r.out.end());
  const float lo = *std::min_element(r.out.begin(), r.out.end());
  EXPECT_GE(lo, hi - 2.0f - 1e-6f);  // [(M - 8 + 4)/4, (M + 4)/4]
}

TEST(MelFrontend, OutputForms) {
  auto x = test_signal(1600);
  for (const char* pad : {"reflect", "constant"}) {
    // "none" clears the frame past the signal's end.
    MelConfig c = small_config(512, 400, "none");
    c.pad_mode = pad;
    auto r = run(MelFrontend(c), x);
    ASSERT_EQ(r.frames, 11);
    for (int m = 0; m < c.n_mels; ++m) {
      EXPECT_EQ(r.out[m * 11 + 10], 0.0f) << pad;
      // The frame before must not be zero, which shows that only one frame is cleared.
      EXPECT_NE(r.out[m * 11 + 9], 0.0f) << pad;
    }
  }
  {
    // Per-feature with constant padding: last frame 0, the others mean 0.
    MelConfig c = small_config(400, 400, "per_feature");
    c.pad_mode = "constant";
    auto r = run(MelFrontend(c), x);
    ASSERT_EQ(r.frames, 11);
    for (int m = 0; m < c.n_mels; ++m) {
      double s = 0;
      for (int t = 0; t < 10; ++t) s += r.out[m * 11 + t];
      EXPECT_NEAR(s / 10, 0.0, 1e-5);
      EXPECT_EQ(r.out[m * 11 + 10], 0.0f);
    }
  }
  {
    // Two frames with constant padding: one frame in the statistics, so no
    // spread; values stay finite.
    MelConfig c = small_config(400, 400, "per_feature");
    c.pad_mode = "constant";
    c.ceil_frames = true;
    // 320 / 160 rounds up to 2 frames. The first equals its own mean and the second is cleared, so
    // every value is exactly 0.
    auto r = run(MelFrontend(c), test_signal(320));
    ASSERT_EQ(r.frames, 2);
    for (float v : r.out) EXPECT_EQ(v, 0.0f);
  }
  {
    // A zero filter row: ln(2^-24) with natural logs, log10 floor -10.
    for (int n_fft : {512, 400}) {
      MelConfig c = small_config(n_fft, 400, "none");
      c.n_mels = 2;
      const int bins = n_fft / 2 + 1;
      c.mel_filterbank.assign(2 * bins, 0.0f);
      // Only row 1 gets weights; row 0 stays empty and its energy is exactly 0.
      for (int k = 10; k < 20; ++k) c.mel_filterbank[bins + k] = 0.5f;
      auto r = run(MelFrontend(c), x);
      ASSERT_EQ(r.status, 0);
      // Reads row 0 only, and stops at 10 because "none" clears frame 10.
      for (int t = 0; t < 10; ++t) EXPECT_FLOAT_EQ(r.out[t], static_cast<float>(std::log(std::ldexp(1.0, -24))));
      c.normalize = "per_utterance";
      // Both rows are now empty, so the maximum is itself the floor of -10 and every output is
      // (-10 + 4) / 4 = -1.5.
      c.mel_filterbank.assign(2 * bins, 0.0f);
      auto u = run(MelFrontend(c), x);
      for (float v : u.out) EXPECT_FLOAT_EQ(v, (-10.0f + 4.0f) / 4.0f);  // M = -10
    }
  }
}

TEST(MelFrontend, WindowsAndStoredTables) {
  MelConfig c = small_config(512, 400, "per_feature");
  c.window = "hamming";  // not "hamming_periodic": a symmetric Hann window
  MelFrontend fe(c);
  // The 400 taps start at (512 - 400) / 2 = 56, so index 55 is the last zero before them.
  for (int i = 0; i < 400; ++i) EXPECT_DOUBLE_EQ(fe.analysis_window[56 + i], 0.5 - 0.5 * std::cos(6.283185307179586 * i / 399));
  EXPECT_EQ(fe.analysis_window[55], 0.0);
  EXPECT_TRUE(fe.dft_cos.empty());

  // Stored window: placed at 0 with "none", centred otherwise.
  MelConfig s = small_config(400, 300, "per_feature");
  s.window_values.assign(300, 0.25f);
  s.pad_mode = "none";
  EXPECT_EQ(MelFrontend(s).analysis_window[0], 0.25);
  s.pad_mode = "constant";
  MelFrontend centred(s);
  // (400 - 300) / 2 = 50 zeros come before the centred window.
  EXPECT_EQ(centred.analysis_window[49], 0.0);
  EXPECT_EQ(centred.analysis_window[50], 0.25);
  EXPECT_EQ(centred.dft_cos.size(), 400u);

  // Stored bank used as given; spans start at multiples of 4.
  MelConfig b = small_config(512, 400, "per_feature");
  b.n_mels = 2;
  b.mel_filterbank.assign(2 * 257, 0.0f);
  b.mel_filterbank[7] = 1.0f;
  b.mel_filterbank[9] = 2.0f;
  MelFrontend banked(b);
  EXPECT_EQ(banked.filterbank, b.mel_filterbank);
  // Row 0 has weights in bins 7 and 9: the start rounds down from 7 to 4 and the end is exclusive,
  // 9 + 1 = 10. The empty row gets the span 0 to 0.
  EXPECT_EQ(banked.mel_start, (std::vector<std::int32_t>{4, 0}));
  EXPECT_EQ(banked.mel_end, (std::vector<std::int32_t>{10, 0}));

  // The computed bank is the closed form.
  MelConfig w = small_config(400, 400, "per_feature");
  MelFrontend computed(w);
  for (int m = 0; m < w.n_mels; m += 5)
    for (int k = 0; k < 201; k += 7) EXPECT_NEAR(computed.filterbank[m * 201 + k], slaney_weight(w, m, k), 1e-7);
}

TEST(MelFrontend, ThreadCountsAndConcurrentCallsAgree) {
  auto x = test_signal(16000);
  for (int n_fft : {512, 400}) {
    MelConfig c = small_config(n_fft, 400, "per_feature");
    MelFrontend fe(c);
    auto one = run(fe, x, 1);
    // Compared for equality, not within a tolerance: splitting the work over more threads must not
    // change a single value.
    EXPECT_EQ(run(fe, x, 3).out, one.out);
    EXPECT_EQ(run(fe, x, 8).out, one.out);

    auto y = test_signal(16000, 99);
    auto other = run(fe, y, 1);
    Result a, b;
    // Both calls share one front end while using different signals, so scratch state kept in the
    // object would mix their results. The expected outputs were computed one at a time beforehand.
    std::thread t1([&] { a = run(fe, x, 2); });
    std::thread t2([&] { b = run(fe, y, 2); });
    t1.join();
    t2.join();
    EXPECT_EQ(a.out, one.out);
    EXPECT_EQ(b.out, other.out);
  }
}

TEST(Fft, KnownTransforms) {
  // fft_inplace against a naive DFT.
  std::vector<double> data(16 * 2);
  for (int i = 0; i < 16; ++i) data[2 * i] = std::sin(i * 0.7) + 0.1 * i, data[2 * i + 1] = 0.3 * std::cos(i);
  // The transform overwrites its input, interleaved real and imaginary parts, so the naive DFT
  // needs a copy.
  auto copy = data;
  transcribe::fft_inplace(data.data(), 16);
  for (int k = 0; k < 16; ++k) {
    std::complex<double> acc = 0;
    for (int j = 0; j < 16; ++j)
      acc += std::complex<double>(copy[2 * j], copy[2 * j + 1]) * std::polar(1.0, -2 * kPi * j * k / 16);
    EXPECT_NEAR(data[2 * k], acc.real(), 1e-12);
    EXPECT_NEAR(data[2 * k + 1], acc.imag(), 1e-12);
  }
  // The recursive real FFT over 2 * 2 * 5 * 5 = 100 points.
  const int n = 100;
  std::vector<float> cs(n), sn(n);
  for (int i = 0; i < n; ++i) cs[i] = static_cast<float>(std::cos(2 * kPi * i / n)), sn[i] = static_cast<float>(std::sin(2 * kPi * i / n));
  // Both buffers are larger than the data: 100 samples go in, and of the 800 output floats only
  // the first 200, 100 complex bins, are read.
  std::vector<float> frame(2 * n), out(8 * n);
  for (int i = 0; i < n; ++i) frame[i] = static_cast<float>(std::sin(i * 0.31) + 0.5);
  auto in = frame;
  transcribe::fft_real_recursive(frame.data(), n, cs.data(), sn.data(), n, out.data());
  for (int k = 0; k < n; ++k) {
    std::complex<double> acc = 0;
    for (int j = 0; j < n; ++j) acc += static_cast<double>(in[j]) * std::polar(1.0, -2 * kPi * j * k / n);
    // The bound is far wider than the 1e-12 above because this transform works in float.
    EXPECT_NEAR(out[2 * k], acc.real(), 1e-4);
    EXPECT_NEAR(out[2 * k + 1], acc.imag(), 1e-4);
  }
}
