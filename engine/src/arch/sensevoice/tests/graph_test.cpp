// The encoder graph against the double-precision reference: one utterance,
// the prefix rows a run picks, a batch of two copies, an unequal batch with
// its masks, a single LFR row, and the taps of short stacks.
#include "sensevoice_test_util.hpp"

#include "processor_products.hpp"

#include "kit/engine/sensevoice_reference.hpp"

#include <algorithm>

namespace {

using namespace sensevoice_test;
using testkit::SenseVoiceFixture;

// The largest absolute difference divided by the largest absolute reference value: {-2, 4.1}
// against {-2, 4} gives about 0.1 / 4 = 0.025. The scale starts at 1e-6 so that an all-zero
// reference does not divide by zero. A NaN becomes 1e30, since std::max would otherwise keep the
// old difference and hide it. `got` must hold at least as many values as `want`.
double scaled_diff(const float* got, const std::vector<double>& want) {
  double scale = 1e-6, diff = 0.0;
  for (size_t i = 0; i < want.size(); ++i) {
    scale = std::max(scale, std::abs(want[i]));
    const double d = std::abs(static_cast<double>(got[i]) - want[i]);
    diff = std::isnan(d) ? 1e30 : std::max(diff, d);
  }
  return diff / scale;
}

// The count n lets a caller compare just the front of a longer buffer, such as an utterance's own
// frames within a padded batch.
double scaled_diff(const float* got, const float* want, size_t n) {
  std::vector<double> w(want, want + n);
  return scaled_diff(got, w);
}

// Every test calls open() first: it writes and loads a model, opens a session on it and keeps the
// matching weights for the reference. s() and single() depend on all of that.
class SenseVoiceGraph : public ::testing::Test {
 protected:
  void open(const SenseVoiceFixture& f) {
    fixture_ = f;
    builder_ = testkit::sensevoice_gguf(f);
    ASSERT_EQ(load_file(builder_, dir_, model_), 0);
    session_ = open_session(model_.get());
    weights_ = testkit::sensevoice_stored_weights(builder_, f);
  }
  SenseVoiceSession& s() { return *as_sensevoice(session_); }
  // One run's log-probabilities against the reference on that run's rows.
  double single(const std::vector<float>& pcm, const transcribe_run_params* p, int lid, int tn) {
    // The run leaves its feature rows in the session, and the reference is computed from those
    // same rows. Front-end differences therefore do not count here, only the graph's. `lid` and
    // `tn` are the prefix rows that the caller expects `p` to select.
    EXPECT_EQ(transcribe::sensevoice::run(session_.get(), pcm.data(), static_cast<int32_t>(pcm.size()), p), 0);
    // The stored rows do not include the prefix, so this is the audio length alone.
    const int T = static_cast<int>(s().features.size()) / fixture_.input_width();
    const auto want = testkit::sensevoice_reference_log_probs(fixture_, weights_, s().features, T, lid, tn);
    EXPECT_EQ(s().log_probs.size(), want.size());
    return scaled_diff(s().log_probs.data(), want);
  }

