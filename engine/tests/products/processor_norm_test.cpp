#include "processor_products.hpp"

#include "graph_helpers.hpp"
#include "kit/engine/block_rig.hpp"
#include "kit/engine/causal_reference.hpp"
#include "products/gemm.hpp"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

namespace transcribe {
namespace {

using testkit::random_values;

struct Case {
  int64_t n, rows, batches;  // row length, rows per batch, batches
  int64_t pad;               // extra floats after every row (a strided view)
  bool bias;
  float offset;  // added to every value: a mean far from zero
  int threads;
};

// Row lengths that eight does not divide (and shorter than eight), one row,
// many rows over batches, strided rows, with and without a bias.
const Case kCases[] = {
    {512, 37, 1, 0, true, 0.0f, 3},   {5, 1, 1, 0, true, 0.0f, 1},    {1, 4, 1, 0, true, 0.0f, 2},
    {383, 300, 1, 0, false, 0.5f, 8}, {1001, 17, 3, 0, true, 0.0f, 4}, {64, 50, 2, 9, true, 3.0f, 5},
    {1024, 1, 1, 0, false, 0.0f, 8},  {13, 7, 2, 3, false, -2.0f, 2},
};

struct Outputs {
  std::vector<float> fused, unfused, normalised;
};

// The fused node and ggml's three operations over the same values, at
// `threads` threads.
Outputs run_both(const Case& c, int threads, uint32_t seed) {
  Outputs out;
  testkit::Rig rig;
  testkit::set_threads(rig.backend(), threads);
  ggml_tensor* w = rig.weight(GGML_TYPE_F32, {c.n}, random_values(static_cast<size_t>(c.n), seed));
  ggml_tensor* b = c.bias ? rig.weight(GGML_TYPE_F32, {c.n}, random_values(static_cast<size_t>(c.n), seed + 1))
                          : nullptr;
  rig.commit();
  ggml_context* ctx = rig.begin();
  std::vector<float> values = random_values(static_cast<size_t>((c.n + c.pad) * c.rows * c.batches), seed + 2);
  for (float& v : values) v = v * 4.0f + c.offset;
  ggml_tensor* full = rig.input_f({c.n + c.pad, c.rows, c.batches}, values);
  ggml_tensor* x = ggml_view_3d(ctx, full, c.n, c.rows, c.batches, full->nb[1], full->nb[2], 0);
  ggml_tensor* fused = processor_layer_norm(ctx, x, w, b, 1e-5f);
  EXPECT_NE(fused, nullptr);
  if (fused == nullptr) return out;
  EXPECT_TRUE(is_processor_layer_norm(fused));
  ggml_tensor* normalised = ggml_norm(ctx, x, 1e-5f);
  ggml_tensor* unfused = ggml_mul(ctx, normalised, w);
  if (b != nullptr) unfused = ggml_add(ctx, unfused, b);
  rig.run({fused, unfused, normalised});
  out.fused = testkit::get_floats(fused);
  out.unfused = testkit::get_floats(unfused);
  out.normalised = testkit::get_floats(normalised);
  if (b != nullptr) {
    // The bias's share of each output's magnitude, for the bound below.
    const std::vector<float> bias = testkit::get_floats(b);
    const std::vector<float> weight = testkit::get_floats(w);
    for (size_t i = 0; i < out.normalised.size(); ++i) {
      const size_t j = i % static_cast<size_t>(c.n);
      out.normalised[i] = std::fabs(out.normalised[i] * weight[j]) + std::fabs(bias[j]);
    }
  } else {
    const std::vector<float> weight = testkit::get_floats(w);
    for (size_t i = 0; i < out.normalised.size(); ++i)
      out.normalised[i] = std::fabs(out.normalised[i] * weight[i % static_cast<size_t>(c.n)]);
  }
  return out;
}

// The fused node rounds as ggml's normalisation, product and sum do; only
// the order of the mean's double sum may differ, which moves an output by
// at most a few units in the last place of its terms.
TEST(ProcessorLayerNorm, MatchesGgmlsThreeOperationsAndKeepsItsBitsAtEveryThreadCount) {
  if (!products::gemm_available()) GTEST_SKIP() << "the processor lacks AVX2 with FMA and F16C";
  uint32_t seed = 5;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " rows=" << c.rows << "x" << c.batches << " pad=" << c.pad
                                    << " bias=" << c.bias << " offset=" << c.offset << " threads=" << c.threads);
    const Outputs many = run_both(c, c.threads, seed);
    const Outputs one = run_both(c, 1, seed);
    seed += 3;
    ASSERT_EQ(many.fused.size(), many.unfused.size());
    ASSERT_FALSE(many.fused.empty());
    double worst = 0.0;
    size_t differing = 0;
    for (size_t i = 0; i < many.fused.size(); ++i) {
      const double scale = std::max(static_cast<double>(many.normalised[i]), 1e-30);
      worst = std::max(worst, std::fabs(static_cast<double>(many.fused[i]) - many.unfused[i]) / scale);
      if (many.fused[i] != many.unfused[i]) ++differing;
    }
    EXPECT_LE(worst, 4.0 * FLT_EPSILON) << differing << " of " << many.fused.size() << " outputs differ";
    EXPECT_EQ(std::memcmp(many.fused.data(), one.fused.data(), many.fused.size() * sizeof(float)), 0);
  }
}

