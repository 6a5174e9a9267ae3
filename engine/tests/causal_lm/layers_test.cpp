// The decoder layer forms against the double-precision reference: prefill
// with and without the optional norms, both attention paths, steps and
// chunks after a prefill, the batched forms, and the cache layout.
#include "causal_lm/causal_lm.hpp"
#include "kit/engine/block_rig.hpp"
#include "kit/engine/causal_reference.hpp"
#include "kit/engine/log_capture.hpp"
#include "layer_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace causal_test;
using testkit::CausalRefDims;
using testkit::Rig;
using namespace transcribe;

// `out` bounds the error of the layer output, and `cache` bounds the error of the keys and values
// read back from the cache.
struct Tol {
  double out;
  double cache;
};
// Every type other than F32 gets the wide bounds. The tests here pass only F32 and F16, and with
// F16 both the matrices and the cache rows are rounded to half precision, while the reference
// keeps its double arithmetic.
Tol tolerance(ggml_type type) { return type == GGML_TYPE_F32 ? Tol{2e-4, 1e-4} : Tol{4e-2, 2e-2}; }

struct PrefillCase {
  ggml_type type;
  bool flash;
  bool qk_norm;
  bool ffn_scale;
  bool last_only;
};

// Each case is one combination of weight type, attention path, optional norms and output range,
// and the single test body below derives its expectations from those flags.
class Prefill : public ::testing::TestWithParam<PrefillCase> {};

// Prefills layer 1, sequence 1 of a cache with two layers and two sequences, so that a wrong layer
// or sequence offset lands in a slot the test can see. The output, the keys and the values are
// then compared with a double-precision pass over the same inputs.
TEST_P(Prefill, MatchesReferenceAndFillsItsSlot) {
  const PrefillCase c = GetParam();
  Rig rig;
  Layer l = make_layer(rig, c.type, c.qk_norm, c.ffn_scale);
  const CausalRefDims& d = l.dims;
  constexpr int T = 6;
  KvCache kv;
  // The context of 16 positions is longer than the 6 tokens written, so an offset that used the
  // token count as its stride would read the wrong rows. The cache takes the case's type, which
  // makes the F16 cases round the stored rows too.
  ASSERT_TRUE(kv_cache_init_batched(kv, rig.backend(), 16, d.head_dim, d.n_kv_head, kLayers, 2, c.type));
  const std::vector<float> x = testkit::random_values(static_cast<size_t>(T) * d.n_embd, 11);
  ggml_context* ctx = rig.begin();
  ggml_tensor* xin = rig.input_f({d.n_embd, T}, x);
  // Row i is zero for columns 0..i and minus infinity after that; row 2 of the 6 is 0 0 0 -inf
  // -inf -inf.
  ggml_tensor* mask = rig.input_f({T, T}, causal_mask(T, T, 0), GGML_TYPE_F16);
  ggml_tensor* pos = rig.input_raw(GGML_TYPE_I32, {T}, iota(T));
  // The last two values are the sequence to fill and the number of sequences in the cache. They
  // must agree with the 2 given at cache creation and with the sequence read back below.
  CausalBlockOptions opts{c.flash, c.last_only, 1, 2};
  ggml_tensor* y = causal_lm_block_prefill(ctx, rig.graph(), xin, l.w, l.hp, kv, 1, T, mask, pos, opts);
  // The builder reports a refusal by returning null, so this has to stop the test before the graph
  // is run.
  ASSERT_NE(y, nullptr);
  rig.run({y});
  // The reference reads the float weights in `l.ref`, not the ggml tensors, so the rounding of F16
  // matrices counts towards the measured error.
  const testkit::CausalRefResult ref = testkit::causal_ref_layer(d, l.ref, x, iota(T));
  const Tol tol = tolerance(c.type);
  // With `last_only` the output is the single row T - 1 = 5, but the cache checks below still
  // expect all six rows.
  const std::vector<double> want = c.last_only ? slice_d(ref.y, T - 1, 1, d.n_embd) : ref.y;
  EXPECT_LT(testkit::max_diff(testkit::get_floats(y), want), tol.out);
  EXPECT_LT(testkit::max_diff(cache_rows(kv, kv.k, l.hp, 1, 1, 0, T), ref.k), tol.cache);
  EXPECT_LT(testkit::max_diff(cache_rows(kv, kv.v, l.hp, 1, 1, 0, T), ref.v), tol.cache);
  // Nothing else of the cache was written.
  const std::vector<double> zeros(static_cast<size_t>(T) * d.n_kv_head * d.head_dim, 0.0);
  // The neighbours checked are the other sequence of the same layer and the same sequence of the
  // other layer. The comparison is exact, so it also depends on a new cache starting out as zeros.
  EXPECT_EQ(testkit::max_diff(cache_rows(kv, kv.k, l.hp, 1, 0, 0, T), zeros), 0.0);
  EXPECT_EQ(testkit::max_diff(cache_rows(kv, kv.k, l.hp, 0, 1, 0, T), zeros), 0.0);
  kv_cache_free(kv);
}

