/*
 * Feeds synthetic signals through the resampler in slices, flushes it, and checks the frames that
 * come out. The expected lengths follow one rule: the converter's delay plus the input length
 * times the rate ratio, rounded down. Output arrives in fixed-size chunks, the last one padded
 * with zeros and marked with its valid count. A resampler keeps state between calls, so a test
 * that reuses one after a flush resets it first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "capture/resampler/resampler.hpp"

namespace {

using namespace tolvo_recorder;

struct Collect : ChunkReceiver {
  std::vector<std::vector<float>> chunks;
  std::vector<std::uint32_t> valid;
  std::vector<float> frames;  // the valid frames of every chunk, in order
  void on_chunk(const ChunkView& c) override {
    chunks.emplace_back(c.samples.begin(), c.samples.end());
    valid.push_back(c.valid_frames);
    // Samples are interleaved, so the valid part is frames times channels long; the zero padding
    // of a last chunk is left out.
    frames.insert(frames.end(), c.samples.begin(), c.samples.begin() + c.valid_frames * c.channels);
  }
};

std::vector<float> tone(double hz, std::uint32_t rate, std::size_t frames, double amp = 0.5) {
  std::vector<float> v(frames);
  for (std::size_t i = 0; i < frames; ++i)
    v[i] = float(amp * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
  return v;
}

// Runs mono input through in slices of `slice` frames, then flushes.
Collect run(Resampler& r, const std::vector<float>& input, std::size_t slice = 480,
            std::expected<void, std::string>* flushed = nullptr) {
  Collect c;
  for (std::size_t i = 0; i < input.size(); i += slice) {
    // The last slice is shorter when the input isn't a multiple of `slice`. The slice counts
    // samples, so with stereo input it must be even to hold whole frames.
    const std::size_t n = std::min(slice, input.size() - i);
    EXPECT_TRUE(resampler_process(r, std::span<const float>(input.data() + i, n), c));
  }
  auto f = resampler_flush(r, c);
  // A caller that expects the flush to fail passes a place for the result; otherwise a failed
  // flush fails the test.
  if (flushed)
    *flushed = f;
  else
    EXPECT_TRUE(f) << f.error();
  return c;
}

// Needs at least one sample: an empty span would divide zero by zero.
double rms(std::span<const float> v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s / double(v.size()));
}

TEST(Resampler, LengthsAndDelays) {
  struct Case {
    std::uint32_t in, out, ni, no;
  } cases[] = {{48000, 16000, 1026, 342}, {44100, 16000, 1323, 480}, {16000, 48000, 1024, 3072}};
  // The lengths keep the exact rate ratio: 1026 to 342 is 3 to 1, and 1323 to 480 is 441 to 160,
  // three times over. The delay is half an output block, so 171, 240 and 1536 frames.
  for (const auto& c : cases) {
    auto r = resampler_new(c.in, c.out, 256, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->converter->input_length(), c.ni);
    EXPECT_EQ(r->converter->output_length(), c.no);
    EXPECT_EQ(r->converter->delay(), c.no / 2);
  }
  EXPECT_FALSE(resampler_new(0, 16000, 256, 1));
  // The error text has to name the rates, so the valid one must appear in it.
  auto zero = resampler_new(16000, 0, 256, 1);
  ASSERT_FALSE(zero);
  EXPECT_NE(zero.error().find("16000"), std::string::npos);
}

TEST(Resampler, OneSecondAt48kGives16171FramesInChunksOf256) {
  auto r = resampler_new(48000, 16000, 256, 1);
  ASSERT_TRUE(r);
  const Collect c = run(*r, tone(1000, 48000, 48000));
  // 171 frames of delay plus 48000 / 3 make 16171. That is 63 full chunks (16128 frames) and 43
  // frames in the 64th, whose rest is zero.
  ASSERT_EQ(c.chunks.size(), 64u);
  for (std::size_t i = 0; i < 63; ++i) EXPECT_EQ(c.valid[i], 256u);
  EXPECT_EQ(c.valid[63], 43u);
  for (std::size_t i = 43; i < 256; ++i) EXPECT_EQ(c.chunks[63][i], 0.0f);
  EXPECT_EQ(c.frames.size(), 16171u);
}

TEST(Resampler, EqualRatesPassThrough) {
  auto r = resampler_new(16000, 16000, 256, 1);
  ASSERT_TRUE(r);
  // With equal rates no converter is made, so the samples come out unchanged and without delay:
  // 1000 frames are three chunks of 256 and one of 232.
  EXPECT_EQ(r->converter, nullptr);
  std::vector<float> in(1000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = float(i) / 1000;
  const Collect c = run(*r, in, 300);
  EXPECT_EQ(c.valid, (std::vector<std::uint32_t>{256, 256, 256, 232}));
  EXPECT_EQ(c.frames, in);
}

TEST(Resampler, From44100DeliversExactlyItsTarget) {
  auto r = resampler_new(44100, 16000, 256, 1);
  ASSERT_TRUE(r);
  const Collect c = run(*r, tone(440, 44100, 44100 * 2 + 17), 441);
  // The delay of 240 plus 88217 * 16000 / 44100, rounded down to 32006, gives 32246 frames. The 17
  // extra input frames make the length an uneven fit.
  const std::uint64_t target = 240 + (std::uint64_t(44100 * 2 + 17) * 16000) / 44100;
  EXPECT_EQ(c.frames.size(), target);
}

TEST(Resampler, ToneLevelKeptAndAliasRejected) {
  auto r = resampler_new(48000, 16000, 256, 1);
  ASSERT_TRUE(r);
  const Collect pass = run(*r, tone(1000, 48000, 48000 * 2));
  // Away from the start-up and the tail.
  const std::span<const float> mid(pass.frames.data() + 4000, 16000);
  // The reference is the RMS of a sine with amplitude 0.5, about 0.354, so 0 dB means the level is
  // unchanged.
  const double db = 20 * std::log10(rms(mid) / (0.5 / std::sqrt(2.0)));
  EXPECT_NEAR(db, 0.0, 0.1);

  // Clears what the first tone left behind, so the second measurement sees only its own signal.
  resampler_reset(*r);
  // 10 kHz lies above 8 kHz, half the output rate. Unfiltered, it would fold down to 6 kHz and
  // keep its level.
  const Collect stop = run(*r, tone(10000, 48000, 48000 * 2));
  const std::span<const float> smid(stop.frames.data() + 4000, 16000);
  const double down = 20 * std::log10(rms(smid) / (0.5 / std::sqrt(2.0)));
  EXPECT_LT(down, -60.0);
}

TEST(Resampler, ImpulseComesOutAfterTheDelay) {
  auto r = resampler_new(48000, 16000, 256, 1);
  ASSERT_TRUE(r);
  std::vector<float> in(4800, 0.0f);
  in[0] = 1.0f;
  const Collect c = run(*r, in);
  std::size_t peak = 0;
  for (std::size_t i = 1; i < c.frames.size(); ++i)
    if (std::fabs(c.frames[i]) > std::fabs(c.frames[peak])) peak = i;
  // Half of the 342-frame output block: an impulse in input frame 0 peaks exactly one delay later.
  EXPECT_EQ(peak, 171u);
}

TEST(Resampler, UpsamplingKeepsTheTone) {
  auto r = resampler_new(16000, 48000, 480, 1);
  ASSERT_TRUE(r);
  const Collect c = run(*r, tone(1000, 16000, 32000), 160);
  EXPECT_EQ(c.frames.size(), 1536u + 96000u);
  const std::span<const float> mid(c.frames.data() + 12000, 48000);
  EXPECT_NEAR(20 * std::log10(rms(mid) / (0.5 / std::sqrt(2.0))), 0.0, 0.1);
  // 1 kHz at 48 kHz: 48 samples a period.
  std::size_t crossings = 0;
  // Adds one for each upward zero crossing, so once per period: 48000 / 48 gives 1000, with a
  // margin of two for the edges.
  for (std::size_t i = 1; i < mid.size(); ++i) crossings += mid[i - 1] < 0 && mid[i] >= 0;
  EXPECT_NEAR(double(crossings), 1000.0, 2.0);
}

TEST(Resampler, StereoChannelsStayApart) {
  auto r = resampler_new(48000, 16000, 160, 2);
  ASSERT_TRUE(r);
  std::vector<float> in(2 * 9600);
  const auto left = tone(1000, 48000, 9600);
  for (std::size_t i = 0; i < 9600; ++i) {
    in[2 * i] = left[i];
    in[2 * i + 1] = 0.0f;
  }
  const Collect c = run(*r, in, 480);
  // Two samples per frame, 171 frames of delay and 9600 / 3 = 3200 frames of signal.
  EXPECT_EQ(c.frames.size(), 2u * (171 + 3200));
  double right = 0;
  // Odd positions hold the right channel, which was fed silence; what shows up there has leaked
  // from the left.
  for (std::size_t i = 1; i < c.frames.size(); i += 2) right = std::max(right, double(std::fabs(c.frames[i])));
  EXPECT_LT(right, 1e-6);
}

TEST(Resampler, ResetGivesTheSameOutputAgain) {
  auto r = resampler_new(44100, 16000, 256, 1);
  ASSERT_TRUE(r);
  const auto in = tone(523, 44100, 20000);
  const Collect a = run(*r, in, 441);
  resampler_reset(*r);
  const Collect b = run(*r, in, 441);
  EXPECT_EQ(a.frames, b.frames);
}

TEST(Resampler, TinyCommonDivisorNeverCompletesItsTail) {
  // 44101 Hz with 16000 Hz: the converter's input length is 44101 frames,
  // more than a recording's tail can fill.
  auto r = resampler_new(44101, 16000, 256, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->converter->input_length(), 44101u);
  std::expected<void, std::string> flushed;
  const Collect c = run(*r, tone(440, 44101, 1000), 441, &flushed);
  ASSERT_FALSE(flushed);
  // The target is the delay of 8000 plus 1000 * 16000 / 44101, rounded down to 362. No block was
  // ever filled, so none of those frames came out.
  EXPECT_EQ(flushed.error(), "resampler tail incomplete: 0 of 8362 frames emerged");
  EXPECT_TRUE(c.frames.empty());
}

}  // namespace
