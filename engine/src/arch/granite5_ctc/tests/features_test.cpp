// The stacked features against the front end's own output and the
// reference deltas and stacking: the frame count rounded to whole pairs
// with the appended zero sample, the frame limit, the clips too short for
// a hop, stacking without deltas, and thread counts.
#include "granite5_ctc_test_util.hpp"

#include "kit/engine/granite5_ctc_reference.hpp"

namespace {

using namespace g5_test;
using transcribe::granite5_ctc::compute_features;

struct Loaded {
  testkit::TempFolder dir;
  ModelPtr model;
  explicit Loaded(const testkit::Granite5CtcFixture& f = {}) {
    EXPECT_EQ(load_file(testkit::granite5_ctc_gguf(f), dir, model), 0);
  }
  const Granite5CtcModel& g() const { return *as_g5(model); }
};

// What the features must be: the front end over `samples` cut to T frames,
// then deltas and stacking in double precision.
testkit::Rows expected(const Granite5CtcModel& g, std::vector<float> samples, int T) {
  std::vector<float> mel;
  int bands = 0, frames = 0;
  EXPECT_EQ(g.frontend->compute(samples.data(), samples.size(), mel, &bands, &frames, 1, T), 0);
  EXPECT_EQ(frames, T);
  return testkit::ref_granite5_ctc_stack(mel, bands, frames, g.hparams.deltas);
}

void expect_rows(const std::vector<float>& got, const testkit::Rows& want, int width) {
  ASSERT_EQ(got.size(), want.size() * static_cast<size_t>(width));
  for (size_t e = 0; e < want.size(); ++e)
    for (int i = 0; i < width; ++i) EXPECT_NEAR(got[e * width + i], want[e][i], 1e-6) << e << " " << i;
}

TEST(Granite5CtcFeatures, FrameCountsAtHop160) {
  Loaded m;
  struct Case {
    int n;       // samples
    int frames;  // T
    int front_end_samples;
  };
  // 1599: k 9, T 10, no sample appended; 1440: k 9, T 10, one zero sample
  // appended (1441); 1600: k 10, T 10, the front end's eleventh frame
  // dropped and the normalisation taken over the first ten.
  for (const Case& c : {Case{1599, 10, 1599}, Case{1440, 10, 1441}, Case{1600, 10, 1600}}) {
    SCOPED_TRACE(c.n);
    const std::vector<float> pcm = audio(c.n);
    std::vector<float> in = pcm;
    in.resize(static_cast<size_t>(c.front_end_samples), 0.0f);
    std::vector<float> out;
    int32_t E = 0;
    ASSERT_EQ(compute_features(*m.g().frontend, m.g().hparams, pcm.data(), c.n, 2, out, &E), 0);
    EXPECT_EQ(E, c.frames / 2);
    expect_rows(out, expected(m.g(), in, c.frames), 32);
  }
}

TEST(Granite5CtcFeatures, ShortClipsFailAndLeaveTheOutput) {
  Loaded m;
  const std::vector<float> pcm = audio(200);
  std::vector<float> out = {7.0f};
  int32_t E = 3;
  for (int n : {159, 0}) {
    EXPECT_EQ(compute_features(*m.g().frontend, m.g().hparams, pcm.data(), n, 1, out, &E),
              TRANSCRIBE_ERR_INVALID_ARGUMENT);
  }
  EXPECT_EQ(compute_features(*m.g().frontend, m.g().hparams, nullptr, 100, 1, out, &E), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(out, std::vector<float>{7.0f});
  EXPECT_EQ(E, 3);
}

TEST(Granite5CtcFeatures, WithoutDeltasTwoMelFramesStack) {
  testkit::Granite5CtcFixture f;
  f.deltas = false;
  Loaded m(f);
  const std::vector<float> pcm = audio(1599);
  std::vector<float> out;
  int32_t E = 0;
  ASSERT_EQ(compute_features(*m.g().frontend, m.g().hparams, pcm.data(), 1599, 1, out, &E), 0);
  EXPECT_EQ(E, 5);
  expect_rows(out, expected(m.g(), pcm, 10), 16);
}

TEST(Granite5CtcFeatures, TwoFramesHaveEqualDeltas) {
  Loaded m;
  const std::vector<float> pcm = audio(320);
  std::vector<float> out;
  int32_t E = 0;
  ASSERT_EQ(compute_features(*m.g().frontend, m.g().hparams, pcm.data(), 320, 1, out, &E), 0);
  ASSERT_EQ(E, 1);
  for (int b = 0; b < 8; ++b) {
    const float x0 = out[static_cast<size_t>(b)], x1 = out[static_cast<size_t>(16 + b)];
    EXPECT_FLOAT_EQ(out[static_cast<size_t>(8 + b)], (x1 - x0) * 0.5f);
    EXPECT_FLOAT_EQ(out[static_cast<size_t>(24 + b)], (x1 - x0) * 0.5f);
  }
}

TEST(Granite5CtcFeatures, ThreadCountsGiveIdenticalFeatures) {
  Loaded m;
  const std::vector<float> pcm = audio(16000);
  std::vector<float> one, four;
  int32_t E1 = 0, E4 = 0;
  ASSERT_EQ(compute_features(*m.g().frontend, m.g().hparams, pcm.data(), 16000, 1, one, &E1), 0);
  ASSERT_EQ(compute_features(*m.g().frontend, m.g().hparams, pcm.data(), 16000, 4, four, &E4), 0);
  EXPECT_EQ(E1, 50);
  EXPECT_EQ(E1, E4);
  EXPECT_EQ(one, four);
}

}  // namespace