// The fields are type, flash, qk_norm, ffn_scale and last_only. F32 runs both attention paths with
// the optional norms off and on, and `last_only` once on each path; F16 runs both paths with both
// norms on.
INSTANTIATE_TEST_SUITE_P(
    Forms, Prefill,
    ::testing::Values(PrefillCase{GGML_TYPE_F32, false, false, false, false},
                      PrefillCase{GGML_TYPE_F32, true, false, false, false},
                      PrefillCase{GGML_TYPE_F32, false, true, true, false},
                      PrefillCase{GGML_TYPE_F32, true, true, true, false},
                      PrefillCase{GGML_TYPE_F32, true, false, false, true},
                      PrefillCase{GGML_TYPE_F32, false, true, false, true},
                      PrefillCase{GGML_TYPE_F16, false, true, true, false},
                      PrefillCase{GGML_TYPE_F16, true, true, true, false}));

// The parameter selects the attention path: true for flash, false for soft-max.
class Continuation : public ::testing::TestWithParam<bool> {};

// A prefill of 5 tokens, then 3 single steps, equals one pass over 8.
TEST_P(Continuation, StepsAfterPrefillEqualOneLongerPrefill) {
  const bool flash = GetParam();
  Rig rig;
  Layer l = make_layer(rig, GGML_TYPE_F32, true, false);
  const CausalRefDims& d = l.dims;
  constexpr int T = 5, N = 8;
  KvCache kv;
  ASSERT_TRUE(kv_cache_init(kv, rig.backend(), 16, d.head_dim, d.n_kv_head, kLayers, GGML_TYPE_F32));
  const std::vector<float> x = testkit::random_values(static_cast<size_t>(N) * d.n_embd, 12);
  // One reference pass over all 8 positions serves every comparison below, because under a causal
  // mask row p depends only on rows 0..p.
  const testkit::CausalRefResult ref = testkit::causal_ref_layer(d, l.ref, x, iota(N));
  {
    // Each pass builds its own graph, and earlier tokens reach a later pass only through `kv`. The
    // prefill therefore has to be run, not just built, before the first step.
    ggml_context* ctx = rig.begin();
    ggml_tensor* y = causal_lm_block_prefill(ctx, rig.graph(), rig.input_f({d.n_embd, T}, slice(x, 0, T, d.n_embd)), l.w,
                                             l.hp, kv, 0, T, rig.input_f({T, T}, causal_mask(T, T, 0), GGML_TYPE_F16),
                                             rig.input_raw(GGML_TYPE_I32, {T}, iota(T)), {flash, false, 0, 1});
    ASSERT_NE(y, nullptr);
    rig.run({y});
    EXPECT_LT(testkit::max_diff(testkit::get_floats(y), slice_d(ref.y, 0, T, d.n_embd)), 2e-4);
  }
  // Step p attends over p + 1 columns, its own included. For p = 5 that gives n_kv = 6, a mask row
  // of six zeros, rotary position 5 and cache row 5.
  for (int p = T; p < N; ++p) {
    const int n_kv = p + 1;
    ggml_context* ctx = rig.begin();
    ggml_tensor* y = causal_lm_block_step(
        ctx, rig.graph(), rig.input_f({d.n_embd, 1}, slice(x, p, 1, d.n_embd)), l.w, l.hp, kv, 0, n_kv,
        rig.input_f({n_kv, 1}, causal_mask(n_kv, 1, p), GGML_TYPE_F16), rig.input_raw(GGML_TYPE_I32, {1}, iota(1, p)),
        rig.input_raw(GGML_TYPE_I64, {1}, std::vector<int64_t>{p}), flash);
    ASSERT_NE(y, nullptr);
    rig.run({y});
    EXPECT_LT(testkit::max_diff(testkit::get_floats(y), slice_d(ref.y, p, 1, d.n_embd)), 2e-4) << "position " << p;
  }
  // Rows 0..4 come from the prefill and rows 5..7 from the steps, so this shows that both write by
  // the same layout.
  EXPECT_LT(testkit::max_diff(cache_rows(kv, kv.k, l.hp, 0, 0, 0, N), ref.k), 1e-4);
  EXPECT_LT(testkit::max_diff(cache_rows(kv, kv.v, l.hp, 0, 0, 0, N), ref.v), 1e-4);
  kv_cache_free(kv);
}

