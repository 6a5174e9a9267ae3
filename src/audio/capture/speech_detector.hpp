// Voice activity for 256-sample blocks at 16 kHz. No packaged detector
// takes blocks of this size and answers a probability, so this one is our
// own: block energy against an adaptive noise floor, the share of energy in
// the speech band, spectral flatness and the periodicity of the speech band,
// combined through a logistic. Its state carries over from block to block
// and starts fresh with every detector.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>

#include "audio/capture/capture_sink.hpp"

namespace vocarin::audio {

// What the detector saw in one block, for tuning and tests.
struct VadFeatures {
  float energy_db = 0;     // mean square in dBFS
  float floor_db = 0;      // the noise floor before this block
  float band_share = 0;    // energy in about 300-3400 Hz over all but DC
  float flatness = 0;      // geometric over arithmetic mean of the spectrum
  float periodicity = 0;   // strongest normalised autocorrelation of the speech band at pitch lags
  float probability = 0;
};

class VoiceActivityDetector {
 public:
  VoiceActivityDetector();
  ~VoiceActivityDetector();
  VoiceActivityDetector(const VoiceActivityDetector&) = delete;
  VoiceActivityDetector& operator=(const VoiceActivityDetector&) = delete;

  // Speech probability 0..1 of 256 finite values within -1..1.
  float speech_probability(std::span<const float, kBlockSamples> block);
  const VadFeatures& last() const { return last_; }

 private:
  struct Fft;
  std::unique_ptr<Fft> fft_;
  float floor_db_;
  bool floor_set_ = false;
  VadFeatures last_;
};

// The gate's detector: checks the block and asks the voice-activity
// detector; speech at a probability of 0.5 or more.
class VadSpeechDetector final : public SpeechDetector {
 public:
  Classification classify(std::span<const float> block) override;
  VoiceActivityDetector& detector() { return vad_; }

 private:
  VoiceActivityDetector vad_;
  std::array<float, kBlockSamples> scratch_{};
};

Classification vad_classify_block(VoiceActivityDetector& vad, std::array<float, kBlockSamples>& scratch,
                                  std::span<const float> block);

}  // namespace vocarin::audio
