#include "audio/capture/speech_detector.hpp"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <format>
#include <numbers>

namespace vocarin::audio {

namespace {

constexpr int kFftSize = 512;
constexpr int kBins = kFftSize / 2 + 1;
constexpr float kBinHz = 16000.0f / kFftSize;
// The telephone band, where most of speech's energy and its formants lie.
constexpr int kBandLo = static_cast<int>(300.0f / kBinHz + 0.5f);
constexpr int kBandHi = static_cast<int>(3400.0f / kBinHz + 0.5f);
// Periodicity looks at this block and the one before, so that a low voice
// shows at least two periods.
constexpr int kPitchWindow = 2 * static_cast<int>(kBlockSamples);
constexpr int kPitchFft = 2 * kPitchWindow;
constexpr int kPitchBins = kPitchFft / 2 + 1;
constexpr int kPitchBandLo = static_cast<int>(300.0f / (16000.0f / kPitchFft) + 0.5f);
constexpr int kPitchBandHi = static_cast<int>(3400.0f / (16000.0f / kPitchFft) + 0.5f);
// Pitch lags of 80 .. 400 Hz voices.
constexpr int kLagLo = 40;
constexpr int kLagHi = 200;

// Below this nothing counts as speech, whatever its spectrum.
constexpr float kQuietDb = -62.0f;
// Floor tracking per block: falls at once to a quieter block, rises
// slowly, and faster while the block looks like steady noise.
constexpr float kFloorStartDb = -50.0f;
constexpr float kFloorRise = 0.01f;
constexpr float kFloorRiseNoise = 0.15f;

float logistic(float z) { return 1.0f / (1.0f + std::exp(-z)); }

}  // namespace

struct VoiceActivityDetector::Fft {
  Fft() {
    forward = kiss_fftr_alloc(kFftSize, 0, nullptr, nullptr);
    pitch_forward = kiss_fftr_alloc(kPitchFft, 0, nullptr, nullptr);
    pitch_inverse = kiss_fftr_alloc(kPitchFft, 1, nullptr, nullptr);
    for (std::size_t i = 0; i < kBlockSamples; ++i) window[i] = hann(i, kBlockSamples);
    for (int i = 0; i < kPitchWindow; ++i) pitch_window[i] = hann(std::size_t(i), kPitchWindow);
    // The window's own autocorrelation: the block's is divided by it (at
    // most by half) so that longer lags are not penalised.
    double zero = 0;
    for (int i = 0; i < kPitchWindow; ++i) zero += double(pitch_window[i]) * pitch_window[i];
    for (int lag = 0; lag <= kLagHi; ++lag) {
      double s = 0;
      for (int i = 0; i + lag < kPitchWindow; ++i) s += double(pitch_window[i]) * pitch_window[i + lag];
      lag_gain[lag] = static_cast<float>(1.0 / std::max(s / zero, 0.5));
    }
  }
  ~Fft() {
    kiss_fftr_free(forward);
    kiss_fftr_free(pitch_forward);
    kiss_fftr_free(pitch_inverse);
  }
  static float hann(std::size_t i, std::size_t n) {
    return 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(n));
  }
  kiss_fftr_cfg forward;
  kiss_fftr_cfg pitch_forward;
  kiss_fftr_cfg pitch_inverse;
  std::array<float, kBlockSamples> window{};
  std::array<float, kPitchWindow> pitch_window{};
  std::array<float, kLagHi + 1> lag_gain{};
  std::array<float, kFftSize> time{};
  std::array<kiss_fft_cpx, kBins> freq{};
  std::array<float, kPitchFft> pitch_time{};
  std::array<kiss_fft_cpx, kPitchBins> pitch_freq{};
  std::array<float, kBlockSamples> previous{};
};

VoiceActivityDetector::VoiceActivityDetector() : fft_(std::make_unique<Fft>()), floor_db_(kFloorStartDb) {}
VoiceActivityDetector::~VoiceActivityDetector() = default;