// Two chunks (3 then 4 tokens) with their masks equal one pass over 7.
TEST_P(Continuation, PrefillChunksEqualOnePrefill) {
  const bool flash = GetParam();
  Rig rig;
  Layer l = make_layer(rig, GGML_TYPE_F32, false, true);
  const CausalRefDims& d = l.dims;
  // `max_n_kv` is the row width of the mask helper's buffer. It is wider than either chunk needs,
  // so the rows have to be trimmed below.
  constexpr int N = 7, max_n_kv = 8;
  KvCache kv;
  ASSERT_TRUE(kv_cache_init(kv, rig.backend(), 8, d.head_dim, d.n_kv_head, kLayers, GGML_TYPE_F32));
  const std::vector<float> x = testkit::random_values(static_cast<size_t>(N) * d.n_embd, 13);
  const testkit::CausalRefResult ref = testkit::causal_ref_layer(d, l.ref, x, iota(N));
  // The pairs are tokens already cached and tokens in this chunk. The order matters, since the
  // second chunk attends to the three rows the first one wrote.
  for (auto [n_past, T_chunk] : {std::pair{0, 3}, std::pair{3, 4}}) {
    std::vector<ggml_fp16_t> mask16(static_cast<size_t>(max_n_kv) * T_chunk);
    ASSERT_TRUE(causal_lm_prefill_mask(mask16.data(), max_n_kv, T_chunk, n_past));
    // The chunk attends over n_kv = n_past + T_chunk columns of each row.
    std::vector<ggml_fp16_t> mask;
    const int n_kv = n_past + T_chunk;
    // The tensor expects rows of n_kv values with no gaps, while the helper's rows are 8 apart.
    // For the first chunk, row 1 is copied from elements 8..10; for the second, 7 of every 8
    // columns are kept.
    for (int i = 0; i < T_chunk; ++i)
      mask.insert(mask.end(), mask16.begin() + i * max_n_kv, mask16.begin() + i * max_n_kv + n_kv);
    // Cache rows are absolute positions in the sequence, not indices in the chunk: the second
    // chunk writes rows 3, 4, 5 and 6 and uses the same numbers as rotary positions.
    std::vector<int64_t> rows;
    for (int i = 0; i < T_chunk; ++i) rows.push_back(n_past + i);
    ggml_context* ctx = rig.begin();
    ggml_tensor* y = causal_lm_block_prefill_chunk(
        ctx, rig.graph(), rig.input_f({d.n_embd, T_chunk}, slice(x, n_past, T_chunk, d.n_embd)), l.w, l.hp, kv, 1,
        T_chunk, n_kv, rig.input_raw(GGML_TYPE_F16, {n_kv, T_chunk}, mask),
        rig.input_raw(GGML_TYPE_I32, {T_chunk}, iota(T_chunk, n_past)), rig.input_raw(GGML_TYPE_I64, {T_chunk}, rows),
        flash);
    ASSERT_NE(y, nullptr);
    rig.run({y});
    EXPECT_LT(testkit::max_diff(testkit::get_floats(y), slice_d(ref.y, n_past, T_chunk, d.n_embd)), 2e-4)
        << "chunk at " << n_past;
  }
  EXPECT_LT(testkit::max_diff(cache_rows(kv, kv.k, l.hp, 1, 0, 0, N), ref.k), 1e-4);
  kv_cache_free(kv);
}