  // Members are destroyed in reverse order, so the session goes before the model it was opened on,
  // and the folder goes last.
  testkit::TempFolder dir_;
  SenseVoiceFixture fixture_;
  testkit::GgufBuilder builder_;
  ModelPtr model_;
  SessionPtr session_;
  testkit::SenseVoiceKitWeights weights_;
};

TEST_F(SenseVoiceGraph, OneUtteranceMatchesTheReference) {
  open(SenseVoiceFixture{});
  // Without parameters the run has to pick prefix row 0 for the language and row 14 for the
  // normalisation.
  EXPECT_LT(single(audio(samples_for_rows(9)), nullptr, 0, 14), 1e-4);
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  // Japanese with itn set must move the choice to rows 6 and 15. If the run kept the default rows,
  // its output would be compared with a reference built from different embeddings.
  p.language = "ja";
  p.itn = 1;
  EXPECT_LT(single(audio(samples_for_rows(7), 0.09f), &p, 6, 15), 1e-4);
  // One LFR row: the four prefix rows and that row.
  EXPECT_LT(single(audio(samples_for_rows(1)), nullptr, 0, 14), 1e-4);
  EXPECT_EQ(s().log_probs.size(), size_t{testkit::kSvTokens} * 5);
}

TEST_F(SenseVoiceGraph, HalfPrecisionMatricesStayClose) {
  SenseVoiceFixture f;
  f.matrix = GGML_TYPE_F16;
  f.kernel_type = GGML_TYPE_F16;
  f.kernel = 5;
  open(f);
  // Rounding the matrices and kernels to half precision costs accuracy, hence a bound 200 times
  // looser than the 1e-4 used for the default fixture.
  EXPECT_LT(single(audio(samples_for_rows(8)), nullptr, 0, 14), 2e-2);
}

TEST_F(SenseVoiceGraph, BatchesGiveEachUtterancesSingleResult) {
  open(SenseVoiceFixture{});
  const int V = testkit::kSvTokens;
  // Two copies of one utterance: the batch's memory path, no masks.
  const auto same = audio(samples_for_rows(12));
  ASSERT_EQ(transcribe::sensevoice::run(session_.get(), same.data(), static_cast<int32_t>(same.size()), nullptr), 0);
  // Copied, because the next run overwrites the session's buffer.
  const std::vector<float> alone = s().log_probs;
  const float* twice[2] = {same.data(), same.data()};
  const int32_t twice_n[2] = {static_cast<int32_t>(same.size()), static_cast<int32_t>(same.size())};
  ASSERT_EQ(transcribe::sensevoice::run_batch(session_.get(), twice, twice_n, 2, nullptr), 0);
  // Equal lengths leave nothing to pad, so the graph must be built without mask inputs.
  EXPECT_EQ(ggml_get_tensor(s().compute_ctx, "batch.attn_pad_mask"), nullptr);
  // Utterances lie one after another, so copy b starts at b x alone.size().
  ASSERT_EQ(s().log_probs.size(), 2 * alone.size());
  for (int b = 0; b < 2; ++b) EXPECT_LT(scaled_diff(s().log_probs.data() + b * alone.size(), alone.data(), alone.size()), 1e-4);

  // Lengths 10, 12 and 12: both masks; each utterance's own frames match
  // its single run.
  const std::vector<std::vector<float>> pcm = {audio(samples_for_rows(10), 0.02f), audio(samples_for_rows(12), 0.07f),
                                               audio(samples_for_rows(12), 0.11f)};
  std::vector<std::vector<float>> singles;
  for (const auto& u : pcm) {
    ASSERT_EQ(transcribe::sensevoice::run(session_.get(), u.data(), static_cast<int32_t>(u.size()), nullptr), 0);
    singles.push_back(s().log_probs);
  }
  const float* ptrs[3] = {pcm[0].data(), pcm[1].data(), pcm[2].data()};
  const int32_t counts[3] = {static_cast<int32_t>(pcm[0].size()), static_cast<int32_t>(pcm[1].size()),
                             static_cast<int32_t>(pcm[2].size())};
  s().batch_results.clear();
  ASSERT_EQ(transcribe::sensevoice::run_batch(session_.get(), ptrs, counts, 3, nullptr), 0);
  // Each utterance takes the length of the longest, 12 rows + 4 prefix positions = 16. In the loop
  // below, utterance 0 is compared over the 14 positions of its single run, and its two padded
  // ones are ignored.
  const size_t stride = size_t{static_cast<size_t>(V)} * 16;
  ASSERT_EQ(s().log_probs.size(), 3 * stride);
  for (size_t b = 0; b < 3; ++b)
    EXPECT_LT(scaled_diff(s().log_probs.data() + b * stride, singles[b].data(), singles[b].size()), 1e-4) << b;
  ggml_tensor* attn = ggml_get_tensor(s().compute_ctx, "batch.attn_pad_mask");
  ggml_tensor* conv = ggml_get_tensor(s().compute_ctx, "batch.conv_pad_mask");
  ASSERT_NE(attn, nullptr);
  ASSERT_NE(conv, nullptr);
  // The masks are shaped [16, 1, 1, 3] and [1, 16, 3], yet both store 16 consecutive floats per
  // utterance. Index t is therefore utterance 0, 16 + t utterance 1 and 32 + t utterance 2.
  std::vector<float> a(16 * 3), c(16 * 3);
  ggml_backend_tensor_get(attn, a.data(), 0, a.size() * sizeof(float));
  ggml_backend_tensor_get(conv, c.data(), 0, c.size() * sizeof(float));
  for (int t = 0; t < 16; ++t) {
    // Utterance 0 has 10 + 4 = 14 valid positions, so 14 and 15 are padding. There the attention
    // mask holds a hugely negative value, which leaves such keys no weight after a softmax, and
    // the convolution mask holds 0.
    const bool padded = t >= 14;
    EXPECT_EQ(a[t], padded ? -1e30f : 0.0f) << t;
    EXPECT_EQ(c[t], padded ? 0.0f : 1.0f) << t;
    EXPECT_EQ(a[16 + t], 0.0f);
    EXPECT_EQ(c[32 + t], 1.0f);
  }
}

TEST_F(SenseVoiceGraph, ShortStacksRecordOnlyWhatExists) {
  SenseVoiceFixture f;
  // The count includes the first block, so 2 leaves a single main block.
  f.n_blocks = 2;
  f.tp_blocks = 0;
  open(f);
  EXPECT_LT(single(audio(samples_for_rows(6)), nullptr, 0, 14), 1e-4);
  const SenseVoiceModel& m = *as_sensevoice(model_);
  // The last field turns data allocation off: the context holds only tensor and graph records,
  // enough to inspect the structure without computing anything.
  ggml_init_params p{transcribe::sensevoice::encoder_context_bytes(m.hparams), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  const auto g = transcribe::sensevoice::build_encoder_graph(ctx, m.weights, m.hparams, 6, 1, false);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_NE(g.encoders_first, nullptr);
  EXPECT_STREQ(ggml_get_name(g.encoders_first), "enc.encoders.0.out");
  // The only main block is recorded as the first and not again as middle or last, so one output
  // never carries two names.
  EXPECT_EQ(g.encoders_mid, nullptr);
  EXPECT_EQ(g.encoders_last, nullptr);
  EXPECT_EQ(g.tp_first, nullptr);
  EXPECT_EQ(g.tp_mid, nullptr);
  // The second stack's norm reads the first stack's norm directly: one
  // node on the processor, else ggml's norm, product and sum.
  const ggml_tensor* tp_norm_input = transcribe::is_processor_layer_norm(g.tp_norm)
                                         ? g.tp_norm->src[0]
                                         : g.tp_norm->src[0]->src[0]->src[0];
  EXPECT_EQ(tp_norm_input, g.after_norm);
  EXPECT_EQ(g.attn_pad_mask, nullptr);
  // Zero rows are refused even though the prefix alone would give four positions. The caller gets
  // a record without a graph, so it must check `graph` before using the other handles.
  const auto bad = transcribe::sensevoice::build_encoder_graph(ctx, m.weights, m.hparams, 0, 1, false);
  EXPECT_EQ(bad.graph, nullptr);
  EXPECT_EQ(bad.log_probs, nullptr);
  ggml_free(ctx);
}

TEST_F(SenseVoiceGraph, MiddleAndLastOutputsOfLongerStacks) {
  SenseVoiceFixture f;
  f.n_blocks = 6;  // five main blocks: first 0, middle 2, last 4
  f.tp_blocks = 2;  // first 0, middle and last 1: recorded as middle
  open(f);
  const SenseVoiceModel& m = *as_sensevoice(model_);
  ggml_init_params p{transcribe::sensevoice::encoder_context_bytes(m.hparams), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  // 3 rows + 4 prefix positions = 7 for each of two utterances. The masks follow the flag alone,
  // as no lengths are passed in.
  const auto g = transcribe::sensevoice::build_encoder_graph(ctx, m.weights, m.hparams, 3, 2, true);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_STREQ(ggml_get_name(g.encoders_mid), "enc.encoders.2.out");
  EXPECT_STREQ(ggml_get_name(g.encoders_last), "enc.encoders.4.out");
  EXPECT_STREQ(ggml_get_name(g.tp_mid), "enc.tp_encoders.1.out");
  EXPECT_EQ(g.tp_last, nullptr);
  ASSERT_NE(g.attn_pad_mask, nullptr);
  EXPECT_EQ(g.attn_pad_mask->ne[0], 7);
  EXPECT_EQ(g.attn_pad_mask->ne[3], 2);
  // ggml lists the fastest dimension first: tokens, then positions, then utterances.
  EXPECT_EQ(g.log_probs->ne[0], testkit::kSvTokens);
  EXPECT_EQ(g.log_probs->ne[1], 7);
  EXPECT_EQ(g.log_probs->ne[2], 2);
  ggml_free(ctx);
}

}  // namespace
