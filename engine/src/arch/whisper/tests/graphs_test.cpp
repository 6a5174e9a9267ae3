// The Whisper graphs against the naive double-precision reference, and the
// builders' refusals and inputs.
#include "graph_runner.hpp"

#include "kit/engine/log_capture.hpp"
#include "kit/engine/whisper_reference.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace whisper_test;
using testkit::WhisperFixture;
using testkit::WhisperReference;
namespace w = transcribe::whisper;
using Rows = std::vector<std::vector<double>>;

// Seeded inputs run through the engine's encoder, cross projection, full decoder, prompt pass and
// step graph, and each result is compared row by row with the reference built from the same
// weights. The stages depend on one another: encode leaves enc_out in the session, fill_cross
// projects it into a new cache, and the prompt pass and steps then extend the self cache position
// by position. Models are loaded once per matrix type and shared, while sessions are opened anew
// for each test. Decoder comparisons give the reference the engine's own encoder output, so
// encoder error does not count against them.
std::vector<float> random_mel(int n_mels, int n_frames, uint32_t seed) {
  std::vector<float> v(static_cast<size_t>(n_mels) * n_frames);
  uint32_t x = seed;
  for (float& e : v) {
    x = x * 1664525u + 1013904223u;
    e = static_cast<float>((x >> 8) % 20000u) / 10000.0f - 1.0f;
  }
  return v;
}

// One loaded fixture model with its reference, shared by the cases of a
// matrix type.
struct Loaded {
  WhisperFixture fixture;
  // The folder is declared before the model so that it is destroyed after it.
  std::unique_ptr<testkit::TempFolder> dir;
  ModelPtr model;
  std::unique_ptr<WhisperReference> ref;
};

Loaded& loaded(ggml_type matrix) {
  // A function-local map keeps each model until the process ends. Adding an entry to std::map
  // leaves existing references valid, so a Loaded& obtained earlier survives later calls.
  static std::map<int, Loaded> cache;
  Loaded& l = cache[static_cast<int>(matrix)];
  if (!l.model) {
    l.fixture.matrix = matrix;
    // Convolutions are F32 or F16 only; any matrix type other than F32 is paired with F16.
    l.fixture.conv = matrix == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    l.dir = std::make_unique<testkit::TempFolder>();
    testkit::GgufBuilder b = testkit::whisper_gguf(l.fixture);
    EXPECT_EQ(load_file(b, *l.dir, l.model), 0);
    // The reference is built from the same builder as the model file, so both sides start from
    // identical weights.
    l.ref = std::make_unique<WhisperReference>(b, l.fixture);
  }
  return l;
}