INSTANTIATE_TEST_SUITE_P(Paths, Continuation, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "flash" : "softmax"; });

// Two sequences prefilled together, then one batched step with each
// sequence at its own position, equal the per-sequence passes.
TEST(CausalBatched, PrefillAndStepEqualPerSequenceForms) {
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    SCOPED_TRACE(ggml_type_name(type));
    Rig rig;
    Layer l = make_layer(rig, type, true, true);
    const CausalRefDims& d = l.dims;
    // The cache has exactly `n_kv` = 6 positions per sequence, so the batched step sees the full
    // context and must rely on its mask to hide rows that do not apply.
    constexpr int T = 4, B = 2, n_kv = 6;
    KvCache kv;
    ASSERT_TRUE(kv_cache_init_batched(kv, rig.backend(), n_kv, d.head_dim, d.n_kv_head, kLayers, B, type));
    // Each sequence has five token rows: the first four go to the prefill and the fifth feeds the
    // later step.
    const std::vector<float> x0 = testkit::random_values(static_cast<size_t>(T + 1) * d.n_embd, 21);
    const std::vector<float> x1 = testkit::random_values(static_cast<size_t>(T + 1) * d.n_embd, 22);
    std::vector<float> both = slice(x0, 0, T, d.n_embd);
    const std::vector<float> second = slice(x1, 0, T, d.n_embd);
    both.insert(both.end(), second.begin(), second.end());
    // Positions and rows restart for every sequence, giving 0 1 2 3 0 1 2 3, because a row index
    // counts within its own sequence.
    const BatchedPrefill in = batched_prefill(T, B);
    const std::vector<float>& mask = in.mask;
    const std::vector<int32_t>& pos = in.pos;
    const std::vector<int64_t>& rows = in.rows;
    const Tol tol = tolerance(type);
    {
      ggml_context* ctx = rig.begin();
      ggml_tensor* y = causal_lm_block_prefill_batched(
          ctx, rig.graph(), rig.input_f({d.n_embd, T * B}, both), l.w, l.hp, kv, 1, T, B,
          rig.input_f({T, T, 1, B}, mask, GGML_TYPE_F16), rig.input_raw(GGML_TYPE_I32, {T * B}, pos),
          rig.input_raw(GGML_TYPE_I64, {T, B}, rows), true);
      ASSERT_NE(y, nullptr);
      rig.run({y});
      const auto r0 = testkit::causal_ref_layer(d, l.ref, slice(x0, 0, T, d.n_embd), iota(T));
      const auto r1 = testkit::causal_ref_layer(d, l.ref, second, iota(T));
      std::vector<double> want = r0.y;
      want.insert(want.end(), r1.y.begin(), r1.y.end());
      EXPECT_LT(testkit::max_diff(testkit::get_floats(y), want), tol.out);
      // Sequence 1 is the one checked, since a form that wrote every item to the first slot would
      // still pass for sequence 0.
      EXPECT_LT(testkit::max_diff(cache_rows(kv, kv.k, l.hp, 1, 1, 0, T), r1.k), tol.cache);
    }
    // Sequence 0 continues at position 4; sequence 1 rewrites position 2.
    const std::vector<int> at{T, 2};
    std::vector<float> step_x = slice(x0, T, 1, d.n_embd);
    const std::vector<float> step_x1 = slice(x1, T, 1, d.n_embd);
    step_x.insert(step_x.end(), step_x1.begin(), step_x1.end());
    // Over six columns, sequence 0 opens 0..4 and sequence 1 opens 0..2. The closed columns 3..5
    // of sequence 1 include row 3, which still holds keys from the prefill and must not be
    // attended to.
    std::vector<float> step_mask = causal_mask(n_kv, 1, at[0]);
    const std::vector<float> m1 = causal_mask(n_kv, 1, at[1]);
    step_mask.insert(step_mask.end(), m1.begin(), m1.end());
    ggml_context* ctx = rig.begin();
    ggml_tensor* y = causal_lm_block_step_batched(
        ctx, rig.graph(), rig.input_f({d.n_embd, B}, step_x), l.w, l.hp, kv, 1, n_kv, B,
        rig.input_f({n_kv, B}, step_mask, GGML_TYPE_F16), rig.input_raw(GGML_TYPE_I32, {B}, std::vector<int32_t>{T, 2}),
        rig.input_raw(GGML_TYPE_I64, {1, B}, std::vector<int64_t>{T, 2}), true);
    ASSERT_NE(y, nullptr);
    rig.run({y});
    std::vector<float> seq0 = slice(x0, 0, T + 1, d.n_embd);
    // Sequence 1 is expected to behave as a three-token sequence: prefill tokens 0 and 1, then the
    // step token in place of token 2. Its reference pass therefore uses positions 0..2.
    std::vector<float> seq1 = slice(x1, 0, 2, d.n_embd);
    seq1.insert(seq1.end(), step_x1.begin(), step_x1.end());
    const auto r0 = testkit::causal_ref_layer(d, l.ref, seq0, iota(T + 1));
    const auto r1 = testkit::causal_ref_layer(d, l.ref, seq1, iota(3));
    std::vector<double> want = slice_d(r0.y, T, 1, d.n_embd);
    const std::vector<double> w1 = slice_d(r1.y, 2, 1, d.n_embd);
    want.insert(want.end(), w1.begin(), w1.end());
    EXPECT_LT(testkit::max_diff(testkit::get_floats(y), want), tol.out);
    EXPECT_LT(testkit::max_diff(cache_rows(kv, kv.k, l.hp, 1, 0, 0, T + 1), r0.k), tol.cache);
    // Only rows 0..2 are compared for sequence 1, as row 3 is left over from the prefill and has
    // no counterpart in the three-token reference.
    EXPECT_LT(testkit::max_diff(cache_rows(kv, kv.k, l.hp, 1, 1, 0, 3), r1.k), tol.cache);
    kv_cache_free(kv);
  }
}

