// The encoder graph against the naive double-precision reference: every
// attention style (full, local, local in blocks, chunked, chunked in
// blocks), x-scaling, the prompt network, speaker kernels, a padded batch,
// F16 and Q8_0 weights, on the fused and the soft-max attention paths.
#include "parakeet_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "kit/engine/parakeet_reference.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace {

using namespace parakeet_test;
using namespace transcribe::parakeet;
using testkit::ParakeetFixture;

// Backends are set up once for the suite, limited to the CPU. TearDown clears TRANSCRIBE_NO_FLASH
// because check() leaves it set after a soft-max run, and a later test would otherwise inherit it.
class ParakeetEncoder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
  void TearDown() override { unsetenv("TRANSCRIBE_NO_FLASH"); }
  testkit::TempFolder dir;
};

// Turns the front end's flat features, stored one mel band after another, into one row per frame
// as the reference wants them. With 100 frames, band 2 at frame 5 sits at 2 * 100 + 5 = 205.
std::vector<std::vector<double>> mel_rows(const std::vector<float>& features, int n_mels, int frames) {
  std::vector<std::vector<double>> mel(static_cast<size_t>(frames), std::vector<double>(static_cast<size_t>(n_mels)));
  for (int m = 0; m < n_mels; ++m)
    for (int t = 0; t < frames; ++t)
      mel[static_cast<size_t>(t)][static_cast<size_t>(m)] = features[static_cast<size_t>(m * frames + t)];
  return mel;
}

// Largest absolute difference over the largest absolute reference value, so one scale serves the
// whole output and entries near zero do not inflate the result. The reference needs at least one
// row and a non-zero value, and got must hold as many frames as the reference.
double rel_error(const float* got, const testkit::Rows& want) {
  double diff = 0.0, scale = 0.0;
  const size_t D = want[0].size();
  for (size_t t = 0; t < want.size(); ++t)
    for (size_t i = 0; i < D; ++i) {
      diff = std::max(diff, std::abs(static_cast<double>(got[t * D + i]) - want[t][i]));
      scale = std::max(scale, std::abs(want[t][i]));
    }
  return diff / scale;
}

// Samples giving `t_enc` encoder frames (mel frames are samples / 160 + 1).
int samples_for(int t_enc, bool causal = false) { return (t_enc * 8 - (causal ? 14 : 4) - 1) * 160; }

// The shared conformer blocks reach about 2e-4 of the largest output
// against the double reference in F32 (their own tests allow 2e-4).
constexpr double kF32 = 3e-4;

// One row of the reference table. The edit changes the ctc fixture before the file is built; t_enc
// picks the audio length and is also the frame count the output must have; tol bounds rel_error.
struct Case {
  const char* name;
  std::function<void(ParakeetFixture&)> edit;
  int t_enc;
  testkit::ParakeetRefAttention attn;
  int32_t chunk_width;  // expected blocked width (0: none)
  bool full_context = false;
  double tol = kF32;
};

