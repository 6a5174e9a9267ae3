// The vectorised depth-wise 2-D convolution node against ggml's own
// processor operator, bit for bit.
#include "processor_products.hpp"

#include "kit/engine/block_rig.hpp"
#include "kit/engine/causal_reference.hpp"
#include "products/gemm.hpp"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace transcribe {
namespace {

using testkit::random_values;

struct Case {
  int64_t w, h, c, n;    // maps [w, h, c, n]
  int64_t kw, kh;        // kernel
  int s0, s1, p0, p1, d0, d1;
  int threads;
  bool infinite_corner;  // the kernel's first tap is +inf: padding taps must be skipped, not added as zeros
};

// The stem's 3x3 stride-2 form with one and two columns of padding, odd
// extents, a width below one block of eight and ones of several blocks,
// stride 1, no padding, the 1-D time convolution of a conformer block
// (one row, padding along the width only), a stride and dilation whose
// phases take the general path, and padding wider than the map.
const Case kCases[] = {
    {37, 23, 3, 2, 3, 3, 2, 2, 1, 1, 1, 1, 4, false},  {64, 21, 2, 1, 3, 3, 2, 2, 2, 2, 1, 1, 3, false},
    {17, 11, 4, 1, 3, 3, 2, 2, 0, 0, 1, 1, 2, false},  {9, 5, 1, 1, 3, 3, 1, 1, 0, 0, 1, 1, 1, false},
    {130, 6, 2, 1, 3, 3, 1, 1, 1, 1, 1, 1, 4, false},  {1, 1, 2, 2, 3, 3, 2, 2, 1, 1, 1, 1, 2, false},
    {50, 1, 5, 2, 9, 1, 1, 1, 4, 0, 1, 1, 3, false},   {40, 13, 3, 1, 3, 2, 3, 2, 2, 1, 2, 3, 4, false},
    {5, 4, 2, 1, 3, 3, 1, 2, 4, 3, 1, 1, 2, false},    {101, 9, 2, 1, 3, 3, 2, 2, 2, 2, 1, 1, 4, false},
    {37, 23, 3, 2, 3, 3, 2, 2, 1, 1, 1, 1, 4, true},
};

struct Outputs {
  std::vector<float> node, ggml;
};

Outputs run_both(const Case& c, int threads, uint32_t seed) {
  Outputs out;
  testkit::Rig rig;
  testkit::set_threads(rig.backend(), threads);
  std::vector<float> taps = random_values(static_cast<size_t>(c.kw * c.kh * c.c), seed);
  if (c.infinite_corner)
    for (int64_t ch = 0; ch < c.c; ++ch) taps[static_cast<size_t>(ch * c.kw * c.kh)] = std::numeric_limits<float>::infinity();
  ggml_tensor* kernel = rig.weight(GGML_TYPE_F32, {c.kw, c.kh, 1, c.c}, taps);
  rig.commit();
  ggml_context* ctx = rig.begin();
  ggml_tensor* x = rig.input_f({c.w, c.h, c.c, c.n}, random_values(static_cast<size_t>(c.w * c.h * c.c * c.n), seed + 1));
  ggml_tensor* node = processor_conv_2d_dw(ctx, kernel, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, kernel);
  EXPECT_NE(node, nullptr);
  if (node == nullptr) return out;
  EXPECT_TRUE(is_processor_conv_2d_dw(node));
  ggml_tensor* reference = ggml_conv_2d_dw_direct(ctx, kernel, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
  EXPECT_EQ(std::vector<int64_t>(node->ne, node->ne + 4), std::vector<int64_t>(reference->ne, reference->ne + 4));
  rig.run({node, reference});
  out.node = testkit::get_floats(node);
  out.ggml = testkit::get_floats(reference);
  return out;
}

// Equal bits, or both NaN (whose payload the hardware picks).
size_t differing(const std::vector<float>& a, const std::vector<float>& b) {
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0 && !(std::isnan(a[i]) && std::isnan(b[i]))) ++n;
  return n;
}

TEST(ProcessorConv2dDw, MatchesGgmlsOperatorBitForBitAtEveryThreadCount) {
  if (!products::gemm_available()) GTEST_SKIP() << "the processor lacks AVX2 with FMA and F16C";
  uint32_t seed = 11;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "maps " << c.w << "x" << c.h << "x" << c.c << "x" << c.n << " kernel " << c.kw
                                    << "x" << c.kh << " stride " << c.s0 << "," << c.s1 << " pad " << c.p0 << ","
                                    << c.p1 << " dilation " << c.d0 << "," << c.d1 << " inf=" << c.infinite_corner);
    const Outputs many = run_both(c, c.threads, seed);
    const Outputs one = run_both(c, 1, seed);
    seed += 2;
    ASSERT_FALSE(many.node.empty());
    ASSERT_EQ(many.node.size(), many.ggml.size());
    EXPECT_EQ(differing(many.node, many.ggml), 0u) << "of " << many.node.size();
    EXPECT_EQ(differing(many.node, one.node), 0u) << "between " << c.threads << " threads and one";
  }
}