// The builders are only called, never run: each call has to return null, and the first two also
// have to log their reason.
TEST(CausalBatched, FlashOnlyFormsRefuseTheSoftMaxPath) {
  testkit::LogCapture log;
  Rig rig;
  Layer l = make_layer(rig, GGML_TYPE_F32, false, false);
  const CausalRefDims& d = l.dims;
  KvCache kv;
  ASSERT_TRUE(kv_cache_init_batched(kv, rig.backend(), 8, d.head_dim, d.n_kv_head, kLayers, 2, GGML_TYPE_F16));
  ggml_context* ctx = rig.begin();
  // The inputs describe one token for each of two sequences, a shape both batched forms accept, so
  // the same tensors serve all the calls and the changed argument is what gets refused.
  ggml_tensor* x = rig.input_f({d.n_embd, 2}, std::vector<float>(2 * d.n_embd, 0.0f));
  ggml_tensor* pos = rig.input_raw(GGML_TYPE_I32, {2}, std::vector<int32_t>{0, 0});
  ggml_tensor* rows = rig.input_raw(GGML_TYPE_I64, {1, 2}, std::vector<int64_t>{0, 0});
  ggml_tensor* mask = rig.input_f({1, 1, 1, 2}, {0.0f, 0.0f}, GGML_TYPE_F16);
  EXPECT_EQ(causal_lm_block_prefill_batched(ctx, rig.graph(), x, l.w, l.hp, kv, 0, 1, 2, mask, pos, rows, false),
            nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "causal_lm block_prefill_batched: non-flash unsupported"));
  EXPECT_EQ(causal_lm_block_step_batched(ctx, rig.graph(), x, l.w, l.hp, kv, 0, 1, 2, mask, pos, rows, false),
            nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "causal_lm block_step_batched: non-flash path unsupported"));
  // Geometry a cache cannot hold is refused, never asserted.
  EXPECT_EQ(causal_lm_block_step_batched(ctx, rig.graph(), x, l.w, l.hp, kv, kLayers, 1, 2, mask, pos, rows, true),
            nullptr);
  EXPECT_EQ(causal_lm_block_step_batched(ctx, rig.graph(), x, l.w, l.hp, kv, 0, 9, 2, mask, pos, rows, true),
            nullptr);
  kv_cache_free(kv);
}

}  // namespace
