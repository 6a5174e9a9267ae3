// The greedy decoders on synthetic encoder frames given as host tables, the
// head networks' steps and the small shared routines.
#include "parakeet_test_util.hpp"

#include "kit/engine/block_rig.hpp"
#include "kit/engine/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

namespace {

using namespace transcribe::parakeet;
using testkit::Rig;

class ParakeetDecoders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
};

// CTC over three classes (a, b, blank) whose logits are the frames.
std::unique_ptr<ParakeetDecoder> ctc_decoder(int classes = 3) {
  auto d = std::make_unique<ParakeetDecoder>();
  d->head_kind = kHeadCtc;
  d->ctc_classes = classes;
  // Blank is the last class, so with three classes the ids are a = 0, b = 1 and blank = 2.
  d->ctc_blank = classes - 1;
  d->ctc_dim = classes;
  d->blank = classes - 1;
  d->ctc_weight.assign(static_cast<size_t>(classes * classes), 0.0f);
  // Index c * classes + c walks the diagonal, 0, 4 and 8 for three classes. With the zero bias
  // this identity matrix passes a frame through unchanged.
  for (int c = 0; c < classes; ++c) d->ctc_weight[static_cast<size_t>(c * classes + c)] = 1.0f;
  d->ctc_bias.assign(static_cast<size_t>(classes), 0.0f);
  return d;
}

TEST_F(ParakeetDecoders, CtcCollapsesRepeatsAcrossFrames) {
  auto d = ctc_decoder();
  const float A[3] = {5, 0, 0}, Bk[3] = {0, 0, 5}, Tie[3] = {2, 2, 0};
  std::vector<float> enc;
  for (const float* row : {A, A, Bk, A, Tie, Tie}) enc.insert(enc.end(), row, row + 3);
  std::vector<EmittedToken> out;
  ASSERT_EQ(decode_ctc(*d, enc.data(), 6, 3, 1, out), 0);
  // a, a, blank, a gives frames 0 and 3; the tie picks a, repeating the a of frame 3.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, 0);
  EXPECT_EQ(out[0].frame, 0);
  EXPECT_EQ(out[1].frame, 3);
  EXPECT_EQ(out[0].duration, 1);
  // The softmax of {5, 0, 0} gives the winner e^5 / (e^5 + 2), about 0.987. The expected value is
  // that of one frame, although frames 0 and 1 both belong to this token.
  const double p = std::exp(5.0) / (std::exp(5.0) + 2.0);
  EXPECT_NEAR(out[0].p, p, 1e-5);
  // The earlier tokens are dropped so that the emptiness check speaks for the all-blank frames.
  out.clear();
  const std::vector<float> blanks = {0, 0, 5, 0, 0, 5};
  ASSERT_EQ(decode_ctc(*d, blanks.data(), 2, 3, 1, out), 0);
  EXPECT_TRUE(out.empty());
  testkit::LogCapture log;
  // Two frames of width 4 would need 8 floats and the buffer has 6, so the width must be compared
  // with the decoder's before any frame is read.
  EXPECT_EQ(decode_ctc(*d, blanks.data(), 2, 4, 1, out), 1);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "parakeet decoder (ctc): enc d_model mismatch (got 4, expected 3)"));
  EXPECT_EQ(decode_ctc(*d, nullptr, 2, 3, 1, out), 1);
  EXPECT_EQ(decode_ctc(*d, blanks.data(), 0, 3, 1, out), 1);
}

TEST_F(ParakeetDecoders, CtcIsTheSameOnOneAndFourThreads) {
  auto d = ctc_decoder(7);
  std::mt19937 rng(3);
  std::normal_distribution<float> n(0.0f, 2.0f);
  // Random weights replace the identity, so the winning classes vary from frame to frame. The
  // fixed seed keeps the input the same on each run.
  for (float& w : d->ctc_weight) w = n(rng);
  std::vector<float> enc(200 * 7);
  for (float& x : enc) x = n(rng);
  std::vector<EmittedToken> one, four;
  ASSERT_EQ(decode_ctc(*d, enc.data(), 200, 7, 1, one), 0);
  ASSERT_EQ(decode_ctc(*d, enc.data(), 200, 7, 4, four), 0);
  ASSERT_EQ(one.size(), four.size());
  // This keeps the loop below from passing on empty or nearly empty results.
  ASSERT_GT(one.size(), 10u);
  for (size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(one[i].id, four[i].id);
    EXPECT_EQ(one[i].frame, four[i].frame);
    // The probabilities are compared exactly, so the thread count must not change the arithmetic
    // behind a frame's result, not even by rounding.
    EXPECT_EQ(one[i].p, four[i].p);
  }
}

