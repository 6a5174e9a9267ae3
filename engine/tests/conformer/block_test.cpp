// The convolution module and the whole block against the reference: pads,
// caches, norms, time mask and batches; the block's three cache modes and
// its stage hook.
#include "conformer_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace conformer_test;
using namespace transcribe;
using testkit::Rig;

// Rows [T][C] of each item as floats [T, C, B] (time fastest).
std::vector<float> time_major(const std::vector<Rows>& items) {
  // Each channel is written as one run over time before the next begins: rows {{1, 2}, {3, 4}}
  // give 1, 3, 2, 4. The channel count comes from the first row, so an item must hold at least one
  // row.
  std::vector<float> out;
  for (const Rows& r : items)
    for (size_t c = 0; c < r[0].size(); ++c)
      for (const auto& row : r) out.push_back(static_cast<float>(row[c]));
  return out;
}
std::vector<double> time_major_d(const std::vector<Rows>& items) {
  // Goes through float first, so the reference values carry the same rounding as the tensor they
  // are compared with.
  const std::vector<float> f = time_major(items);
  return {f.begin(), f.end()};
}

struct ConvCase {
  const char* name;
  int kernel;
  // Both the module and the reference get these as they stand, -1 included. In a cached case
  // `left` is also the number of cached frames, so it must be positive there.
  int left, right;
  bool cache;
  bool layer_norm;
  bool time_mask;
  bool dw_direct;
  bool matmul;
  int batch;
};

class ConvModule : public ::testing::TestWithParam<ConvCase> {};

