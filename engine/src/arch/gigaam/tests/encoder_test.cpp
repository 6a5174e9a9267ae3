// The GigaAM encoder graph against the double-precision reference: one
// utterance on both attention paths, a padded batch with its masks, and
// the windowed encoding row for row.
#include "gigaam_test_util.hpp"

#include "kit/engine/fastconformer_gguf.hpp"
#include "kit/engine/gigaam_reference.hpp"

namespace {

using namespace gigaam_test;
using testkit::GigaamFixture;
namespace g = transcribe::gigaam;

// Largest difference over the largest reference value, over rows [from, to)
// of the reference against rows from `offset` of the output.
double rel_error(const testkit::Rows& ref, const float* out, int d, int from, int to, int offset = 0) {
  double diff = 0.0, peak = 0.0;
  for (int t = from; t < to; ++t)
    for (int i = 0; i < d; ++i) {
      const double r = ref[static_cast<size_t>(t)][static_cast<size_t>(i)];
      peak = std::max(peak, std::abs(r));
      // Reference row t meets output row t - from + offset: with from 50 and offset 250, reference
      // row 50 is compared with output row 250.
      diff = std::max(diff, std::abs(r - out[static_cast<size_t>(t - from + offset) * d + i]));
    }
  // The floor keeps an all-zero reference from dividing by zero; any real difference then gives a
  // huge error.
  return diff / std::max(peak, 1e-12);
}

// Values are addressed band by band, as m * T + t.
std::vector<float> features(int mels, int T, uint32_t seed) { return testkit::fastconformer_values(mels * T, seed, 3.0f); }

// Keeps the file builder beside the loaded model, so the reference encoder works from the same
// weights that were written to the file. Members are destroyed in reverse order: the session goes
// before its model, and the model before the folder that holds its file.
struct Rig {
  GigaamFixture f;
  testkit::GgufBuilder b;
  testkit::TempFolder dir;
  ModelPtr model;
  SessionPtr session;
  explicit Rig(GigaamFixture fx) : f(fx), b(testkit::gigaam_gguf(fx)) {
    EXPECT_EQ(load_file(b, dir, model), 0);
    session = open_session(model.get());
  }
  GigaamModel& m() { return *as_gigaam(model); }
  GigaamSession& s() { return *as_gigaam(session); }
};

TEST(GigaamEncoder, OnePassMatchesReferenceOnBothAttentionPaths) {
  struct Case {
    ggml_type matrix, pointwise;
    double tolerance;
  };
  for (const Case& c : std::vector<Case>{{GGML_TYPE_F32, GGML_TYPE_F32, 1e-4},
                                         {GGML_TYPE_F16, GGML_TYPE_F16, 1e-2},
                                         {GGML_TYPE_Q8_0, GGML_TYPE_F16, 3e-2}}) {
    SCOPED_TRACE(ggml_type_name(c.matrix));
    GigaamFixture f;
    // Q8_0 packs values in blocks of 32, so a quantised row must be a multiple of 32 long; the
    // fixture's usual width of 16 would not fit.
    if (c.matrix == GGML_TYPE_Q8_0) {
      f.d_model = 32;
      f.d_ff = 64;
    }
    Rig rig(f);
    const int T = 57;
    const std::vector<float> mel = features(f.mels, T, 9);
    const testkit::Rows ref = testkit::gigaam_ref_encoder(rig.b, f, mel, T);
    for (const char* backend : {"CPU", "Vulkan0"}) {
      SCOPED_TRACE(backend);
      // Only the name changes between the two passes, not the loaded weights, and trace.flash
      // shows that this alone moves encode to the other attention path.
      rig.m().backend_name = backend;
      g::GigaamTrace trace;
      rig.s().trace = &trace;
      std::vector<float> out;
      int32_t frames = 0, width = 0;
      ASSERT_EQ(g::encode(rig.s(), rig.m(), mel.data(), T, false, out, frames, width), 0);
      EXPECT_EQ(trace.flash, std::string(backend) != "CPU");
      // 57 mel frames shrink by four: (57 - 1) / 4 + 1 = 15.
      ASSERT_EQ(frames, 15);
      ASSERT_EQ(width, f.d_model);
      EXPECT_LE(rel_error(ref, out.data(), width, 0, frames), c.tolerance);
    }
  }
}

TEST(GigaamEncoder, PaddedBatchMasksEachUtteranceToItsLength) {
  GigaamFixture f;
  Rig rig(f);
  g::GigaamTrace trace;
  rig.s().trace = &trace;
  // One mel frame apart, yet on two sides of an encoder frame boundary: 399 / 4 + 1 = 100 and 400
  // / 4 + 1 = 101. The first utterance therefore has exactly one padded row.
  const std::vector<int32_t> lengths = {400, 401};
  std::vector<std::vector<float>> feats = {features(f.mels, 400, 4), features(f.mels, 401, 5)};
  // The references are computed after the batch call, so they use this copy and do not depend on
  // what the call does with feats.
  const std::vector<std::vector<float>> kept = feats;
  ASSERT_EQ(g::run_batch_body(rig.s(), rig.m(), feats, lengths, f.mels, 401, 0), 0);
  EXPECT_TRUE(trace.masks);
  const int d = f.d_model, Tp = 101;
  ASSERT_EQ(rig.s().enc_buf.size(), static_cast<size_t>(2 * Tp * d));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const int L = lengths[static_cast<size_t>(i)], valid = (L - 1) / 4 + 1;
    EXPECT_EQ(valid, i == 0 ? 100 : 101);
    const testkit::Rows ref = testkit::gigaam_ref_encoder(rig.b, f, kept[static_cast<size_t>(i)], L);
    // Item i starts at row i * Tp, since both are stored at the padded length. Only the valid rows
    // are compared; row 100 of the first item is padding.
    EXPECT_LE(rel_error(ref, rig.s().enc_buf.data() + static_cast<size_t>(i) * Tp * d, d, 0, valid), 1e-4);
  }
}