// Runs one row through load, session and run_single, then hands the features the session kept to
// the double-precision encoder. Sharing the features keeps front end rounding out of the
// comparison.
void check(const Case& c, const testkit::TempFolder& dir, bool flash) {
  SCOPED_TRACE(std::string(c.name) + (flash ? " fused" : " soft-max"));
  if (flash) unsetenv("TRANSCRIBE_NO_FLASH");
  else setenv("TRANSCRIBE_NO_FLASH", "1", 1);
  ParakeetFixture f = testkit::parakeet_fixture("ctc");
  // An edit may replace the whole fixture, as the q8_0 row does, so a change made to f before this
  // call could be lost.
  c.edit(f);
  const testkit::GgufBuilder b = testkit::parakeet_gguf(f);
  ModelPtr m;
  ASSERT_EQ(load_file(b, dir, m), 0);
  SessionPtr s = open_session(m.get());
  ParakeetSession& ps = *as_parakeet(s);
  const ParakeetModel& pm = *as_parakeet(m);
  // For 40 frames without causal subsampling this is (320 - 4 - 1) * 160 = 50400 samples, or 316
  // mel frames, which three halvings with rounding up bring to 158, 79 and 40.
  const std::vector<float> pcm = tone(samples_for(c.t_enc, f.enc.causal), 0.031f);
  transcribe_run_params p = run_params();
  p.language = f.num_prompts > 0 ? "de-DE" : nullptr;
  ASSERT_EQ(run_single(ps, pm, pcm.data(), static_cast<int32_t>(pcm.size()), p, nullptr), 0);
  ASSERT_NE(ps.last_enc_out, nullptr);
  const int frames = static_cast<int>(ps.features.size()) / f.enc.mels;
  const testkit::Rows want =
      testkit::parakeet_ref_encoder(b, f, mel_rows(ps.features, f.enc.mels, frames), c.attn, f.num_prompts > 0 ? 1 : -1);
  // Has to stop here on a mismatch, since rel_error walks the host buffer by the reference's row
  // count.
  ASSERT_EQ(static_cast<int64_t>(want.size()), ps.last_enc_out->ne[1]);
  EXPECT_EQ(static_cast<int>(want.size()), c.t_enc);
  EXPECT_LE(rel_error(ps.enc_host.data(), want), c.tol);
}

TEST_F(ParakeetEncoder, MatchesTheReference) {
  // At 300/300 no two of the 200 frames are more than 199 apart, so nothing is cut off and the
  // reference runs with its default attention. The chunked rows also switch the fixture to causal
  // subsampling. The F16 and Q8_0 rows have wider bounds, 5e-3 and 3e-2.
  const Case cases[] = {
      {"full context 300/300", [](ParakeetFixture& f) { f.att_left = 300; f.att_right = 300; }, 200, {}, 0, true},
      {"local 64/64 without blocks", [](ParakeetFixture& f) { f.att_left = 64; f.att_right = 64; }, 100, {64, 64}, 0},
      {"local 4/4 in blocks", [](ParakeetFixture& f) { f.att_left = 4; f.att_right = 4; }, 40, {4, 4}, 16},
      {"local 6/2 in blocks with x-scaling", [](ParakeetFixture& f) { f.att_left = 6; f.att_right = 2; f.xscaling = true; }, 40, {6, 2}, 16},
      {"chunked 70/13", [](ParakeetFixture& f) { f.style = "chunked_limited"; f.enc.causal = true; f.att_left = 70; f.att_right = 13; }, 126, {70, 13, true}, 0},
      {"chunked 4/1 in blocks", [](ParakeetFixture& f) { f.style = "chunked_limited"; f.enc.causal = true; f.att_left = 4; f.att_right = 1; }, 80, {4, 1, true}, 2},
      {"layer norm, biases, prompt", [](ParakeetFixture& f) { f.att_left = 8; f.att_right = 8; f.enc.batch_norm = false; f.enc.biases = true; f.num_prompts = 3; }, 30, {8, 8}, 0},
      {"speaker kernels without masks", [](ParakeetFixture& f) { f.att_left = 8; f.att_right = 8; f.speaker_kernels = true; f.bg_kernel = true; }, 30, {8, 8}, 0},
      {"f16 weights", [](ParakeetFixture& f) { f.att_left = 8; f.att_right = 8; f.enc.matrix = GGML_TYPE_F16; f.enc.kernel_type = GGML_TYPE_F16; }, 30, {8, 8}, 0, false, 5e-3},
      {"q8_0 weights", [](ParakeetFixture& f) { f = testkit::parakeet_fixture("ctc", GGML_TYPE_Q8_0); f.att_left = 8; f.att_right = 8; }, 30, {8, 8}, 0, false, 3e-2},
  };
  for (const Case& c : cases)
    for (bool flash : {true, false}) check(c, dir, flash);
}