// A transducer whose joint output is act(frame + pred_w g + pred_b) through
// an identity output layer: the frames choose the logits.
struct Transducer {
  // Declared before d, the rig is destroyed after it and so outlives the decoder that was set up
  // from its tensor.
  Rig rig;
  std::unique_ptr<ParakeetDecoder> d = std::make_unique<ParakeetDecoder>();
  int n_out = 0;

  Transducer(int head, int vocab, std::vector<int32_t> durations, int max_symbols, float pred_scale,
             const char* activation = "relu", uint32_t seed = 1, int hidden = 4, int layers = 1) {
    // E is read before durations is moved into the decoder below; taken afterwards, the size could
    // no longer be relied on.
    const int V = vocab, E = static_cast<int>(durations.size());
    // The outputs are the vocabulary, blank last, followed by one score per duration. Vocabulary 3
    // with durations {0, 1, 2} gives 6, and an RNN-T head with no durations gives just the
    // vocabulary.
    n_out = V + E;
    d->head_kind = head;
    d->blank = V - 1;
    d->durations = std::move(durations);
    d->max_symbols = max_symbols;
    ParakeetPredictor& p = d->predictor;
    p.hidden = hidden;
    p.vocab = V;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    p.embed.resize(static_cast<size_t>(V * hidden));
    for (float& x : p.embed) x = u(rng);
    p.layers.resize(static_cast<size_t>(layers));
    for (PredictorLstmLayer& l : p.layers) {
      l.wx.resize(static_cast<size_t>(4 * hidden * hidden));
      l.wh.resize(l.wx.size());
      l.bias.resize(static_cast<size_t>(4 * hidden));
      for (float& x : l.wx) x = u(rng);
      for (float& x : l.wh) x = u(rng);
      for (float& x : l.bias) x = 0.2f * u(rng);
    }
    EXPECT_TRUE(predictor_backend_init(p));
    ParakeetJoint& j = d->joint;
    // The encoder width, joint width and output count are all n_out, which lets the encoder
    // projection and the output layer be square identity matrices.
    j.enc_dim = n_out;
    j.pred_dim = hidden;
    j.hidden = n_out;
    j.n_out = n_out;
    j.activation = activation;
    j.enc_w.assign(static_cast<size_t>(n_out * n_out), 0.0f);
    for (int i = 0; i < n_out; ++i) j.enc_w[static_cast<size_t>(i * n_out + i)] = 1.0f;
    j.enc_b.assign(static_cast<size_t>(n_out), 0.0f);
    j.pred_w.resize(static_cast<size_t>(n_out * hidden));
    // A pred_scale of 0 cancels the predictor, so the frames alone decide the outputs. A larger
    // scale makes earlier tokens matter, which the streaming test needs.
    for (float& x : j.pred_w) x = pred_scale * u(rng);
    j.pred_b.assign(static_cast<size_t>(n_out), 0.0f);
    j.out_b.assign(static_cast<size_t>(n_out), 0.0f);
    std::vector<float> eye(static_cast<size_t>(n_out * n_out), 0.0f);
    for (int i = 0; i < n_out; ++i) eye[static_cast<size_t>(i * n_out + i)] = 1.0f;
    // The tensor is created and committed before the joint's backend is initialised from it. An
    // identity matrix is symmetric, so its row and column order makes no difference.
    ggml_tensor* out_w = rig.weight(GGML_TYPE_F32, {n_out, n_out}, eye);
    rig.commit();
    EXPECT_TRUE(decoder_cpu_backend_init(j, out_w));
  }
};

