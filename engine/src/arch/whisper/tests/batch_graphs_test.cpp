// The batched graphs against the single ones on random tiny weights (flash
// attention on the CPU), the batched caches, and the window and capacity
// rules of the batch.
#include "graph_runner.hpp"

#include "arch/whisper/run.hpp"
#include "kit/engine/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace whisper_test;
namespace w = transcribe::whisper;

// Three utterances of different lengths are each encoded in a session of their own, and the
// encoder outputs are then packed into one zero-padded tensor for a single session with kRows
// rows. Setup leaves both sides with a filled cross cache, so the tests can hold a batched row
// against its single counterpart: first the cross projections, then the logits of eight decoding
// steps. Both sides follow the same order, which is cache, compute context, build, alloc, upload,
// compute. The last two tests need no such comparison: they check refusals, cache layouts and the
// integer rules for window and capacity.
constexpr int kRows = 3;
// The longest row must come first, because T[0] serves as the padded width of the batched tensors
// and a longer later row would overrun its slot.
const int kFrames[kRows] = {200, 160, 120};  // T_enc 100, 80, 60

// A linear congruential generator on wrapping 32-bit arithmetic, so a seed gives the same values
// on each run. The low 8 bits are dropped, and the remainder 0 to 19999 maps to -1.0 up to 0.9999;
// a remainder of 10000, for example, becomes 0.0.
std::vector<float> random_mel(int n, uint32_t seed) {
  std::vector<float> v(static_cast<size_t>(n));
  for (float& e : v) {
    seed = seed * 1664525u + 1013904223u;
    e = static_cast<float>((seed >> 8) % 20000u) / 10000.0f - 1.0f;
  }
  return v;
}

// Vectors of different length yield infinity, so a wrongly sized result fails any bound instead of
// passing on its common prefix. Values are widened before the subtraction to avoid float rounding
// in the difference.
double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  double m = a.size() == b.size() ? 0.0 : INFINITY;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::fabs(double{a[i]} - double{b[i]}));
  return m;
}