TEST_F(ParakeetEncoder, GeometryOfTheGraph) {
  // Expected shape of one graph, P being the number of relative positions. Blocked regular
  // 256/256: S = 256 + 128 + 256 = 640 and P = S + w - 1 = 767. Blocked 70/13: S = 70 + 14 = 84
  // and P = 84 + 14 - 1 = 97. Unblocked local 64/64: P = 64 + 64 + 1 = 129. Full context and
  // unblocked chunked: P = 2 * t_enc - 1, so 399 at 200 frames and 251 at 126.
  struct Geo {
    int32_t style, L, R, t_enc;
    int32_t w, c, S;
    int64_t P;
    bool full;
  };
  // The chunked_limited rows run on a causal file, as that style subsamples
  // causally: 70/13 at 126 frames is not blocked ([126, 126] mask, P 251);
  // past 12 spans (1008 frames) its blocks are w 14, c 70, S 84.
  const Geo cases[] = {
      {kStyleRegular, 256, 256, 1000, 128, 256, 640, 767, false},
      {kStyleRegular, 64, 64, 100, 0, 0, 0, 129, false},
      {kStyleRegular, 300, 300, 200, 0, 0, 0, 399, true},
      {kStyleChunkedLimited, 70, 13, 126, 0, 0, 0, 251, false},
      {kStyleChunkedLimited, 70, 13, 1009, 14, 70, 84, 97, false},
  };
  ParakeetFixture f = testkit::parakeet_fixture("ctc");
  ModelPtr m;
  ASSERT_EQ(load_file(testkit::parakeet_gguf(f), dir, m), 0);
  // A second file is needed because causal subsampling changes the width of
  // enc.pre_encode.out.weight, so one set of weights cannot serve both kinds of graph.
  ParakeetFixture cf = testkit::parakeet_fixture("ctc");
  cf.style = "chunked_limited";
  cf.enc.causal = true;
  cf.att_left = 70;
  cf.att_right = 13;
  ModelPtr causal;
  ASSERT_EQ(load_file(testkit::parakeet_gguf(cf), dir, causal, nullptr, "causal.gguf"), 0);
  for (const Geo& g : cases) {
    SCOPED_TRACE(std::to_string(g.style) + " " + std::to_string(g.L) + "/" + std::to_string(g.R) + " at " +
                 std::to_string(g.t_enc));
    const bool chunked = g.style == kStyleChunkedLimited;
    const ParakeetModel& pm = *as_parakeet(chunked ? causal : m);
    ParakeetHParams hp = pm.hparams;
    hp.att_context_style = g.style;
    hp.att_context_left = g.L;
    hp.att_context_right = g.R;
    // The last field, no_alloc, is true: the context holds tensor descriptions without data, which
    // is enough to check the shapes of a graph that is never computed.
    ggml_init_params ip{64u << 20, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    EncoderGraphOptions o;
    // 1000 regular frames come from 8 * 1000 - 4 = 7996 mel frames, halved to 3998, 1999 and 1000.
    // Causal subsampling yields one frame more than an eighth here: 8 * 1009 - 8 = 8064 gives
    // 1009.
    const int mel_frames = chunked ? 8 * g.t_enc - 8 : 8 * g.t_enc - 4;
    EncoderGraph eg = build_encoder_graph(ctx, pm.weights, hp, mel_frames, o);
    ASSERT_TRUE(eg.ok());
    EXPECT_EQ(eg.output->ne[1], g.t_enc);
    EXPECT_EQ(eg.chunk_width, g.w);
    EXPECT_EQ(eg.chunk_left, g.c);
    EXPECT_EQ(eg.chunk_span, g.S);
    EXPECT_EQ(eg.pos_emb_in->ne[1], g.P);
    EXPECT_EQ(eg.full_context, g.full);
    if (g.w > 0) {
      EXPECT_EQ(eg.chunked_mask_in->ne[0], g.S);
      // One mask slice per block, the last block possibly part filled: 1009 frames in blocks of 14
      // make (1009 + 13) / 14 = 73.
      EXPECT_EQ(eg.chunked_mask_in->ne[3], (g.t_enc + g.w - 1) / g.w);
    } else if (chunked) {
      ASSERT_NE(eg.chunked_mask_in, nullptr);
      const int64_t want[4] = {g.t_enc, g.t_enc, 1, 1};
      for (int i = 0; i < 4; ++i) EXPECT_EQ(eg.chunked_mask_in->ne[i], want[i]) << i;
    }
    ggml_free(ctx);
  }
  ParakeetHParams hp = as_parakeet(m)->hparams;
  // 84 is not a multiple of 8, so the build must fail with an error naming both numbers. The
  // context stays with the caller, who frees it after a failed build too.
  hp.num_mels = 84;
  testkit::LogCapture log;
  ggml_init_params ip{16u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  EXPECT_FALSE(build_encoder_graph(ctx, as_parakeet(m)->weights, hp, 100, {}).ok());
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "parakeet encoder: n_mels=84 not divisible by subsampling_factor=8"));
  EXPECT_FALSE(build_encoder_graph(ctx, as_parakeet(m)->weights, hp, 0, {}).ok());
  ggml_free(ctx);
}

