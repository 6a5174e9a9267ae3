// The Kaldi filter-bank front end with LFR stacking and CMVN against its
// double-precision reference, and its edges: too little audio, silent and
// constant input, the Nyquist bin, CMVN on, off and without values.
#include "arch/sensevoice/kaldi_fbank.hpp"
#include "kit/engine/kaldi_fbank_reference.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

namespace {

using transcribe::KaldiFbankConfig;
using transcribe::KaldiFbankFrontend;

// A stacked row holds lfr_m frames of mels values, so feature_dim must be their product: 80 x 7 =
// 560. CMVN is left unset here, and the test that needs it fills it in.
KaldiFbankConfig config(int mels, int length, int shift, int lfr_m, int lfr_n) {
  KaldiFbankConfig c;
  c.num_mels = mels;
  c.sample_rate = 16000;
  c.frame_length = length;
  c.frame_shift = shift;
  c.lfr_m = lfr_m;
  c.lfr_n = lfr_n;
  c.feature_dim = mels * lfr_m;
  c.upscale_samples = 1;
  return c;
}

// Two tones plus noise, the same for the same n and seed. The generator relies on unsigned
// wrap-around. Its top 24 bits become a value in [0, 1), which after centring and scaling adds at
// most 0.025 either way, so samples stay within about 0.425. The time step assumes the 16000 Hz
// that config() sets.
std::vector<float> audio(size_t n, uint32_t seed) {
  std::vector<float> out(n);
  uint32_t state = seed * 747796405u + 1u;
  for (size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 16000.0;
    out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.1 * std::sin(2 * M_PI * 2900 * t) +
                                (static_cast<double>(state >> 8) / (1 << 24) - 0.5) * 0.05);
  }
  return out;
}