TEST(GigaamEncoder, WindowsMatchTheReferenceOnTheirContexts) {
  GigaamFixture f;
  f.layers = 1;
  Rig rig(f);
  for (int T : {2504, 2507}) {  // 626 and 627 encoder frames; the second not a multiple of 4
    SCOPED_TRACE(T);
    const std::vector<float> mel = features(f.mels, T, 6);
    const int32_t E = (T - 1) / 4 + 1;
    const std::vector<int32_t> plan = g::plan_windows(E);
    // Three bounds make two windows, each running from plan[w] up to plan[w + 1].
    ASSERT_EQ(plan.size(), 3u);
    int32_t width = 0;
    ASSERT_EQ(g::encode_windowed(rig.s(), rig.m(), mel.data(), T, plan, width), 0);
    ASSERT_EQ(rig.s().enc_buf.size(), static_cast<size_t>(E) * f.d_model);
    for (size_t w = 0; w + 1 < plan.size(); ++w) {
      // A window is encoded with up to 50 encoder frames of context on each side, clamped to the
      // ends of the recording.
      const int bg = plan[w], bn = plan[w + 1], cs = std::max(bg - 50, 0), ce = std::min(bn + 50, E);
      // Encoder frame cs begins at mel frame 4 * cs. The last window takes whatever mel frames are
      // left, because T may be less than 4 * E: for T = 2507, E is 627 and 4 * 627 = 2508 would
      // read one frame too many.
      const int first = 4 * cs, count = ce == E ? T - first : 4 * (ce - cs);
      std::vector<float> cut(static_cast<size_t>(count) * f.mels);
      // The stride changes from T to count, so each band is cut out separately.
      for (int m = 0; m < f.mels; ++m)
        for (int t = 0; t < count; ++t)
          cut[static_cast<size_t>(m * count + t)] = mel[static_cast<size_t>(m * T + first + t)];
      const testkit::Rows ref = testkit::gigaam_ref_encoder(rig.b, f, cut, count);
      ASSERT_EQ(static_cast<int>(ref.size()), ce - cs);
      // The reference also covers the context rows, so comparison starts at its row bg - cs and
      // stops before the right context. Those rows must land at row bg of the joined output.
      EXPECT_LE(rel_error(ref, rig.s().enc_buf.data(), width, bg - cs, bn - cs, bg), 1e-4) << w;
    }
  }
}

}  // namespace
