// The in-house speech detector: its checks, its fresh state per gate, and
// how the gate over it treats spoken sentences and noise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "audio/capture/capture_sink.hpp"
#include "audio/capture/speech_detector.hpp"
#include "kit/audio/speech_mix.hpp"

namespace vocarin::audio {
namespace {

using testkit::audio::StretchKind;

// Both wrong lengths leave finite data in the block, so only the length check can produce the
// first two errors. The third part uses the right length with one bad value at index 17 among
// zeros, so one such sample is enough to refuse a block.
TEST(VadDetector, RefusesBlocksOfAnotherLengthAndNonFiniteValues) {
  VadSpeechDetector d;
  std::vector<float> short_block(255, 0.1f);
  EXPECT_EQ(d.classify(short_block).error(), "expected 256 samples, got 255");
  std::vector<float> long_block(512, 0.1f);
  EXPECT_EQ(d.classify(long_block).error(), "expected 256 samples, got 512");
  for (float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN()}) {
    std::vector<float> b(256, 0.0f);
    b[17] = bad;
    EXPECT_EQ(d.classify(b).error(), "non-finite sample");
  }
}

// The same detector hears 50 silent blocks (0.8 s) before the loud sound, so the sound is judged
// with whatever state the silence left behind.
TEST(VadDetector, DigitalSilenceIsNoSpeechAndLoudValuesAreKeptUnclamped) {
  VadSpeechDetector d;
  std::vector<float> zeros(256, 0.0f);
  for (int i = 0; i < 50; ++i) {
    auto r = d.classify(zeros);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  }
  // A loud voiced sound (a 150 Hz pulse train with formant-like ringing),
  // clipped far beyond full scale: judged on the clamped copy, handed back
  // as it came.
  std::vector<float> loud(256);
  // One speech verdict among the 20 loud blocks is enough; the test does not fix which block
  // brings it.
  bool any_speech = false;
  for (int block = 0; block < 20; ++block) {
    for (int i = 0; i < 256; ++i) {
      // Time runs on across blocks, so the pulse train has no phase jump at a block boundary.
      const float t = static_cast<float>(block * 256 + i) / 16000.0f;
      const float phase = std::fmod(t * 150.0f, 1.0f);
      // phase runs from 0 to 1 within each 1/150 s period, so phase / 150 is the time since the
      // last pulse. Each pulse is a 700 Hz ringing that decays by e^-8 over the period; its first
      // peak, near phase 0.05, reaches about 1.9.
      loud[i] = 3.0f * std::exp(-phase * 8.0f) * std::sin(2.0f * 3.14159265f * 700.0f * phase / 150.0f);
    }
    auto r = d.classify(loud);
    ASSERT_TRUE(r);
    if (r->has_value()) {
      any_speech = true;
      // The pointer must be the caller's own buffer: a view of the clamped copy would have the
      // right size but altered samples.
      EXPECT_EQ((*r)->data(), loud.data());
      EXPECT_EQ((*r)->size(), 256u);
    }
  }
  EXPECT_TRUE(any_speech);
}

// Gives nothing when the variable is unset. The tests assert on the result, so a missing fixture
// fails them instead of skipping them.
std::optional<testkit::audio::SpeechMix> fixture() {
  const char* dir = std::getenv("VOCARIN_VAD_FIXTURES");
  if (!dir) return std::nullopt;
  return testkit::audio::load_speech_mix(dir);
}

// Runs the mix through a gate in 256-sample blocks; which blocks it kept.
std::vector<bool> gate_blocks(VadGate& gate, const std::vector<float>& samples) {
  // Integer division drops a trailing partial block.
  const std::size_t n = samples.size() / kBlockSamples;
  std::vector<bool> kept(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    auto r = vad_gate_push(gate, std::span<const float>(samples).subspan(i * kBlockSamples, kBlockSamples));
    EXPECT_TRUE(r);
    // Blocks the gate has passed carry their mark in its history.
    const std::size_t held = gate.blocks.size();
    // The whole history is scanned after each push because opening the gate marks earlier blocks
    // too. The newest entry is block i, so entry k is block i + 1 + k - held: with i = 43 and 30
    // held, entry 0 is block 14. The comparison keeps the unsigned subtraction from wrapping and
    // skips entries left from an earlier recording through the same gate.
    for (std::size_t k = 0; k < held; ++k)
      if (gate.blocks[k].emitted && i + 1 + k >= held) kept[i + 1 + k - held] = true;
  }
  return kept;
}

TEST(VadGateOnSpeech, KeepsTheSentencesAndDropsTheNoise) {
  auto mix = fixture();
  ASSERT_TRUE(mix) << "the fixture (VOCARIN_VAD_FIXTURES) is missing";
  // Optional tuning output: averages of the features per stretch. It runs its own detector, so the
  // gate under test starts untouched.
  if (std::getenv("VOCARIN_VAD_DUMP")) {
    VadSpeechDetector d;
    for (const auto& s : mix->stretches) {
      double sums[6] = {0, 0, 0, 0, 0, 0};
      int n = 0, yes = 0;
      for (std::size_t b = s.begin / 256; b + 1 < s.end / 256; ++b) {
        auto r = d.classify(std::span<const float>(mix->samples).subspan(b * 256, 256));
        const auto& f = d.detector().last();
        // The small offset keeps the logarithm finite: a flatness of 0 prints as -6.
        const float v[6] = {f.energy_db, f.floor_db, f.band_share, std::log10(f.flatness + 1e-6f), f.periodicity,
                            f.probability};
        for (int k = 0; k < 6; ++k) sums[k] += v[k];
        ++n;
        yes += r && r->has_value();
      }
      std::printf("kind %d: n %d speech %d  E %.1f floor %.1f band %.2f lflat %.2f per %.2f p %.2f\n", int(s.kind), n,
                  yes, sums[0] / n, sums[1] / n, sums[2] / n, sums[3] / n, sums[4] / n, sums[5] / n);
    }
  }
  VadGate gate = vad_gate_new();
  const auto kept = gate_blocks(gate, mix->samples);
  const std::size_t n = kept.size();
  // Margins in blocks, 480 ms each. Noise this close to speech may be kept as lead-in or hangover,
  // so it is left out of the noise tally.
  const std::size_t lead = 30, hang = 30;

  std::vector<int> label(n, -1);  // stretch kind per block, speech wins
  std::vector<bool> near_speech(n, false);
  for (const auto& s : mix->stretches) {
    // The end rounds up so that a partly covered block counts: a stretch from 0 to sample 300
    // covers blocks 0 and 1.
    const std::size_t b = s.begin / kBlockSamples, e = std::min(n, (s.end + kBlockSamples - 1) / kBlockSamples);
    for (std::size_t i = b; i < e; ++i)
      if (s.kind == StretchKind::Speech || label[i] < 0) label[i] = int(s.kind);
    if (s.kind == StretchKind::Speech)
      for (std::size_t i = b >= lead ? b - lead : 0; i < std::min(n, e + hang); ++i) near_speech[i] = true;
  }
  struct Tally {
    std::size_t total = 0, kept = 0;
    double share() const { return total ? double(kept) / double(total) : 0.0; }
  };
  // by_kind is indexed by the StretchKind value, so each kind counted here needs a value below 5.
  Tally speech, noise, by_kind[5];
  for (std::size_t i = 0; i < n; ++i) {
    if (label[i] == int(StretchKind::Speech)) {
      ++speech.total;
      speech.kept += kept[i];
    } else if (!near_speech[i] && label[i] != int(StretchKind::Silence)) {
      ++noise.total;
      noise.kept += kept[i];
      ++by_kind[label[i]].total;
      by_kind[label[i]].kept += kept[i];
    }
  }
  std::printf("speech blocks kept: %zu of %zu (%.1f%%)\n", speech.kept, speech.total, 100 * speech.share());
  std::printf("noise blocks kept beyond lead-in and hangover: %zu of %zu (%.1f%%): white %.1f%%, pink %.1f%%, "
              "hum %.1f%%\n",
              noise.kept, noise.total, 100 * noise.share(), 100 * by_kind[int(StretchKind::White)].share(),
              100 * by_kind[int(StretchKind::Pink)].share(), 100 * by_kind[int(StretchKind::Hum)].share());
  // An empty tally has a share of 0, which would meet the noise limit without testing anything.
  // More than 300 blocks (4.8 s) of each are therefore required first.
  ASSERT_GT(speech.total, 300u);
  ASSERT_GT(noise.total, 300u);
  EXPECT_GE(speech.share(), 0.95);
  EXPECT_LE(noise.share(), 0.10);
}

TEST(VadGateOnSpeech, EveryGateStartsWithAFreshDetector) {
  auto mix = fixture();
  ASSERT_TRUE(mix);
  // The same audio through two gates gives the same decisions, also after
  // the first gate's detector has heard a whole recording of noise.
  const std::vector<float> noise = testkit::audio::pink_noise(16000 * 3, -35.0f, 5);
  VadGate first = vad_gate_new();
  (void)gate_blocks(first, noise);
  const auto a = gate_blocks(first, mix->samples);
  VadGate second = vad_gate_new();
  (void)gate_blocks(second, noise);
  VadGate third = vad_gate_new();
  const auto b = gate_blocks(third, mix->samples);
  // State shared between gates would reach this one after the third had heard the mix, and could
  // make b and c differ. The result a is not compared, because its gate had already heard three
  // seconds of noise.
  VadGate fourth = vad_gate_new();
  const auto c = gate_blocks(fourth, mix->samples);
  EXPECT_EQ(b, c);
  EXPECT_NE(first.detector.get(), third.detector.get());
  (void)a;
}

}  // namespace
}  // namespace vocarin::audio