// 16000 samples hold 1 + (16000 - 400) / 160 = 98 whole frames, and a step of 6 frames per row
// gives 98 / 6 rounded up, 17 rows.
TEST(KaldiFbank, WorkedExampleMatchesTheReferenceAndStacksEdgeFrames) {
  const auto pcm = audio(16000, 1);
  KaldiFbankFrontend fe(config(80, 400, 160, 7, 6));
  EXPECT_EQ(fe.n_fft, 512);
  std::vector<float> rows;
  ASSERT_EQ(fe.compute(pcm.data(), 16000, rows), 17);
  ASSERT_EQ(rows.size(), size_t{17 * 560});
  testkit::KaldiFbankReferenceConfig rc{80, 16000, 400, 160, 7, 6, true, {}, {}};
  const auto ref = testkit::kaldi_fbank_reference(rc, pcm);
  ASSERT_EQ(ref.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_NEAR(rows[i], ref[i], 2e-3) << i;

  // Frames one by one: row 0 stacks 0, 0, 0, 0, 1, 2, 3 and row 16 stacks
  // 93 .. 97, 97, 97.
  KaldiFbankFrontend single(config(80, 400, 160, 1, 1));
  std::vector<float> frames;
  ASSERT_EQ(single.compute(pcm.data(), 16000, frames), 98);
  // Compares exactly, since stacking should only copy values. Slot k of a row starts k x 80 values
  // into its 560.
  auto frame_is = [&](size_t row, size_t k, size_t frame) {
    for (size_t m = 0; m < 80; ++m)
      if (rows[row * 560 + k * 80 + m] != frames[frame * 80 + m]) return false;
    return true;
  };
  // Slot k of row r takes frame 6r + k - 3, held within 0 to 97. Row 0 asks for -3 to 3, so its
  // first three slots repeat frame 0. Row 16 asks for 93 to 99, so its last two repeat frame 97.
  const size_t first[7] = {0, 0, 0, 0, 1, 2, 3};
  const size_t last[7] = {93, 94, 95, 96, 97, 97, 97};
  for (size_t k = 0; k < 7; ++k) {
    EXPECT_TRUE(frame_is(0, k, first[k])) << k;
    EXPECT_TRUE(frame_is(16, k, last[k])) << k;
  }
}

TEST(KaldiFbank, TooLittleAudioGivesNoRowsAndOneFrameFillsItsRow) {
  KaldiFbankFrontend fe(config(8, 400, 160, 5, 2));
  const auto pcm = audio(400, 2);
  // The vector starts with a value in it, so finding it empty afterwards proves that compute
  // clears old rows when it returns 0.
  std::vector<float> rows{1.0f};
  // One sample short of a 400-sample frame, and partial frames are not padded out.
  EXPECT_EQ(fe.compute(pcm.data(), 399, rows), 0);
  EXPECT_TRUE(rows.empty());
  rows = {1.0f};
  EXPECT_EQ(fe.compute(nullptr, 400, rows), 0);
  EXPECT_TRUE(rows.empty());
  // Exactly one frame, so all five slots of the row must repeat it: 5 x 8 = 40 values.
  ASSERT_EQ(fe.compute(pcm.data(), 400, rows), 1);
  ASSERT_EQ(rows.size(), 40u);
  for (size_t k = 1; k < 5; ++k)
    for (size_t m = 0; m < 8; ++m) EXPECT_EQ(rows[k * 8 + m], rows[m]);
}

TEST(KaldiFbank, SilentAndConstantInputGiveTheLogFloor) {
  KaldiFbankFrontend fe(config(16, 400, 160, 3, 1));
  // The constant 0.25 must end at the same floor as silence, which holds only if a frame's mean is
  // removed before its energies are taken.
  for (float value : {0.0f, 0.25f}) {
    const std::vector<float> pcm(1600, value);
    std::vector<float> rows;
    ASSERT_GT(fe.compute(pcm.data(), 1600, rows), 0);
    // Zero energy is raised to FLT_EPSILON before the logarithm, which keeps the features finite.
    for (float v : rows) ASSERT_FLOAT_EQ(v, std::log(FLT_EPSILON)) << value;
  }
  EXPECT_NEAR(std::log(FLT_EPSILON), -15.942385, 1e-6);
}

TEST(KaldiFbank, BanksAndSizes) {
  const auto banks = transcribe::kaldi_mel_banks(16000, 512, 80, 20.0f, 0.0f);
  // Each filter is a row of 512 / 2 + 1 = 257 bins, so bin k of filter m sits at m x 257 + k.
  ASSERT_EQ(banks.size(), size_t{80 * 257});
  for (size_t m = 0; m < 80; ++m) {
    EXPECT_EQ(banks[m * 257 + 256], 0.0f) << m;  // the Nyquist bin
    float top = 0;
    for (size_t k = 0; k < 257; ++k) {
      EXPECT_GE(banks[m * 257 + k], 0.0f);
      top = std::max(top, banks[m * 257 + k]);
    }
    // Every filter must reach at least one bin. An empty one would leave its feature at the log
    // floor whatever the audio.
    EXPECT_GT(top, 0.0f) << m;
    EXPECT_LE(top, 1.0f) << m;
  }
  struct Size {
    int length, n_fft;
  };
  // The transform length is the smallest power of two that holds the frame: 512 stays 512, while
  // 513 moves up to 1024.
  for (const Size s : {Size{400, 512}, Size{512, 512}, Size{513, 1024}, Size{1, 1}, Size{2, 2}}) {
    KaldiFbankFrontend fe(config(4, s.length, 160, 1, 1));
    EXPECT_EQ(fe.n_fft, s.n_fft) << s.length;
    EXPECT_EQ(fe.window.size(), static_cast<size_t>(s.length));
  }
  KaldiFbankFrontend fe(config(4, 400, 160, 1, 1));
  // A Hamming window ends at 0.54 - 0.46 = 0.08. Equal values at both ends show that it is the
  // symmetric form.
  EXPECT_FLOAT_EQ(fe.window[0], 0.08f);
  EXPECT_FLOAT_EQ(fe.window[399], 0.08f);
}

TEST(KaldiFbank, CmvnOnOffAndWithoutValues) {
  const auto pcm = audio(4000, 3);
  KaldiFbankFrontend raw_fe(config(8, 400, 160, 3, 2));
  std::vector<float> raw;
  const int32_t rows = raw_fe.compute(pcm.data(), 4000, raw);
  ASSERT_GT(rows, 1);

  // A shift equal to minus row 0 turns that row into zeros; the others
  // follow (v + shift) x scale.
  KaldiFbankConfig c = config(8, 400, 160, 3, 2);
  c.apply_cmvn = 1;
  // One shift and one scale for each of the 8 x 3 = 24 columns. The scales differ, from 0.5 up to
  // 2.8, so a value normalised with the wrong column's scale would show.
  for (size_t d = 0; d < 24; ++d) {
    c.cmvn_shift.push_back(-raw[d]);
    c.cmvn_scale.push_back(0.5f + 0.1f * static_cast<float>(d));
  }
  KaldiFbankFrontend on(c);
  std::vector<float> normalised;
  ASSERT_EQ(on.compute(pcm.data(), 4000, normalised), rows);
  // Exact equality is fair here, because a finite float plus its own negative is exactly zero
  // whatever the scale.
  for (size_t d = 0; d < 24; ++d) EXPECT_EQ(normalised[d], 0.0f);
  for (size_t i = 24; i < normalised.size(); ++i)
    EXPECT_FLOAT_EQ(normalised[i], (raw[i] - raw[i % 24]) * (0.5f + 0.1f * static_cast<float>(i % 24)));
  testkit::KaldiFbankReferenceConfig rc{8, 16000, 400, 160, 3, 2, true, {}, {}};
  for (size_t d = 0; d < 24; ++d) {
    rc.cmvn_shift.push_back(c.cmvn_shift[d]);
    rc.cmvn_scale.push_back(c.cmvn_scale[d]);
  }
  const auto ref = testkit::kaldi_fbank_reference(rc, pcm);
  ASSERT_EQ(ref.size(), normalised.size());
  for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(normalised[i], ref[i], 2e-3) << i;

  // CMVN asked for without values (or with too few) leaves the rows raw.
  for (size_t values : {size_t{0}, size_t{23}}) {
    KaldiFbankConfig bare = config(8, 400, 160, 3, 2);
    bare.apply_cmvn = 1;
    // 23 values are one short of the row width. Shift 1 and scale 2 would change the rows visibly
    // if even part of them were applied.
    bare.cmvn_shift.assign(values, 1.0f);
    bare.cmvn_scale.assign(values, 2.0f);
    KaldiFbankFrontend fe(bare);
    std::vector<float> out;
    ASSERT_EQ(fe.compute(pcm.data(), 4000, out), rows);
    EXPECT_EQ(out, raw) << values;
  }
}

}  // namespace
