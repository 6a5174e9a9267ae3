// The encoder graph against the double-precision reference: one utterance
// with subsampling and self-conditioning in their variants, the length
// groups, the collapse of a short sequence, and a padded batch whose
// utterances match their own graphs.
#include "granite5_ctc_test_util.hpp"

#include "kit/engine/granite5_ctc_reference.hpp"
#include "kit/engine/log_capture.hpp"

#include <functional>

namespace {

using namespace g5_test;
namespace g5 = transcribe::granite5_ctc;
using testkit::Granite5CtcFixture;
using testkit::Rows;

// A linear congruential generator on wrapping 32-bit arithmetic, so a seed gives the same rows on
// every platform. The remainder 0..2000 is moved to -1000..1000 and divided by 500, giving values
// in [-2, 2]: 1500 becomes 1.0.
Rows seeded_rows(int T, int width, uint32_t seed) {
  Rows r(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(width)));
  uint32_t x = seed * 747796405u + 1u;
  for (auto& row : r)
    for (double& v : row) {
      x = x * 1664525u + 1013904223u;
      // Computed in float before it is widened, so the reference sees exactly the numbers that
      // put_features later narrows back to float.
      v = static_cast<float>(static_cast<int>(x >> 9) % 2001 - 1000) / 500.0f;
    }
  return r;
}

// Lays the utterances out as batch, frame, feature, each padded with zeros to T frames. With T 10
// and width 32, utterance 2 starts at float 640. The width comes from the first row, so there must
// be one, and no utterance may be longer than T or it would run into its neighbour.
void put_features(Granite5CtcSession& s, const std::vector<Rows>& utterances, int T) {
  const size_t width = utterances[0][0].size();
  s.features.assign(utterances.size() * static_cast<size_t>(T) * width, 0.0f);
  for (size_t b = 0; b < utterances.size(); ++b)
    for (size_t t = 0; t < utterances[b].size(); ++t)
      for (size_t i = 0; i < width; ++i)
        s.features[(b * static_cast<size_t>(T) + t) * width + i] = static_cast<float>(utterances[b][t][i]);
}

// Reports one failure with the largest difference instead of one per element. The offset counts
// floats, not rows.
void expect_close(const std::vector<float>& got, size_t offset, const Rows& want, double tol, const char* what) {
  double worst = 0.0;
  for (size_t t = 0; t < want.size(); ++t)
    for (size_t i = 0; i < want[t].size(); ++i)
      worst = std::max(worst, std::abs(got[offset + t * want[t].size() + i] - want[t][i]));
  EXPECT_LT(worst, tol) << what;
}

// Members are destroyed in reverse order, so the session goes before the model it was opened on,
// and the model before its folder. Keep the declarations in this order.
struct Rig {
  Granite5CtcFixture f;
  testkit::GgufBuilder file;
  testkit::TempFolder dir;
  ModelPtr model;
  SessionPtr session;
  explicit Rig(const Granite5CtcFixture& fixture) : f(fixture), file(testkit::granite5_ctc_gguf(fixture)) {
    EXPECT_EQ(load_file(file, dir, model), 0);
    // A constructor cannot use ASSERT, so a failed load leaves the session null and the test has
    // to check it before calling s().
    if (model) session = open_session(model.get());
  }
  Granite5CtcSession& s() { return *as_g5(session); }
  const Granite5CtcModel& m() { return *as_g5(model); }
};