// Runs clips of 30 and 22 encoder frames as one batch and compares each with a reference run on
// that clip alone, so padding must not influence the shorter clip's valid frames.
TEST_F(ParakeetEncoder, PaddedBatchMatchesEachItemAlone) {
  ParakeetFixture f = testkit::parakeet_fixture("ctc");
  f.att_left = 8;
  f.att_right = 8;
  const testkit::GgufBuilder b = testkit::parakeet_gguf(f);
  ModelPtr m;
  ASSERT_EQ(load_file(b, dir, m), 0);
  SessionPtr s = open_session(m.get());
  ParakeetSession& ps = *as_parakeet(s);
  const std::vector<float> a = tone(samples_for(30), 0.02f), c = tone(samples_for(22), 0.04f);
  const float* pcm[2] = {a.data(), c.data()};
  const int32_t n[2] = {static_cast<int32_t>(a.size()), static_cast<int32_t>(c.size())};
  // Features are computed afresh for each clip at its own length, so the reference sees no
  // padding.
  std::vector<std::vector<float>> feats;
  for (int i = 0; i < 2; ++i) {
    std::vector<float> out;
    int nm = 0, nf = 0;
    ASSERT_EQ(as_parakeet(m)->frontend->compute(pcm[i], static_cast<uint64_t>(n[i]), out, &nm, &nf, 1), 0);
    feats.push_back(out);
  }
  const transcribe_run_params p = run_params();
  ASSERT_EQ(run_batch(s.get(), pcm, n, 2, &p), 0);
  ASSERT_EQ(ps.batch_results.size(), 2u);
  const int64_t T = ps.last_enc_out->ne[1], D = f.enc.d_model;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const int frames = static_cast<int>(feats[static_cast<size_t>(i)].size()) / f.enc.mels;
    const testkit::Rows want =
        testkit::parakeet_ref_encoder(b, f, mel_rows(feats[static_cast<size_t>(i)], f.enc.mels, frames), {8, 8});
    // Items lie T * D floats apart, T being the batch's common frame count. rel_error stops after
    // the clip's own rows, so the shorter clip's padded tail is not compared.
    EXPECT_LE(rel_error(ps.enc_host.data() + static_cast<size_t>(i * T * D), want), kF32);
  }
}