// The boolean parameter selects flash attention (true) or the soft-max form (false), and each test
// runs in both.
class WhisperGraphs : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
  void SetUp() override {
    l = &loaded(GGML_TYPE_F32);
    m = as_whisper(l->model);
    ASSERT_NE(m, nullptr);
    session = open_session(l->model.get());
    s = as_whisper(session);
    // Set before the first encode, since the choice of attention decides how the graph is built.
    s->flash_attn_enc = s->flash_attn_dec = GetParam();
  }
  // Encodes a window and returns the engine's encoder output as rows.
  Rows encode(int n_frames, int* T_out) {
    // Seed 11 is a contract with the encoder test, which generates the same input again for the
    // reference.
    const std::vector<float> mel = random_mel(80, n_frames, 11);
    int T = 0;
    EXPECT_EQ(w::encode(*s, *m, mel.data(), 80, n_frames, true, &T), 0);
    *T_out = T;
    std::vector<float> host = download(s->enc_out);
    Rows rows(static_cast<size_t>(T), std::vector<double>(64));
    for (int t = 0; t < T; ++t)
      for (int j = 0; j < 64; ++j) rows[static_cast<size_t>(t)][static_cast<size_t>(j)] = host[static_cast<size_t>(t * 64 + j)];
    return rows;
  }
  // Needs a preceding encode, as the graph reads the session's enc_out. The cache gets 64 self
  // positions, width 64 and two layers, matching the fixture.
  void fill_cross(int T) {
    ASSERT_TRUE(w::kv_cache_init(s->kv, m->devices.primary, 64, T, 64, 2, GGML_TYPE_F32));
    ASSERT_TRUE(w::ensure_compute_ctx(*s, 8u << 20));
    w::WhisperDecoderGraph g = w::build_cross_kv(s->compute_ctx, m->weights, m->hparams, s->kv, s->enc_out, T);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(alloc(*s, *m, g.graph));
    ASSERT_TRUE(compute(*s, g.graph));
  }
  // Runs the prompt pass over `tokens` at n_past and returns the log-probability rows.
  std::vector<float> decoder_kv(const std::vector<int32_t>& tokens, int n_past, int T, int pad) {
    // Needs fill_cross first, and positions 0 to n_past - 1 must already be in the self cache from
    // earlier calls.
    EXPECT_TRUE(w::ensure_compute_ctx(*s, 16u << 20));
    const int n = static_cast<int>(tokens.size());
    w::WhisperDecoderGraph g =
        w::build_decoder_kv(s->compute_ctx, m->weights, m->hparams, s->kv, n, n_past, T, pad, false, GetParam());
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    EXPECT_TRUE(alloc(*s, *m, g.graph));
    upload(g.token_ids, tokens);
    std::vector<int32_t> pos(static_cast<size_t>(n));
    // Positions continue after the past: three prompt tokens at n_past 0 get 0, 1, 2, and a single
    // token at n_past 3 gets 3.
    for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = n_past + i;
    // This input is fetched by its name in the graph.
    upload(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), pos);
    // Null for a single token without padding. The width is read from the tensor because padding
    // can make it larger than n_past + n.
    if (g.causal_mask != nullptr)
      upload(g.causal_mask, causal_mask(static_cast<int>(g.causal_mask->ne[0]), n, n_past));
    if (g.cross_mask != nullptr) upload(g.cross_mask, cross_mask(s->kv.n_cross_padded, n, T));
    EXPECT_TRUE(compute(*s, g.graph));
    return download(g.output);
  }
  std::vector<float> step(int32_t token, int pos, int max_n_kv, int T) {
    // The session's compute context is reused, so the tensors of the previous graph are gone after
    // this; what persists between steps is in s->kv.
    EXPECT_TRUE(w::ensure_compute_ctx(*s, 8u << 20));
    w::WhisperStepGraph g = w::build_step(s->compute_ctx, m->weights, m->hparams, s->kv, max_n_kv, T, GetParam());
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    EXPECT_TRUE(alloc(*s, *m, g.graph));
    upload(g.token_id, std::vector<int32_t>{token});
    upload(g.pos_id, std::vector<int32_t>{pos});
    upload(g.kv_idx, std::vector<int64_t>{pos});
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv));
    // Slots up to and including pos are open. With pos 2 and a window of 8, slots 3 to 7 are
    // closed because nothing has been written there.
    for (int j = 0; j < max_n_kv; ++j)
      mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(j <= pos ? 0.0f : -INFINITY);
    upload(g.mask, mask);
    if (g.cross_mask != nullptr) upload(g.cross_mask, cross_mask(static_cast<int>(g.cross_mask->ne[0]), 1, T));
    EXPECT_TRUE(compute(*s, g.graph));
    std::vector<float> raw = download(g.logits);
    return raw;
  }

  Loaded* l = nullptr;
  WhisperModel* m = nullptr;
  SessionPtr session;
  WhisperSession* s = nullptr;
};

// Log soft-max of raw logits, for comparing step rows with the reference.
std::vector<double> log_softmax(const std::vector<float>& raw) {
  // Subtracting the maximum first keeps each exponent at or below 0, so exp cannot overflow. Two
  // equal logits of 1000 give z = 2 and about -0.693 each, where exp(1000) would already be
  // infinite.
  double mx = -INFINITY;
  for (float v : raw) mx = std::max(mx, static_cast<double>(v));
  double z = 0.0;
  for (float v : raw) z += std::exp(v - mx);
  std::vector<double> out(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) out[i] = raw[i] - mx - std::log(z);
  return out;
}

// The length is taken from a, so b must be at least as long.
double row_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double m = 0.0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

TEST_P(WhisperGraphs, EncoderMatchesReferenceAtFullAndShortWindows) {
  for (int frames : {200, 60}) {
    SCOPED_TRACE(frames);
    int T = 0;
    Rows got = encode(frames, &T);
    ASSERT_EQ(T, frames / 2);
    // The reference gets the identical mel, reproduced from the seed used inside encode.
    Rows want = l->ref->encode(random_mel(80, frames, 11), frames);
    ASSERT_EQ(want.size(), static_cast<size_t>(T));
    double worst = 0.0;
    for (int t = 0; t < T; ++t) worst = std::max(worst, row_diff(got[static_cast<size_t>(t)], want[static_cast<size_t>(t)]));
    EXPECT_LT(worst, 2e-3);
  }
}