class WhisperBatchGraphs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
  void SetUp() override {
    ASSERT_EQ(load_file(testkit::whisper_gguf(testkit::small_whisper_fixture()), dir, model), 0);
    m = as_whisper(model);
    d = m->hparams.dec_d_model;
    // Each row gets its own session, since the encoder output and the caches live in the session
    // and the next row would replace them.
    for (int r = 0; r < kRows; ++r) {
      singles[r] = open_session(model.get());
      WhisperSession& s = *as_whisper(singles[r]);
      // The seed depends on the row, so rows swapped or mixed in the batch show up as a
      // difference.
      const std::vector<float> mel = random_mel(80 * kFrames[r], 5 + r);
      ASSERT_EQ(w::encode(s, *m, mel.data(), 80, kFrames[r], false, &T[r]), 0);
      enc[r] = download(s.enc_out);
      // The single cache of this utterance, with its cross projection.
      ASSERT_TRUE(w::kv_cache_init(s.kv, m->devices.primary, 16, T[r], d, 1, GGML_TYPE_F32));
      ASSERT_TRUE(w::ensure_compute_ctx(s, 8u << 20));
      // This graph reads the session's enc_out directly, so nothing is uploaded before compute.
      // The batched builder declares an encoder_out input instead, which is filled further down.
      w::WhisperDecoderGraph g = w::build_cross_kv(s.compute_ctx, m->weights, m->hparams, s.kv, s.enc_out, T[r]);
      ASSERT_TRUE(alloc(s, *m, g.graph));
      ASSERT_TRUE(compute(s, g.graph));
    }
    batched = open_session(model.get());
    b = as_whisper(batched);
    // Sixteen self positions cover the eight steps decoded below. The cross side takes T[0]
    // columns for each row, whatever the row's own length.
    ASSERT_TRUE(w::kv_cache_init_batched(b->kv, m->devices.primary, 16, T[0], d, 1, kRows, GGML_TYPE_F32));
    ASSERT_TRUE(w::ensure_compute_ctx(*b, 16u << 20));
    w::WhisperDecoderGraph g = w::build_cross_kv_batched(b->compute_ctx, m->weights, m->hparams, b->kv, T[0], kRows);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(alloc(*b, *m, g.graph));
    // Row r starts at r * d * T[0], and columns past its own length keep the initial zero. Row 1
    // fills 80 of its 100 columns and leaves 20 at zero.
    std::vector<float> in(static_cast<size_t>(d) * T[0] * kRows, 0.0f);
    for (int r = 0; r < kRows; ++r)
      std::copy(enc[r].begin(), enc[r].end(), in.begin() + static_cast<std::ptrdiff_t>(r) * d * T[0]);
    upload(g.encoder_out, in);
    ASSERT_TRUE(compute(*b, g.graph));
  }

  // One single step of row r; raw logits.
  std::vector<float> single_step(int r, int32_t token, int pos, int n_kv) {
    // Earlier tokens are known to this step only through the session's self cache, so a row's
    // steps must be called in ascending position order from 0.
    WhisperSession& s = *as_whisper(singles[r]);
    EXPECT_TRUE(w::ensure_compute_ctx(s, 8u << 20));
    w::WhisperStepGraph g = w::build_step(s.compute_ctx, m->weights, m->hparams, s.kv, n_kv, T[r], true);
    EXPECT_TRUE(alloc(s, *m, g.graph));
    upload(g.token_id, std::vector<int32_t>{token});
    // The position goes in twice, as a 32-bit pos_id and as the 64-bit kv_idx; the element types
    // must match those of the graph's inputs.
    upload(g.pos_id, std::vector<int32_t>{pos});
    upload(g.kv_idx, std::vector<int64_t>{pos});
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv));
    // The mask is added to attention scores: 0 keeps a slot and minus infinity removes it. With
    // n_kv 8 and pos 2, slots 0 to 2 are open and 3 to 7 closed, so unwritten cache slots cannot
    // contribute.
    for (int j = 0; j < n_kv; ++j) mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(j <= pos ? 0.0f : -INFINITY);
    upload(g.mask, mask);
    // The input is absent when the cross cache has no padding columns to hide.
    if (g.cross_mask != nullptr) upload(g.cross_mask, cross_mask(static_cast<int>(g.cross_mask->ne[0]), 1, T[r]));
    EXPECT_TRUE(compute(s, g.graph));
    return download(g.logits);
  }

  // The order of the members matters: they are destroyed in reverse, so the sessions go before the
  // model they were opened on, and the model before the folder that holds its file.
  testkit::TempFolder dir;
  ModelPtr model;
  WhisperModel* m = nullptr;
  int d = 0;
  SessionPtr singles[kRows];
  int T[kRows] = {};
  std::vector<float> enc[kRows];
  SessionPtr batched;
  WhisperSession* b = nullptr;
};

TEST_F(WhisperBatchGraphs, CrossRowsEqualSingleCachesAndPaddingStaysZero) {
  const std::vector<float> batch_k = download(b->kv.kv_cross_k);
  const std::vector<float> batch_v = download(b->kv.kv_cross_v);
  ASSERT_EQ(batch_k.size(), static_cast<size_t>(d) * T[0] * kRows);
  for (int r = 0; r < kRows; ++r) {
    SCOPED_TRACE(r);
    const WhisperSession& s = *as_whisper(singles[r]);
    const std::vector<float> k = download(s.kv.kv_cross_k);
    const std::vector<float> v = download(s.kv.kv_cross_v);
    // A batched row spans T[0] columns even when the utterance is shorter, so the offset uses the
    // padded width, while the single cache is indexed by t alone.
    const size_t row = static_cast<size_t>(r) * d * T[0];
    for (int t = 0; t < T[0]; ++t)
      for (int j = 0; j < d; ++j) {
        const size_t at = row + static_cast<size_t>(t) * d + static_cast<size_t>(j);
        // Past the utterance's own length a key must be zero. For row 2 that is columns 60 to 99.
        const float want_k = t < T[r] ? k[static_cast<size_t>(t) * d + static_cast<size_t>(j)] : 0.0f;
        const float want_v = t < T[r] ? v[static_cast<size_t>(t) * d + static_cast<size_t>(j)] : 0.0f;
        ASSERT_NEAR(batch_k[at], want_k, 1e-5) << t << " " << j;
        // Zero-padded input columns project to the bias alone.
        if (t < T[r]) {
          ASSERT_NEAR(batch_v[at], want_v, 1e-5) << t << " " << j;
        }
      }
  }
}