TEST_F(ParakeetEncoder, SpeakerMasksMatchTheReference) {
  ParakeetFixture f = testkit::parakeet_fixture("ctc");
  f.att_left = 8;
  f.att_right = 8;
  f.speaker_kernels = true;
  f.bg_kernel = true;
  const testkit::GgufBuilder b = testkit::parakeet_gguf(f);
  ModelPtr m;
  ASSERT_EQ(load_file(b, dir, m), 0);
  SessionPtr s = open_session(m.get());
  ParakeetSession& ps = *as_parakeet(s);
  const std::vector<float> pcm = tone(samples_for(20), 0.05f);
  SpeakerSupervision sup;
  sup.inject = 1;
  std::vector<double> spk, bg;
  // One value per encoder frame in each list. The patterns have periods 3 and 2, so frames 0 to 3
  // already cover all four pairs: (0, 1), (1, 0.25), (1, 1) and (0, 0.25). The lists differ, and
  // 0.25 is exact in float, so both sides start from equal numbers.
  for (int t = 0; t < 20; ++t) {
    sup.target.push_back(t % 3 == 0 ? 0.0f : 1.0f);
    sup.others.push_back(t % 2 == 0 ? 1.0f : 0.25f);
    spk.push_back(sup.target.back());
    bg.push_back(sup.others.back());
  }
  const transcribe_run_params p = run_params();
  ASSERT_EQ(run_single(ps, *as_parakeet(m), pcm.data(), static_cast<int32_t>(pcm.size()), p, &sup), 0);
  const int frames = static_cast<int>(ps.features.size()) / f.enc.mels;
  const testkit::ParakeetRefSpeaker rs{&spk, &bg};
  const testkit::Rows want =
      testkit::parakeet_ref_encoder(b, f, mel_rows(ps.features, f.enc.mels, frames), {8, 8}, -1, &rs);
  ASSERT_EQ(want.size(), 20u);
  EXPECT_LE(rel_error(ps.enc_host.data(), want), kF32);
}

}  // namespace