// Rows are joined end to end, so frame t starts at t times the row width, the layout the decoders
// are given.
std::vector<float> frames(const std::vector<std::vector<float>>& rows) {
  std::vector<float> out;
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

TEST_F(ParakeetDecoders, RnntEmitsTenSymbolsPerFrame) {
  // Both frames favour token 0 over blank however often they are scored, and the predictor has no
  // influence. Only the limit of 10 symbols moves decoding on, giving 2 * 10 = 20 tokens, with
  // index 9 the last of frame 0 and index 10 the first of frame 1.
  Transducer t(kHeadRnnt, 3, {}, 10, 0.0f);
  const std::vector<float> enc = frames({{5, 0, 0}, {5, 0, 0}});
  std::vector<EmittedToken> out;
  ASSERT_EQ(decode_rnnt(*t.d, enc.data(), 2, 3, 2, out), 0);
  ASSERT_EQ(out.size(), 20u);
  EXPECT_EQ(out[9].frame, 0);
  EXPECT_EQ(out[10].frame, 1);
  EXPECT_EQ(out[0].duration, 1);
  EXPECT_GT(out[0].p, 0.0f);
  EXPECT_LE(out[0].p, 1.0f);
}

TEST_F(ParakeetDecoders, PredictorStartsFromAZeroEmbedding) {
  // The trailing 4 is the seed and 2 the hidden width, so embedding rows are 2 wide and the state
  // below is one layer of 2.
  Transducer t(kHeadRnnt, 3, {}, 10, 0.5f, "relu", 4, 2);
  PredictorStepGraph step;
  // Besides the threads, this call prepares the step graph, hence the check on built before any
  // compute.
  parakeet_cpu_threadpool_init(step, t.d->predictor, 1);
  ASSERT_TRUE(step.built);
  LstmState in, out;
  lstm_state_init(in, 1, 2);
  std::vector<float> embed;
  // Token -1 stands for no previous token and is looked up as zeros, not as a row of the embedding
  // table.
  const float* h = predictor_compute(t.d->predictor, step, -1, in, out, embed);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(embed, std::vector<float>(2, 0.0f));
  // The same input state is passed again, since only the embedding lookup is under test. Token 1
  // with width 2 starts at offset 1 * 2, so elements 2 and 3 are expected.
  const float* h1 = predictor_compute(t.d->predictor, step, 1, in, out, embed);
  ASSERT_NE(h1, nullptr);
  EXPECT_EQ(embed[0], t.d->predictor.embed[2]);
  EXPECT_EQ(embed[1], t.d->predictor.embed[3]);
}

TEST_F(ParakeetDecoders, TdtDurations) {
  // In the first case frame 0 emits token a with duration 0 and stays, emits it again, and then
  // the limit of 2 symbols forces the step to frame 1, where a blank of duration 1 ends the
  // decode. The result is (0, 0) twice.
  struct Case {
    const char* name;
    std::vector<std::vector<float>> rows;
    int max_symbols;
    bool global;
    int status;
    // The duration is recorded as predicted: a single frame with duration 2 still yields (0, 2),
    // although the jump runs past the end.
    std::vector<std::pair<int, int>> emitted;  // (frame, duration)
  };
  // Outputs: a, b, blank, then durations 0, 1, 2.
  const Case cases[] = {
      {"token of duration 0 stays", {{5, 0, 0, 5, 0, 0}, {0, 0, 5, 0, 5, 0}}, 2, false, 0, {{0, 0}, {0, 0}}},
      {"blank of duration 0 leaves the frame", {{0, 0, 5, 5, 0, 0}, {5, 0, 0, 0, 5, 0}}, 3, false, 0, {{1, 1}}},
      {"duration beyond the end", {{5, 0, 0, 0, 0, 5}}, 10, false, 0, {{0, 2}}},
      {"max_symbols 0 repeats a blank of duration 0", {{0, 0, 5, 5, 0, 0}}, 0, false, 8, {}},
      {"global budget of 0", {{5, 0, 0, 0, 5, 0}}, 0, true, 0, {}},
      {"global blank of duration 0 advances", {{0, 0, 5, 5, 0, 0}, {5, 0, 0, 0, 5, 0}}, 2, true, 0, {{1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transducer t(kHeadTdt, 3, {0, 1, 2}, c.max_symbols, 0.0f);
    // With the flag set, max_symbols 0 means a budget of nothing: decoding succeeds with no tokens
    // and a warning. Without it, 0 sets no per-frame limit, so a blank of duration 0 repeats until
    // the iteration cap returns status 8.
    t.d->global_budget = c.global;
    const std::vector<float> enc = frames(c.rows);
    std::vector<EmittedToken> out;
    testkit::LogCapture log;
    EXPECT_EQ(decode_tdt(*t.d, enc.data(), static_cast<int32_t>(c.rows.size()), 6, 1, out), c.status);
    std::vector<std::pair<int, int>> got;
    for (const EmittedToken& e : out) got.emplace_back(e.frame, e.duration);
    // After a failure the contents of out are left unchecked, so callers get no promise about
    // partial tokens from this test.
    if (c.status == 0) {
      EXPECT_EQ(got, c.emitted);
    }
    if (c.status == 8) {
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "parakeet decoder: hit iteration cap"));
    }
    if (c.global && c.max_symbols == 0) {
      EXPECT_EQ(log.count(TRANSCRIBE_LOG_WARN,
                          "parakeet decoder: symbol budget or iteration cap reached at frame 0 of 1; transcript truncated"),
                1u)
          << log.dump();
    }
  }
}

TEST_F(ParakeetDecoders, StreamingRnntMatchesTheWholeUtterance) {
  // The predictor scale of 2 makes the logits depend on the decoder's history, so state lost
  // between chunks could change the tokens.
  Transducer t(kHeadRnnt, 5, {}, 10, 2.0f, "relu", 9);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 3.0f);
  const int T = 24;
  std::vector<float> enc(static_cast<size_t>(T * 5));
  for (float& x : enc) x = u(rng);
  std::vector<EmittedToken> whole;
  ASSERT_EQ(decode_rnnt(*t.d, enc.data(), T, 5, 1, whole), 0);
  ASSERT_GT(whole.size(), 3u);
  // Each split adds up to the 24 frames. The one-frame chunk and the run of eight short chunks
  // exercise frequent handovers of the state.
  for (const std::vector<int>& split : {std::vector<int>{24}, {1, 23}, {5, 7, 12}, {8, 8, 8}, {3, 3, 3, 3, 3, 3, 3, 3}}) {
    // An empty state and a last token of -1 begin a new stream, so both are recreated for each
    // split.
    LstmState state;
    int32_t last = -1;
    std::vector<EmittedToken> got;
    int offset = 0;
    for (int len : split) {
      // state and last carry the decoder from chunk to chunk, and tokens are appended to got. The
      // offset is added to the frame numbers: in the split {1, 23} the second call reads from
      // float 5 and counts from frame 1, so frames match the whole utterance.
      ASSERT_EQ(decode_rnnt_stream(*t.d, enc.data() + offset * 5, len, 5, state, last, offset, 1, got), 0);
      offset += len;
    }
    ASSERT_EQ(got.size(), whole.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, whole[i].id);
      EXPECT_EQ(got[i].frame, whole[i].frame);
    }
    EXPECT_EQ(last, whole.back().id);
  }
  // A state of the wrong shape starts the stream afresh.
  LstmState bad;
  // Three layers of width 7 do not fit this predictor's single layer of width 4. The call must
  // rebuild the state rather than use it, and despite a last token of 4 its first token equals
  // that of the whole run.
  bad.h.assign(3, std::vector<float>(7, 1.0f));
  int32_t last = 4;
  std::vector<EmittedToken> fresh;
  ASSERT_EQ(decode_rnnt_stream(*t.d, enc.data(), T, 5, bad, last, 0, 1, fresh), 0);
  ASSERT_EQ(bad.h.size(), 1u);
  ASSERT_EQ(fresh.size(), whole.size());
  EXPECT_EQ(fresh[0].id, whole[0].id);
}