// Every input is written before every compute, as the batch hook does: the
// allocator lends an input's memory to later nodes once its last reader has
// run, so a cross mask uploaded once per graph is garbage from the second
// step on.
TEST_F(WhisperBatchGraphs, StepRowsEqualSingleStepsAcrossAWindowRebuild) {
  // The rows differ from the second token on, so a row that read another row's cache would produce
  // other logits.
  const int32_t tokens[kRows][8] = {{50258, 50259, 50359, 11, 12, 13, 14, 15},
                                    {50258, 50260, 50359, 21, 22, 23, 24, 25},
                                    {50258, 50261, 50359, 31, 32, 33, 34, 35}};
  // Starting at 4 forces one rebuild within the eight positions.
  int W = 4;
  w::WhisperStepGraph g;
  std::vector<ggml_fp16_t> self_mask;
  // Everything starts closed, then each row opens its own columns: row 2 opens 60 of 100, which
  // keeps attention off its zero padding.
  std::vector<ggml_fp16_t> xmask(static_cast<size_t>(kRows) * T[0], ggml_fp32_to_fp16(-INFINITY));
  for (int r = 0; r < kRows; ++r)
    for (int t = 0; t < T[r]; ++t) xmask[static_cast<size_t>(r) * T[0] + static_cast<size_t>(t)] = ggml_fp32_to_fp16(0.0f);
  auto build = [&] {
    ASSERT_TRUE(w::ensure_compute_ctx(*b, 32u << 20));
    g = w::build_step_batched(b->compute_ctx, m->weights, m->hparams, b->kv, W, T[0], kRows, true);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.n_kv, W);
    EXPECT_EQ(g.n_seq, kRows);
    ASSERT_TRUE(alloc(*b, *m, g.graph));
  };
  build();
  for (int p = 0; p < 8; ++p) {
    SCOPED_TRACE(p);
    // A window of W holds positions 0 to W - 1, so position 4 is the first that does not fit in 4.
    // Growth has to come before the self mask is sized, as the mask has W entries per row.
    if (p == W) {  // the window grows: a new graph over the same caches
      W *= 2;
      build();
    }
    self_mask.assign(static_cast<size_t>(kRows) * W, ggml_fp32_to_fp16(-INFINITY));
    for (int r = 0; r < kRows; ++r)
      for (int j = 0; j <= p; ++j) self_mask[static_cast<size_t>(r) * W + static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
    std::vector<int32_t> ids, pos;
    std::vector<int64_t> rows;
    for (int r = 0; r < kRows; ++r) {
      ids.push_back(tokens[r][p]);
      pos.push_back(p);
      rows.push_back(p);
    }
    upload(g.token_id, ids);
    upload(g.pos_id, pos);
    upload(g.kv_idx, rows);
    upload(g.mask, self_mask);
    upload(g.cross_mask, xmask);
    ASSERT_TRUE(compute(*b, g.graph));
    const std::vector<float> all = download(g.logits);
    const size_t V = static_cast<size_t>(m->hparams.vocab_size);
    ASSERT_EQ(all.size(), V * kRows);
    for (int r = 0; r < kRows; ++r) {
      // The single step uses a window of 8 from the start while the batch begins with 4, so
      // agreement also shows that closed slots have no influence.
      const std::vector<float> want = single_step(r, tokens[r][p], p, 8);
      // Logits lie row after row; row r occupies r * V up to, but not including, (r + 1) * V.
      const std::vector<float> got(all.begin() + static_cast<std::ptrdiff_t>(r * V),
                                   all.begin() + static_cast<std::ptrdiff_t>((r + 1) * V));
      EXPECT_LT(max_abs_diff(got, want), 1e-4) << "row " << r;
    }
  }
}