float VoiceActivityDetector::speech_probability(std::span<const float, kBlockSamples> block) {
  Fft& f = *fft_;
  double sum_sq = 0;
  for (float x : block) sum_sq += double(x) * x;
  const float energy_db = static_cast<float>(10.0 * std::log10(sum_sq / kBlockSamples + 1e-12));

  std::fill(f.time.begin(), f.time.end(), 0.0f);
  for (std::size_t i = 0; i < kBlockSamples; ++i) f.time[i] = block[i] * f.window[i];
  kiss_fftr(f.forward, f.time.data(), f.freq.data());
  double total = 0, band = 0, log_sum = 0;
  for (int k = 0; k < kBins; ++k) {
    const double p = double(f.freq[k].r) * f.freq[k].r + double(f.freq[k].i) * f.freq[k].i;
    if (k >= 1) total += p;
    if (k >= kBandLo && k <= kBandHi) {
      band += p;
      log_sum += std::log(p + 1e-20);
    }
  }
  const int band_n = kBandHi - kBandLo + 1;
  const float band_share = total > 0 ? static_cast<float>(band / total) : 0.0f;
  const float flatness = band > 0 ? static_cast<float>(std::exp(log_sum / band_n) / (band / band_n)) : 1.0f;

  // Periodicity: the autocorrelation of the speech band alone (hum and hiss
  // removed) over this block and the previous one, at a voice's pitch lags.
  std::fill(f.pitch_time.begin(), f.pitch_time.end(), 0.0f);
  for (std::size_t i = 0; i < kBlockSamples; ++i) {
    f.pitch_time[i] = f.previous[i] * f.pitch_window[i];
    f.pitch_time[i + kBlockSamples] = block[i] * f.pitch_window[i + kBlockSamples];
  }
  std::copy(block.begin(), block.end(), f.previous.begin());
  kiss_fftr(f.pitch_forward, f.pitch_time.data(), f.pitch_freq.data());
  for (int k = 0; k < kPitchBins; ++k) {
    const bool in_band = k >= kPitchBandLo && k <= kPitchBandHi;
    const float p = f.pitch_freq[k].r * f.pitch_freq[k].r + f.pitch_freq[k].i * f.pitch_freq[k].i;
    f.pitch_freq[k].r = in_band ? p : 0.0f;
    f.pitch_freq[k].i = 0.0f;
  }
  kiss_fftri(f.pitch_inverse, f.pitch_freq.data(), f.pitch_time.data());
  float periodicity = 0;
  if (f.pitch_time[0] > 0) {
    for (int lag = kLagLo; lag <= kLagHi; ++lag)
      periodicity = std::max(periodicity, f.pitch_time[lag] / f.pitch_time[0] * f.lag_gain[lag]);
  }
  periodicity = std::clamp(periodicity, 0.0f, 1.0f);

  const float floor_before = floor_db_;
  const float snr = energy_db - floor_db_;
  // Voices are tonal (low flatness) with their energy in the band and a
  // pitch; steady noise is flat, hum lies below the band. The noise floor
  // only nudges: the start of a recording has no floor to speak of.
  // Below the band (hum, rumble) the in-band spectrum is only leakage, so
  // its flatness counts only as far as the band holds energy.
  const float presence = std::clamp(band_share / 0.3f, 0.0f, 1.0f);
  const float z = -1.2f                                                       //
                  + 3.0f * presence * (-std::log10(flatness + 1e-9f) - 1.0f)  //
                  + 10.0f * (std::min(band_share, 0.6f) - 0.3f)               //
                  + 0.05f * std::clamp(snr - 6.0f, -12.0f, 12.0f)             //
                  + 2.0f * (periodicity - 0.5f);
  float probability = energy_db < kQuietDb ? 0.0f : logistic(z);

  // The floor falls at once to a quieter block and creeps up otherwise;
  // blocks that look like steady noise pull it up faster.
  if (!floor_set_ || energy_db < floor_db_) {
    floor_db_ = floor_set_ ? energy_db : std::min(energy_db, kFloorStartDb);
    floor_set_ = true;
  } else {
    const float rate = probability < 0.5f ? kFloorRiseNoise : kFloorRise;
    floor_db_ += rate * (energy_db - floor_db_);
  }

  last_ = VadFeatures{energy_db, floor_before, band_share, flatness, periodicity, probability};
  return probability;
}

Classification vad_classify_block(VoiceActivityDetector& vad, std::array<float, kBlockSamples>& scratch,
                                  std::span<const float> block) {
  if (block.size() != kBlockSamples)
    return std::unexpected(std::format("expected {} samples, got {}", kBlockSamples, block.size()));
  bool beyond = false;
  for (float x : block) {
    if (!std::isfinite(x)) return std::unexpected(std::string("non-finite sample"));
    if (std::fabs(x) > 1.0f) beyond = true;
  }
  std::span<const float, kBlockSamples> view(block.data(), kBlockSamples);
  if (beyond) {
    for (std::size_t i = 0; i < kBlockSamples; ++i) scratch[i] = std::clamp(block[i], -1.0f, 1.0f);
    view = std::span<const float, kBlockSamples>(scratch);
  }
  const float p = vad.speech_probability(view);
  if (p >= 0.5f) return std::optional<std::span<const float>>{block};  // NaN fails the comparison
  return std::optional<std::span<const float>>{};
}

Classification VadSpeechDetector::classify(std::span<const float> block) {
  return vad_classify_block(vad_, scratch_, block);
}

}  // namespace vocarin::audio