// layer_norm() takes the fused node only where it fits and builds ggml's
// operations everywhere else.
TEST(ProcessorLayerNorm, LayerNormFusesOnlyWhereTheNodeFits) {
  if (!products::gemm_available()) GTEST_SKIP() << "the processor lacks AVX2 with FMA and F16C";
  testkit::Rig rig;
  ggml_tensor* w = rig.weight(GGML_TYPE_F32, {16}, random_values(16, 1));
  ggml_tensor* b = rig.weight(GGML_TYPE_F32, {16}, random_values(16, 2));
  ggml_tensor* w_f16 = rig.weight(GGML_TYPE_F16, {16}, random_values(16, 3));
  ggml_tensor* w_short = rig.weight(GGML_TYPE_F32, {8}, random_values(8, 4));
  rig.commit();
  ggml_init_params unbacked_params{ggml_tensor_overhead() * 4, nullptr, true};
  ggml_context* unbacked = ggml_init(unbacked_params);
  ggml_tensor* loose = ggml_new_tensor_1d(unbacked, GGML_TYPE_F32, 16);  // in no buffer: not the processor's
  ggml_context* ctx = rig.begin();
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 40);
  ggml_tensor* x_f16 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 16, 40);
  ggml_tensor* x_columns = ggml_transpose(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 40, 16));

  EXPECT_TRUE(is_processor_layer_norm(layer_norm(ctx, x, w, b)));
  EXPECT_TRUE(is_processor_layer_norm(layer_norm(ctx, x, w, nullptr)));
  struct Unfused {
    const char* what;
    ggml_tensor *x, *w, *b;
  };
  const Unfused unfused[] = {{"an F16 weight", x, w_f16, b},
                             {"a weight shorter than the row", x, w_short, nullptr},
                             {"a weight in no processor buffer", x, loose, b},
                             {"a bias in no processor buffer", x, w, loose},
                             {"F16 rows", x_f16, w, b},
                             {"rows that are not contiguous", x_columns, w, b}};
  for (const Unfused& u : unfused) {
    SCOPED_TRACE(u.what);
    ggml_tensor* y = layer_norm(ctx, u.x, u.w, u.b);
    EXPECT_FALSE(is_processor_layer_norm(y));
    EXPECT_EQ(y->op, u.b != nullptr ? GGML_OP_ADD : GGML_OP_MUL);
  }
  set_processor_products(false);
  EXPECT_FALSE(is_processor_layer_norm(layer_norm(ctx, x, w, b)));
  set_processor_products(true);
  ggml_free(unbacked);
}

}  // namespace
}  // namespace transcribe