TEST_F(WhisperBatchGraphs, RefusalsAndCaches) {
  testkit::LogCapture log;
  ASSERT_TRUE(w::ensure_compute_ctx(*b, 32u << 20));
  w::WhisperStepGraph off = w::build_step_batched(b->compute_ctx, m->weights, m->hparams, b->kv, 8, T[0], kRows, false);
  EXPECT_EQ(off.graph, nullptr);
  EXPECT_TRUE(log.has(3, "whisper step(batched): requires flash path"));
  log.clear();
  // Zero rows is a quiet refusal: the graph is null and nothing is logged, yet the requested n_kv
  // and n_seq are still filled in. The log was cleared just before so that the emptiness check
  // covers this call and the next.
  w::WhisperStepGraph none = w::build_step_batched(b->compute_ctx, m->weights, m->hparams, b->kv, 8, T[0], 0, true);
  EXPECT_EQ(none.graph, nullptr);
  EXPECT_EQ(none.n_kv, 8);
  EXPECT_EQ(none.n_seq, 0);
  EXPECT_EQ(w::build_cross_kv_batched(b->compute_ctx, m->weights, m->hparams, b->kv, T[0], 0).graph, nullptr);
  EXPECT_TRUE(log.messages().empty()) << log.dump();

  // Names, sizes and a cleared buffer; the type refusal; one row is the
  // single form.
  w::WhisperKvCache kv;
  ASSERT_TRUE(w::kv_cache_init_batched(kv, m->devices.primary, 32, 50, d, 2, 4, GGML_TYPE_F16));
  EXPECT_STREQ(ggml_get_name(kv.kv_self_k), "kv_self_k_b");
  EXPECT_STREQ(ggml_get_name(kv.kv_self_v), "kv_self_v_b");
  EXPECT_STREQ(ggml_get_name(kv.kv_cross_k), "kv_cross_k_b");
  EXPECT_STREQ(ggml_get_name(kv.kv_cross_v), "kv_cross_v_b");
  EXPECT_EQ(ggml_nelements(kv.kv_self_k), int64_t{32} * d * 2 * 4);
  EXPECT_EQ(ggml_nelements(kv.kv_cross_v), int64_t{50} * d * 2 * 4);
  EXPECT_EQ(kv.kv_self_k->type, GGML_TYPE_F16);
  EXPECT_EQ(kv.n_seq, 4);
  EXPECT_EQ(kv.n_cross, 50);
  // With several rows the cross length stays at the 50 asked for; the single form below rounds the
  // same 50 up to 256.
  EXPECT_EQ(kv.n_cross_padded, 50);
  for (ggml_tensor* t : {kv.kv_self_k, kv.kv_cross_v})
    for (float x : download(t)) ASSERT_EQ(x, 0.0f);
  EXPECT_FALSE(w::kv_cache_init_batched(kv, m->devices.primary, 32, 50, d, 2, 4, GGML_TYPE_Q8_0));
  EXPECT_TRUE(log.has(3, "whisper kv_cache(batched): unsupported kv_type=8"));
  ASSERT_TRUE(w::kv_cache_init_batched(kv, m->devices.primary, 32, 50, d, 2, 1, GGML_TYPE_F32));
  EXPECT_STREQ(ggml_get_name(kv.kv_self_k), "kv_self_k");
  EXPECT_EQ(kv.n_seq, 1);
  EXPECT_EQ(kv.n_cross_padded, 256);
  // This cache is local to the test, so it has to be released here.
  w::kv_cache_free(kv);
}

TEST(WhisperBatchRules, WindowCapacityAndTemperatures) {
  EXPECT_EQ(transcribe::whisper_batch_capacity(4, 448), 448);
  // The second argument caps the result: 300 yields 1024 under a large limit but 448 when the
  // limit is 448.
  EXPECT_EQ(transcribe::whisper_batch_capacity(300, 1 << 20), 1024);
  EXPECT_EQ(transcribe::whisper_batch_capacity(300, 448), 448);
  EXPECT_EQ(transcribe::whisper_batch_capacity(0, 1 << 20), 256);
  int W = transcribe::whisper_batch_first_window(448);
  EXPECT_EQ(W, 64);
  std::vector<std::pair<int, int>> growth;
  // The window changes only when the position reaches its size: 64 at p = 64, 128 at 128 and 256
  // at 256, where doubling to 512 is cut to the limit of 448.
  for (int p = 0; p < 448; ++p) {
    const int grown = transcribe::whisper_batch_grow_window(W, p, 448);
    if (grown != W) growth.emplace_back(p, grown);
    W = grown;
  }
  EXPECT_EQ(growth, (std::vector<std::pair<int, int>>{{64, 128}, {128, 256}, {256, 448}}));
  // At the limit the window stays as it is, even for a position equal to its size.
  EXPECT_EQ(transcribe::whisper_batch_grow_window(448, 448, 448), 448);
  EXPECT_EQ(transcribe::whisper_batch_first_window(48), 32);
  // Steps of 0.2 from 0.0 up to 1.0 make six entries, so the final one must not be lost to float
  // rounding.
  const std::vector<float> t = transcribe::whisper_temperature_list(0.0f, 0.2f);
  ASSERT_EQ(t.size(), 6u);
  EXPECT_GE(t.back(), 1.0f);  // 0.8f + 0.2f rounds to 1.0f exactly
  EXPECT_LT(t.back(), 1.0001f);
}

}  // namespace