TEST_P(WhisperGraphs, CrossCacheHoldsProjectionsAndZeroPadding) {
  int T = 0;
  Rows enc = encode(60, &T);
  fill_cross(T);
  ASSERT_EQ(s->kv.n_cross_padded, 256);
  const std::vector<float> k = download(s->kv.kv_cross_k);
  const std::vector<float> v = download(s->kv.kv_cross_v);
  for (int layer = 0; layer < 2; ++layer) {
    // The expected projections start from the engine's own encoder output, so just the
    // projection's error is measured and the bound can be as tight as 1e-4.
    Rows rk = l->ref->cross_k(layer, enc);
    Rows rv = l->ref->cross_v(layer, enc);
    // Layers follow one another at the padded width, not at T: layer 1 starts at float 256 * 64 =
    // 16384.
    const size_t base = static_cast<size_t>(layer) * 256 * 64;
    for (int t = 0; t < T; ++t) {
      EXPECT_LT(max_diff(&k[base + static_cast<size_t>(t) * 64], rk[static_cast<size_t>(t)]), 1e-4);
      EXPECT_LT(max_diff(&v[base + static_cast<size_t>(t) * 64], rv[static_cast<size_t>(t)]), 1e-4);
    }
    // Columns 30 to 255 must be exactly zero, with no tolerance: they were never written after the
    // cache was cleared.
    for (size_t i = base + static_cast<size_t>(T) * 64; i < base + 256 * 64; ++i) {
      ASSERT_EQ(k[i], 0.0f);
      ASSERT_EQ(v[i], 0.0f);
    }
  }
}

TEST_P(WhisperGraphs, FullDecoderMatchesReference) {
  int T = 0;
  Rows enc = encode(60, &T);
  // build_decoder takes the encoder output as an input tensor and uses no cache, so the rows are
  // flattened back into one float array.
  std::vector<float> enc_host(static_cast<size_t>(T) * 64);
  for (int t = 0; t < T; ++t)
    for (int j = 0; j < 64; ++j) enc_host[static_cast<size_t>(t * 64 + j)] = static_cast<float>(enc[static_cast<size_t>(t)][static_cast<size_t>(j)]);
  for (const std::vector<int32_t>& tokens :
       {std::vector<int32_t>{testkit::kWhisperSot}, std::vector<int32_t>{testkit::kWhisperSot, 50259, 50359, 300, 7}}) {
    SCOPED_TRACE(tokens.size());
    ASSERT_TRUE(w::ensure_compute_ctx(*s, 16u << 20));
    const int n = static_cast<int>(tokens.size());
    w::WhisperDecoderGraph g = w::build_decoder(s->compute_ctx, m->weights, m->hparams, n, T, GetParam());
    ASSERT_NE(g.graph, nullptr);
    // A one-token sequence has nothing to mask; the five-token case does.
    EXPECT_EQ(g.causal_mask != nullptr, n > 1);
    ASSERT_TRUE(alloc(*s, *m, g.graph));
    upload(g.token_ids, tokens);
    upload(g.encoder_out, enc_host);
    if (g.causal_mask != nullptr) upload(g.causal_mask, causal_mask(n, n, 0));
    ASSERT_TRUE(compute(*s, g.graph));
    const std::vector<float> got = download(g.logits);
    const Rows want = l->ref->decode(std::vector<int>(tokens.begin(), tokens.end()), enc);
    for (int i = 0; i < n; ++i)
      EXPECT_LT(max_diff(&got[static_cast<size_t>(i) * testkit::kWhisperVocab], want[static_cast<size_t>(i)]), 2e-3)
          << "token " << i;
  }
}

TEST_P(WhisperGraphs, PromptPassThenSingleTokensMatchTheFullDecoder) {
  int T = 0;
  Rows enc = encode(60, &T);
  const std::vector<int> tokens = {testkit::kWhisperSot, 50259, 50359, 300, 7, 256};
  // One full decode serves every comparison below: row i depends on tokens 0 to i alone, so it is
  // also the right answer for a pass that has just reached position i.
  const Rows want = l->ref->decode(tokens, enc);
  for (int pad : {0, 32}) {
    SCOPED_TRACE(pad);
    // The cache is dropped and filled again so that the second padding case cannot read self
    // entries left by the first.
    w::kv_cache_free(s->kv);
    fill_cross(T);
    const std::vector<float> prompt = decoder_kv({tokens[0], tokens[1], tokens[2]}, 0, T, pad);
    ASSERT_EQ(prompt.size(), 3u * testkit::kWhisperVocab);
    for (int i = 0; i < 3; ++i)
      EXPECT_LT(max_diff(&prompt[static_cast<size_t>(i) * testkit::kWhisperVocab], want[static_cast<size_t>(i)]), 2e-3);
    // Each pass adds one token at position i and relies on the cache for the earlier ones, so the
    // order cannot change.
    for (int i = 3; i < 6; ++i) {
      const std::vector<float> one = decoder_kv({tokens[static_cast<size_t>(i)]}, i, T, pad);
      ASSERT_EQ(one.size(), static_cast<size_t>(testkit::kWhisperVocab));
      EXPECT_LT(max_diff(one.data(), want[static_cast<size_t>(i)]), 2e-3) << "token " << i;
    }
  }
}