TEST(Granite5CtcEncoder, OneUtteranceMatchesTheReference) {
  struct Case {
    const char* what;
    std::function<void(Granite5CtcFixture&)> change;
    int T;
    // One length per run of layers between halvings, each halving rounding down: 13 gives 6, then
    // 3.
    std::vector<int32_t> group_lengths;
    double tol;
  };
  const std::vector<Case> cases = {
      {"subsampling after layer 1, self-conditioning after layer 2", nullptr, 10, {10, 5}, 2e-4},
      {"odd length at the subsampling layer", [](Granite5CtcFixture& f) {
         f.n_layers = 4;
         f.subsample_layers = {2};
       }, 7, {7, 3}, 2e-4},
      {"no self-conditioning", [](Granite5CtcFixture& f) { f.self_cond_layer = 0; }, 9, {9, 4}, 2e-4},
      {"self-conditioning feeding the head", [](Granite5CtcFixture& f) { f.self_cond_layer = 3; }, 12, {12, 6}, 2e-4},
      {"one length group", [](Granite5CtcFixture& f) { f.subsample_layers = {}; }, 9, {9}, 2e-4},
      {"two halvings, a short block", [](Granite5CtcFixture& f) { f.subsample_layers = {0, 1}; }, 13, {13, 6, 3}, 2e-4},
      {"F16 matrices", [](Granite5CtcFixture& f) { f.matrix = GGML_TYPE_F16; }, 10, {10, 5}, 5e-2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Granite5CtcFixture f;
    // An empty function keeps the default fixture.
    if (c.change) c.change(f);
    Rig rig(f);
    ASSERT_NE(rig.session, nullptr);
    const Rows x = seeded_rows(c.T, f.input_dim(), 5);
    put_features(rig.s(), {x}, c.T);
    g5::Granite5CtcEncoderGraph g;
    ASSERT_EQ(g5::encode(rig.s(), rig.m(), c.T, {}, g), 0);
    std::vector<int32_t> lengths;
    for (const auto& G : g.groups) {
      lengths.push_back(G.L);
      EXPECT_EQ(G.frame_mask, nullptr);
      // The padding tensor is expected only where the length is not a whole number of context
      // blocks: at a context of 4, length 10 needs it and 12 does not.
      EXPECT_EQ(G.zero_pad == nullptr, G.L % f.context == 0);
    }
    EXPECT_EQ(lengths, c.group_lengths);
    EXPECT_EQ(g.B, 1);

    // The reference is built from the same file the model was loaded from, so both sides start
    // from the same stored weights.
    const testkit::Granite5CtcRef ref = testkit::granite5_ctc_ref(rig.file, f);
    const testkit::Granite5CtcRefOut want = testkit::ref_granite5_ctc_encoder(ref, x);
    EXPECT_EQ(g.T_out, static_cast<int32_t>(want.out.size()));
    // ggml puts the fastest-varying dimension first, so ne[0] is the width and ne[1] the frames.
    EXPECT_EQ(g.out->ne[1], g.T_out);
    expect_close(host(g.out), 0, want.out, c.tol, "enc.out");
    expect_close(host(g.ctc_logits), 0, want.logits, c.tol * 5, "enc.ctc_logits");
  }
}

// Two frames become one at layer 0 and none at layer 1, so the message names block 1 but reports
// the length before any halving.
TEST(Granite5CtcEncoder, ASequenceThatHalvesToNothingHasNoGraph) {
  Granite5CtcFixture f;
  f.subsample_layers = {0, 1};
  Rig rig(f);
  testkit::LogCapture log;
  put_features(rig.s(), {seeded_rows(2, f.input_dim(), 1)}, 2);
  g5::Granite5CtcEncoderGraph g;
  EXPECT_EQ(g5::encode(rig.s(), rig.m(), 2, {}, g), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(g.graph, nullptr);
  EXPECT_TRUE(g.collapsed);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                      "granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at subsampling "
                      "block 1 (T_enc=2)"))
      << log.dump();
}

TEST(Granite5CtcEncoder, BatchedUtterancesMatchTheirOwnGraphs) {
  Granite5CtcFixture f;
  Rig rig(f);
  const std::vector<int32_t> lengths = {10, 10, 7};
  std::vector<Rows> xs;
  for (size_t b = 0; b < lengths.size(); ++b) xs.push_back(seeded_rows(lengths[b], f.input_dim(), 11 + b));
  std::vector<std::vector<float>> single;
  std::vector<int32_t> single_frames;
  for (const Rows& x : xs) {
    put_features(rig.s(), {x}, static_cast<int>(x.size()));
    g5::Granite5CtcEncoderGraph g;
    ASSERT_EQ(g5::encode(rig.s(), rig.m(), static_cast<int>(x.size()), {}, g), 0);
    // Copied to the host at once, because the next pass overwrites the session's features and the
    // graph object ends with this iteration.
    single.push_back(host(g.ctc_logits));
    single_frames.push_back(g.T_out);
  }
  put_features(rig.s(), xs, 10);
  g5::Granite5CtcEncoderGraph g;
  ASSERT_EQ(g5::encode(rig.s(), rig.m(), 10, lengths, g), 0);
  EXPECT_EQ(g.B, 3);
  EXPECT_EQ(g.T_out, 5);
  // Lengths halve per utterance, rounding down: 7 gives 3, while the batch keeps 5 rows for each.
  EXPECT_EQ(g.final_lengths, (std::vector<int32_t>{5, 5, 3}));
  for (const auto& G : g.groups) EXPECT_NE(G.frame_mask, nullptr);
  const std::vector<float> batched = host(g.ctc_logits);
  const size_t V = static_cast<size_t>(f.output_dim);
  for (size_t b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    ASSERT_EQ(single_frames[b], g.final_lengths[b]);
    double worst = 0.0;
    // Utterances start 5 rows apart in the batch, but only the utterance's own rows are compared:
    // for the third, rows 0 to 2, leaving its two padded rows out.
    for (size_t i = 0; i < static_cast<size_t>(single_frames[b]) * V; ++i)
      worst = std::max(worst, static_cast<double>(std::abs(batched[b * 5 * V + i] - single[b][i])));
    EXPECT_LT(worst, 1e-3);
  }
}

TEST(Granite5CtcEncoder, ABatchOfOneHasNoFrameMasks) {
  Granite5CtcFixture f;
  Rig rig(f);
  // Passing the length list {6} must act like passing none: a lone utterance has no padding to
  // mask.
  put_features(rig.s(), {seeded_rows(6, f.input_dim(), 3)}, 6);
  g5::Granite5CtcEncoderGraph g;
  ASSERT_EQ(g5::encode(rig.s(), rig.m(), 6, {6}, g), 0);
  EXPECT_EQ(g.B, 1);
  for (const auto& G : g.groups) EXPECT_EQ(G.frame_mask, nullptr);
}

}  // namespace