TEST_F(ParakeetDecoders, StreamingNeedsAnRnntHead) {
  // Vocabulary 3 plus two durations makes frames 5 wide, so the ten floats are two well-formed
  // frames and the head kind is what causes the refusal.
  Transducer tdt(kHeadTdt, 3, {0, 1}, 10, 0.0f);
  auto ctc = ctc_decoder();
  const std::vector<float> enc(10, 1.0f);
  LstmState st;
  int32_t last = -1;
  std::vector<EmittedToken> out;
  testkit::LogCapture log;
  EXPECT_EQ(decode_rnnt_stream(*tdt.d, enc.data(), 2, 5, st, last, 0, 1, out), 2);
  // The CTC decoder has no predictor or joint filled in, so the head must be checked before either
  // is used.
  EXPECT_EQ(decode_rnnt_stream(*ctc, enc.data(), 2, 5, st, last, 0, 1, out), 2);
  EXPECT_EQ(log.count(TRANSCRIBE_LOG_ERROR, "streaming decode requires an RNN-T head"), 2u);
}

TEST_F(ParakeetDecoders, JointActivations) {
  for (const char* act : {"relu", "sigmoid", "tanh", "other"}) {
    SCOPED_TRACE(act);
    Transducer t(kHeadRnnt, 3, {}, 10, 0.0f, act);
    PredictorStepGraph step;
    parakeet_cpu_threadpool_init(step, t.d->predictor, 1);
    JointStepGraph joint;
    // The joint graph is built on the backend held by step, so the predictor step has to be set up
    // first.
    build_joint_graph(joint, t.d->joint, step.backend);
    ASSERT_TRUE(joint.built);
    const std::vector<float> e = {-1.0f, 0.5f, 2.0f};
    // With g zero and pred_scale 0 the predictor adds nothing, and the logits are the activation
    // of e itself. For relu, {-1, 0.5, 2} becomes {0, 0.5, 2}.
    const std::vector<float> g(4, 0.0f);
    std::vector<float> logits;
    ASSERT_TRUE(joint_compute(t.d->joint, joint, e.data(), g.data(), logits));
    for (int i = 0; i < 3; ++i) {
      const float x = e[static_cast<size_t>(i)];
      // The unknown name "other" falls to the last arm: an activation that is neither relu nor
      // sigmoid is computed as tanh.
      const float want = std::string(act) == "relu"      ? std::max(0.0f, x)
                         : std::string(act) == "sigmoid" ? 1.0f / (1.0f + std::exp(-x))
                                                         : std::tanh(x);
      EXPECT_NEAR(logits[static_cast<size_t>(i)], want, 1e-6);
    }
  }
}