TEST_P(WhisperGraphs, StepGraphMatchesThePerStepPass) {
  int T = 0;
  Rows enc = encode(60, &T);
  const std::vector<int> tokens = {testkit::kWhisperSot, 50259, 50359, 300, 7};
  const Rows want = l->ref->decode(tokens, enc);
  fill_cross(T);
  // Run for its effect on the self cache, which then holds positions 0 and 1; the returned rows
  // are not needed.
  decoder_kv({tokens[0], tokens[1]}, 0, T, 0);
  for (int pos = 2; pos < 5; ++pos) {
    const std::vector<float> raw = step(tokens[static_cast<size_t>(pos)], pos, 8, T);
    ASSERT_EQ(raw.size(), static_cast<size_t>(testkit::kWhisperVocab));
    // The step graph ends at raw logits while the reference gives log-probabilities, so the row is
    // normalised first.
    EXPECT_LT(row_diff(log_softmax(raw), want[static_cast<size_t>(pos)]), 2e-3) << "position " << pos;
  }
}

INSTANTIATE_TEST_SUITE_P(Attention, WhisperGraphs, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "flash" : "softmax"; });

// F16 matrices and convolutions: the same paths within a looser bound.
TEST(WhisperGraphsHalf, EncoderAndStepWithinLooserBound) {
  // This test is outside the WhisperGraphs fixture, so it cannot count on that suite's setup
  // having run, for instance when a filter selects it alone.
  testkit::init_cpu_only_backends();
  Loaded& l = loaded(GGML_TYPE_F16);
  WhisperModel* m = as_whisper(l.model);
  ASSERT_NE(m, nullptr);
  SessionPtr session = open_session(l.model.get());
  WhisperSession* s = as_whisper(session);
  const std::vector<float> mel = random_mel(80, 60, 5);
  int T = 0;
  ASSERT_EQ(w::encode(*s, *m, mel.data(), 80, 60, true, &T), 0);
  const std::vector<float> host = download(s->enc_out);
  Rows enc(static_cast<size_t>(T), std::vector<double>(64));
  const Rows want_enc = l.ref->encode(mel, 60);
  double worst = 0.0;
  for (int t = 0; t < T; ++t) {
    // The engine's rows are kept in double form as well, since they are the encoder input for the
    // reference decoder at the end.
    for (int j = 0; j < 64; ++j) enc[static_cast<size_t>(t)][static_cast<size_t>(j)] = host[static_cast<size_t>(t * 64 + j)];
    worst = std::max(worst, row_diff(enc[static_cast<size_t>(t)], want_enc[static_cast<size_t>(t)]));
  }
  EXPECT_LT(worst, 5e-2);
  // The cache is F16 too, so the cross projections are rounded once more when stored.
  ASSERT_TRUE(w::kv_cache_init(s->kv, m->devices.primary, 16, T, 64, 2, GGML_TYPE_F16));
  ASSERT_TRUE(w::ensure_compute_ctx(*s, 8u << 20));
  w::WhisperDecoderGraph cg = w::build_cross_kv(s->compute_ctx, m->weights, m->hparams, s->kv, s->enc_out, T);
  ASSERT_TRUE(alloc(*s, *m, cg.graph));
  ASSERT_TRUE(compute(*s, cg.graph));
  // The cross projections already sit in s->kv, so the context can be prepared afresh for the step
  // graph.
  ASSERT_TRUE(w::ensure_compute_ctx(*s, 8u << 20));
  w::WhisperStepGraph g = w::build_step(s->compute_ctx, m->weights, m->hparams, s->kv, 4, T, true);
  ASSERT_TRUE(alloc(*s, *m, g.graph));
  upload(g.token_id, std::vector<int32_t>{testkit::kWhisperSot});
  upload(g.pos_id, std::vector<int32_t>{0});
  upload(g.kv_idx, std::vector<int64_t>{0});
  // A window of 4 at position 0: the first slot is open and the three unwritten ones are closed.
  upload(g.mask, std::vector<ggml_fp16_t>{ggml_fp32_to_fp16(0.0f), ggml_fp32_to_fp16(-INFINITY),
                                          ggml_fp32_to_fp16(-INFINITY), ggml_fp32_to_fp16(-INFINITY)});
  // Uploaded without a null check, because 30 encoder positions are padded to 256 columns and the
  // mask therefore exists.
  upload(g.cross_mask, cross_mask(static_cast<int>(g.cross_mask->ne[0]), 1, T));
  ASSERT_TRUE(compute(*s, g.graph));
  const Rows want = l.ref->decode({testkit::kWhisperSot}, enc);
  // Only the decoder's deviation counts here, since both sides use the engine's encoder rows.
  EXPECT_LT(row_diff(log_softmax(download(g.logits)), want[0]), 5e-2);
}

}  // namespace