// Runs the module once on the whole batch and the reference once per item, then compares the
// joined outputs and, in cached cases, the frames left for the next call.
TEST_P(ConvModule, MatchesReference) {
  const ConvCase c = GetParam();
  ConformerRefDims d;
  d.kernel = c.kernel;
  const ConformerRefWeights ref = testkit::conformer_ref_weights(d, 9, true);
  Rig rig;
  const ConformerBlockWeights w = upload(rig, d, ref, GGML_TYPE_F32);
  const int T = 12, C = d.d_model, B = c.batch;
  std::vector<Rows> us, caches;
  std::vector<std::vector<double>> masks;
  for (int b = 0; b < B; ++b) {
    // The reference computes in double, so its inputs are first rounded to what the float tensor
    // holds. A seed per item keeps the items different, so mixing them up changes the result.
    us.push_back(as_float(random_rows(T, C, 80 + b)));
    // At least one row is made because `left` may be -1, which would turn into a huge size.
    // Uncached cases never use these rows.
    caches.push_back(as_float(random_rows(std::max(c.left, 1), C, 90 + b)));
    std::vector<double> m(static_cast<size_t>(T), 1.0);
    // The last 3 + b frames are masked out: of 12 frames, item 0 keeps 0 to 8 and item 1 keeps 0
    // to 7.
    for (int t = T - 3 - b; t < T; ++t) m[static_cast<size_t>(t)] = 0.0;
    masks.push_back(m);
  }
  ConformerBlockParams p = params(d);
  p.conv_pad_left = c.left;
  p.conv_pad_right = c.right;
  p.conv_norm_kind = c.layer_norm ? 1 : 0;
  p.dw_direct = c.dw_direct;
  p.pw_as_matmul = c.matmul;
  // Filled with 7 so that a cache the graph failed to write cannot pass for the expected frames.
  ggml_tensor* cache_out = c.cache ? rig.weight(GGML_TYPE_F32, {c.left, C, B}, std::vector<float>(c.left * C * B, 7.0f))
                                   : nullptr;
  if (cache_out != nullptr) rig.commit();
  ggml_context* ctx = rig.begin();
  p.graph = rig.graph();
  if (c.cache) {
    // The convolution cache is [time, channels, batch], so it needs the time-first order, while
    // the module's main input below is channels-first and uses `flatten`.
    p.conv_cache_in = rig.input_f({c.left, C, B}, time_major(caches));
    p.conv_cache_out = cache_out;
  }
  if (c.time_mask) {
    std::vector<float> m;
    for (const auto& row : masks) m.insert(m.end(), row.begin(), row.end());
    p.conv_time_mask = rig.input_f({T, 1, B}, m);
  }
  ggml_tensor* y = conformer_conv_module(ctx, rig.input_f({C, T, B}, flatten(us)), w, p);
  ASSERT_NE(y, nullptr);
  rig.run({y});
  std::vector<Rows> want, want_cache(static_cast<size_t>(B));
  for (int b = 0; b < B; ++b) {
    testkit::ConvRef cr;
    cr.pad_left = c.left;
    cr.pad_right = c.right;
    cr.layer_norm = c.layer_norm;
    // A null pointer switches the cache or the mask off in the reference, mirroring the parameters
    // left unset above.
    cr.cache = c.cache ? &caches[static_cast<size_t>(b)] : nullptr;
    cr.time_mask = c.time_mask ? &masks[static_cast<size_t>(b)] : nullptr;
    cr.cache_out = &want_cache[static_cast<size_t>(b)];
    want.push_back(testkit::ref_conv_module(d, ref, us[static_cast<size_t>(b)], cr));
  }
  // Padding must keep the length: kernel 9 with pads 8 and 0 gives 12 + 8 - 9 + 1 = 12 frames, and
  // kernel 3 with 2 and 0 gives 12 + 2 - 3 + 1 = 12.
  EXPECT_EQ(y->ne[1], T);
  EXPECT_LT(testkit::max_diff(testkit::get_floats(y), flatten_d(want)), 2e-4);
  if (cache_out != nullptr) {
    // Must hold before the next line, which reads the first row of the wanted cache to learn its
    // width.
    ASSERT_EQ(want_cache[0].size(), static_cast<size_t>(c.left));
    EXPECT_LT(testkit::max_diff(testkit::get_floats(cache_out), time_major_d(want_cache)), 1e-5);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ConvModule,
    ::testing::Values(ConvCase{"causal_cache_ln", 9, 8, 0, true, true, false, false, false, 1},
                      ConvCase{"causal_zeros_bn_batch2", 9, 8, 0, false, false, false, false, false, 2},
                      ConvCase{"causal_cache_batch2_direct", 9, 8, 0, true, false, true, true, false, 2},
                      ConvCase{"symmetric_bn_mask", 9, -1, -1, false, false, true, false, false, 1},
                      ConvCase{"symmetric_direct_matmul", 9, -1, -1, false, true, false, true, true, 1},
                      ConvCase{"kernel3_ln_batch2", 3, -1, -1, false, true, true, false, false, 2},
                      ConvCase{"kernel3_asymmetric", 3, 2, 0, false, false, false, false, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

enum class Cache { none, kv, attention_input };

struct Stages {
  std::vector<std::string> names;
  // Static, because the hook takes a plain function pointer; the Stages object comes back through
  // `user`.
  static void record(void* user, const char* name, ggml_tensor*) {
    static_cast<Stages*>(user)->names.emplace_back(name);
  }
};

class Block : public ::testing::TestWithParam<Cache> {};

TEST_P(Block, MatchesReferenceOverTheHistoryAndFillsTheCaches) {
  const Cache mode = GetParam();
  const ConformerRefDims d;
  const ConformerRefWeights ref = testkit::conformer_ref_weights(d, 11, true);
  Rig rig;
  const ConformerBlockWeights w = upload(rig, d, ref, GGML_TYPE_F32);
  const int T = 6, D = d.d_model, cached = 4, conv_left = d.kernel - 1;
  // The keys cover the cached frames as well as the new ones: 6 without a cache, 4 + 6 = 10 with
  // one. The relative positions then number 6 + 6 - 1 = 11 or 6 + 10 - 1 = 15.
  const int T_kv = mode == Cache::none ? T : T + cached;
  const int P = T + T_kv - 1;
  const Rows x = as_float(random_rows(T, D, 100));
  const Rows pos = as_float(random_rows(P, D, 101));
  const Rows k_cache = as_float(random_rows(cached, D, 102)), v_cache = as_float(random_rows(cached, D, 103));
  const Rows att_cache = as_float(random_rows(cached, D, 104));
  const Rows conv_cache = as_float(random_rows(conv_left, D, 105));
  // The four output tensors are created in each mode and committed before the graph begins; the
  // mode decides below which of them the block is given.
  ggml_tensor* k_out = rig.weight(GGML_TYPE_F32, {D, cached, 1}, std::vector<float>(D * cached, 0.0f));
  ggml_tensor* v_out = rig.weight(GGML_TYPE_F32, {D, cached, 1}, std::vector<float>(D * cached, 0.0f));
  ggml_tensor* att_out = rig.weight(GGML_TYPE_F32, {D, cached, 1}, std::vector<float>(D * cached, 0.0f));
  ggml_tensor* conv_out = rig.weight(GGML_TYPE_F32, {conv_left, D, 1}, std::vector<float>(conv_left * D, 0.0f));
  rig.commit();

  ConformerBlockParams p = params(d);
  p.use_flash = true;
  ggml_context* ctx = rig.begin();
  p.graph = rig.graph();
  testkit::BlockRef br;
  if (mode != Cache::none) {
    // In the key/value mode the attention-input cache only selects the
    // mode; the graph never reads it.
    p.att_cache_in = mode == Cache::kv ? k_out : rig.input_f({D, cached, 1}, flatten({att_cache}));
    p.att_cache_out = att_out;
    p.conv_pad_left = conv_left;
    p.conv_pad_right = 0;
    p.conv_cache_in = rig.input_f({conv_left, D, 1}, time_major({conv_cache}));
    p.conv_cache_out = conv_out;
    br.conv.pad_left = conv_left;
    br.conv.pad_right = 0;
    br.conv.cache = &conv_cache;
    br.att_cache = &att_cache;
  }
  if (mode == Cache::kv) {
    p.k_cache_in = rig.input_f({D, cached, 1}, flatten({k_cache}));
    p.v_cache_in = rig.input_f({D, cached, 1}, flatten({v_cache}));
    p.k_cache_out = k_out;
    p.v_cache_out = v_out;
    br.k_cache = &k_cache;
    br.v_cache = &v_cache;
  }
  Stages stages;
  // The hook keeps a pointer to `stages`, which must therefore outlive the call that builds the
  // block.
  const ConformerStageHook hook{&Stages::record, &stages};
  ggml_tensor* y = conformer_block(ctx, rig.input_f({D, T, 1}, flatten({x})), rig.input_f({D, P}, flatten({pos})), w,
                                   p, &hook);
  ASSERT_NE(y, nullptr);
  // Checked before the run: the hook fires while the graph is being built, not while it computes.
  EXPECT_EQ(stages.names, (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}));
  rig.run({y});
  Rows keys, values, history, conv_tail;
  // Has to be set before the reference runs, since that call fills `conv_tail`.
  br.conv.cache_out = &conv_tail;
  const Rows want = testkit::ref_conformer_block(d, ref, x, pos, br, &keys, &values, &history);
  // The soft-max path is taken whenever caches give separate keys.
  EXPECT_LT(testkit::max_diff(testkit::get_floats(y), flatten_d({want})), mode == Cache::none ? 1e-2 : 2e-4);
  // Keeps the newest `cached` rows, so of ten rows it returns 6 to 9; fewer than four rows would
  // step before the beginning.
  auto last = [&](const Rows& r) { return Rows(r.end() - cached, r.end()); };
  if (mode == Cache::kv) {
    EXPECT_LT(testkit::max_diff(testkit::get_floats(k_out), flatten_d({last(keys)})), 1e-4);
    EXPECT_LT(testkit::max_diff(testkit::get_floats(v_out), flatten_d({last(values)})), 1e-4);
  }
  if (mode == Cache::attention_input) {
    EXPECT_LT(testkit::max_diff(testkit::get_floats(att_out), flatten_d({last(history)})), 1e-4);
  }
  if (mode != Cache::none) {
    ASSERT_EQ(conv_tail.size(), static_cast<size_t>(conv_left));
    EXPECT_LT(testkit::max_diff(testkit::get_floats(conv_out), time_major_d({conv_tail})), 1e-4);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Block, ::testing::Values(Cache::none, Cache::kv, Cache::attention_input),
                         [](const auto& info) {
                           // These strings become part of the test names, which GoogleTest
                           // requires to be unique.
                           return std::string(info.param == Cache::none ? "no_cache"
                                              : info.param == Cache::kv ? "kv_cache"
                                                                        : "attention_input_cache");
                         });

}  // namespace