namespace {

TEST_F(ParakeetEncoder, VoiceActivityHeadMatchesTheReference) {
  ParakeetFixture f = testkit::parakeet_fixture("ctc");
  f.vad_head = true;
  const testkit::GgufBuilder b = testkit::parakeet_gguf(f);
  ModelPtr m;
  ASSERT_EQ(load_file(b, dir, m), 0);
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = tone(samples_for(25), 0.045f);
  std::vector<float> probs;
  ASSERT_EQ(vad_probs(*as_parakeet(s), *as_parakeet(m), pcm.data(), static_cast<int64_t>(pcm.size()), 0, probs), 0);
  std::vector<float> feats;
  int nm = 0, nf = 0;
  // vad_probs hands back probabilities alone, so the reference gets its features from a separate
  // pass through the model's front end.
  ASSERT_EQ(as_parakeet(m)->frontend->compute(pcm.data(), pcm.size(), feats, &nm, &nf, 1), 0);
  const std::vector<double> want = testkit::parakeet_ref_vad(b, f, mel_rows(feats, nm, nf));
  ASSERT_EQ(probs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(probs[i], want[i], 1e-4) << i;
}

TEST_F(ParakeetEncoder, PredictorAndJointMatchTheReference) {
  for (const char* act : {"relu", "sigmoid", "tanh"}) {
    SCOPED_TRACE(act);
    ParakeetFixture f = testkit::parakeet_fixture("tdt");
    f.joint_activation = act;
    f.predictor_layers = 2;
    const testkit::GgufBuilder b = testkit::parakeet_gguf(f);
    ModelPtr m;
    ASSERT_EQ(load_file(b, dir, m), 0);
    const ParakeetDecoder& d = as_parakeet(m)->decoder;
    PredictorStepGraph step;
    parakeet_cpu_threadpool_init(step, d.predictor, 2);
    JointStepGraph joint;
    build_joint_graph(joint, d.joint, step.backend);
    ASSERT_TRUE(joint.built);
    const int H = f.predictor_hidden;
    LstmState in, out;
    lstm_state_init(in, 2, H);
    std::vector<std::vector<double>> h(2, std::vector<double>(static_cast<size_t>(H), 0.0)), c = h;
    const std::vector<float> embed_table = b.stored_values("pred.embed.weight");
    std::vector<float> embed, logits, projected;
    const std::vector<float> frame = tone(f.enc.d_model, 0.7f);
    // The projected frame depends on neither token nor state, so one projection serves all three
    // steps. The reference joint takes the raw frame instead.
    ASSERT_TRUE(project_encoder_frames(d.joint, step.backend, frame.data(), 1, f.enc.d_model, projected));
    for (int32_t token : {-1, 3, 7}) {
      const float* g = predictor_compute(d.predictor, step, token, in, out, embed);
      ASSERT_NE(g, nullptr);
      // Token -1 means that there is no previous token and feeds a zero vector; token 3 feeds row
      // 3 of the embedding table, from index 3 * H on.
      std::vector<double> x(static_cast<size_t>(H), 0.0);
      if (token >= 0)
        for (int i = 0; i < H; ++i) x[static_cast<size_t>(i)] = embed_table[static_cast<size_t>(token * H + i)];
      for (int l = 0; l < 2; ++l) {
        const std::string p = "pred.lstm." + std::to_string(l) + ".";
        testkit::parakeet_ref_lstm_step(b.stored_values(p + "Wx"), b.stored_values(p + "Wh"), b.stored_values(p + "bias"), H,
                                        x, h[static_cast<size_t>(l)], c[static_cast<size_t>(l)]);
        // The hidden state of layer 0 is the input of layer 1; after the loop x holds the top
        // layer's state, which g must match.
        x = h[static_cast<size_t>(l)];
      }
      for (int i = 0; i < H; ++i) EXPECT_NEAR(g[i], x[static_cast<size_t>(i)], 1e-5);
      ASSERT_TRUE(joint_compute(d.joint, joint, projected.data(), g, logits));
      const std::vector<double> want =
          testkit::parakeet_ref_joint(b, act, std::vector<double>(frame.begin(), frame.end()), x);
      for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(logits[k], want[k], 1e-4) << k;
      // Carries the new state into the next step. Without the swap every step would start from
      // zeros while the reference moves on.
      std::swap(in, out);
    }
  }
}

TEST_F(ParakeetEncoder, CtcProjectionMatchesTheReference) {
  ParakeetFixture f = testkit::parakeet_fixture("ctc");
  const testkit::GgufBuilder b = testkit::parakeet_gguf(f);
  ModelPtr m;
  ASSERT_EQ(load_file(b, dir, m), 0);
  const int D = f.enc.d_model, T = 9;
  const std::vector<float> enc = tone(D * T, 0.37f);
  testkit::Rows rows(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(D)));
  for (int t = 0; t < T; ++t)
    for (int i = 0; i < D; ++i) rows[static_cast<size_t>(t)][static_cast<size_t>(i)] = enc[static_cast<size_t>(t * D + i)];
  const testkit::Rows logits = testkit::parakeet_ref_ctc(b, rows);
  std::vector<EmittedToken> out;
  ASSERT_EQ(decode_ctc(as_parakeet(m)->decoder, enc.data(), T, D, 3, out), 0);
  // The emissions are the reference's collapsed arg-max path.
  std::vector<int32_t> want;
  // -1 matches no class, so the first frame can emit. prev is updated on blanks as well, which
  // lets a token repeat after one: the path 5, 5, blank, 5 gives 5, 5. The blank is the class with
  // id f.vocab.
  int32_t prev = -1;
  for (const auto& row : logits) {
    const int32_t k = static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
    if (k != prev && k != f.vocab) want.push_back(k);
    prev = k;
  }
  std::vector<int32_t> got;
  for (const EmittedToken& e : out) got.push_back(e.id);
  EXPECT_EQ(got, want);
}

}  // namespace