TEST_F(ParakeetDecoders, SmallRoutines) {
  std::vector<float> scratch;
  const float one[1] = {3.0f};
  // A single class gives exactly 1, a flat row 0 and a row with one dominant score 1, so higher
  // means more certain.
  EXPECT_EQ(token_entropy_confidence(one, 1, scratch), 1.0f);
  const float flat[4] = {1, 1, 1, 1};
  EXPECT_NEAR(token_entropy_confidence(flat, 4, scratch), 0.0f, 1e-6);
  const float sharp[4] = {40, 0, 0, 0};
  EXPECT_NEAR(token_entropy_confidence(sharp, 4, scratch), 1.0f, 1e-6);
  Rig rig;
  // These four values are exactly representable in half precision, which is why the converted
  // floats can be compared for equality.
  ggml_tensor* half = rig.weight(GGML_TYPE_F16, {4}, {0.5f, -1.25f, 2.0f, 3.0f});
  rig.commit();
  std::vector<float> out;
  ASSERT_TRUE(read_tensor_to_f32(half, out));
  EXPECT_EQ(out, (std::vector<float>{0.5f, -1.25f, 2.0f, 3.0f}));
  testkit::LogCapture log;
  // A null tensor is reported by a false return and a logged error, not by a crash.
  EXPECT_FALSE(read_tensor_to_f32(nullptr, out));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "parakeet decoder: read_tensor_to_f32: null tensor"));
}

}  // namespace