// Where the node does not apply the caller keeps ggml's operator.
TEST(ProcessorConv2dDw, RefusesWhatItDoesNotCompute) {
  if (!products::gemm_available()) GTEST_SKIP() << "the processor lacks AVX2 with FMA and F16C";
  testkit::Rig rig;
  ggml_tensor* kernel = rig.weight(GGML_TYPE_F32, {3, 3, 1, 4}, random_values(36, 1));
  ggml_tensor* kernel_f16 = rig.weight(GGML_TYPE_F16, {3, 3, 1, 4}, random_values(36, 2));
  ggml_tensor* tall = rig.weight(GGML_TYPE_F32, {1, products::kConv2dDwMostKernelRows + 1, 1, 4},
                                 random_values(static_cast<size_t>(4 * (products::kConv2dDwMostKernelRows + 1)), 3));
  rig.commit();
  ggml_init_params unbacked_params{ggml_tensor_overhead() * 4, nullptr, true};
  ggml_context* unbacked = ggml_init(unbacked_params);
  ggml_tensor* loose = ggml_new_tensor_4d(unbacked, GGML_TYPE_F32, 3, 3, 1, 4);  // in no buffer
  ggml_context* ctx = rig.begin();
  ggml_tensor* x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 20, 30, 4, 1);
  ggml_tensor* x_f16 = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 20, 30, 4, 1);
  ggml_tensor* x_swapped = ggml_permute(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 30, 20, 4, 1), 1, 0, 2, 3);

  EXPECT_TRUE(is_processor_conv_2d_dw(processor_conv_2d_dw(ctx, kernel, x, 2, 2, 1, 1, 1, 1, kernel)));
  EXPECT_TRUE(is_processor_conv_2d_dw(processor_conv_2d_dw(ctx, kernel_f16, x, 2, 2, 1, 1, 1, 1, kernel_f16)));
  struct Refused {
    const char* what;
    ggml_tensor *kernel, *x;
    int s, p, d;
    const ggml_tensor* witness;
  };
  const Refused refused[] = {{"F16 maps", kernel, x_f16, 2, 1, 1, kernel},
                             {"maps that are not contiguous", kernel, x_swapped, 2, 1, 1, kernel},
                             {"a witness in no processor buffer", kernel, x, 2, 1, 1, loose},
                             {"a kernel taller than the node takes", tall, x, 1, 0, 1, tall},
                             {"stride 0", kernel, x, 0, 1, 1, kernel},
                             {"negative padding", kernel, x, 1, -1, 1, kernel},
                             {"dilation 0", kernel, x, 1, 1, 0, kernel},
                             {"a kernel wider than the padded map", kernel, x, 1, 0, 15, kernel}};
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(processor_conv_2d_dw(ctx, r.kernel, r.x, r.s, r.s, r.p, r.p, r.d, r.d, r.witness), nullptr);
  }
  set_processor_products(false);
  EXPECT_EQ(processor_conv_2d_dw(ctx, kernel, x, 2, 2, 1, 1, 1, 1, kernel), nullptr);
  set_processor_products(true);
  ggml_free(unbacked);
}

}  // namespace
}  // namespace transcribe
