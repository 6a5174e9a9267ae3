/*
 * Runs the processor's product, finish, convolution, attention and GELU nodes on small random
 * tensors and compares them with slow scalar references in double or with the separate ggml
 * operations they stand for. Each test skips itself when gemm_available() is false. A typical case
 * opens a fresh rig, sets the thread count, places weights before commit(), then takes a context
 * from begin() for inputs and nodes, runs the graph and reads the floats back. References are
 * computed from as_stored() values, so the rounding of the storage type is not counted as an
 * error. set_processor_products() is state shared between tests: whoever turns it off must turn it
 * on again.
 */
#include "processor_products.hpp"

#include "graph_helpers.hpp"
#include "kit/engine/block_rig.hpp"
#include "kit/engine/causal_reference.hpp"
#include "products/gemm.hpp"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace transcribe {
namespace {

using testkit::random_values;

// The values a tensor of `type` holds for `v` (what the product reads).
std::vector<float> as_stored(ggml_type type, const std::vector<float>& v) {
  // F32 stores the values unchanged, so there is no round trip to make.
  if (type == GGML_TYPE_F32) return v;
  // The whole array is converted as one row, which matches a conversion row by row because the
  // Q8_0 cases have a k that is a multiple of the 32-value block. 96 values take 3 blocks of 34
  // bytes, 102 bytes in all. A Q8_0 case with another k would break this.
  std::vector<uint8_t> bytes(ggml_row_size(type, static_cast<int64_t>(v.size())));
  // Quantising and reading back puts the storage error into the reference as well, so the tests'
  // bounds have to cover the arithmetic alone.
  ggml_get_type_traits(type)->from_float_ref(v.data(), bytes.data(), static_cast<int64_t>(v.size()));
  std::vector<float> out(v.size());
  ggml_get_type_traits(type)->to_float(bytes.data(), out.data(), static_cast<int64_t>(v.size()));
  return out;
}

// max_diff() is given its reference in double; this lets float results of ggml operations serve as
// one.
std::vector<double> widened(const std::vector<float>& v) { return {v.begin(), v.end()}; }

// One shape of product. Rows of both operands are k long; the result has n values per row and m
// rows per batch. For Q8_0, k must be a multiple of 32, and b2 must be a multiple of a2 or the
// batch mapping of the reference no longer holds.
struct Case {
  ggml_type type;
  int64_t k, n, m;   // inner extent, columns of a (outputs), rows of b
  int64_t a2, b2;    // batches of a and b in the third extent (b2 a multiple)
  int64_t b3;        // batches of both in the fourth extent
  // With k = 96 and pad = 7, successive rows of b start 103 floats apart while 96 of them are
  // read.
  int64_t pad;       // extra floats after every row of b (a strided view)
  int threads;
  bool bias = false;  // a bias added by the product node
};

// Every extent a product meets: odd sizes that no block divides, fewer
// columns than threads, broadcast batches, strided rows, one to many
// threads, and the weight types ggml widens.
const Case kCases[] = {
    {GGML_TYPE_F32, 64, 48, 40, 1, 1, 1, 0, 1},
    {GGML_TYPE_F32, 37, 53, 71, 1, 1, 1, 0, 3, true},
    {GGML_TYPE_F32, 96, 5, 200, 1, 1, 1, 7, 8},
    {GGML_TYPE_F32, 64, 130, 150, 3, 6, 2, 3, 5},
    {GGML_TYPE_F16, 128, 96, 65, 1, 1, 1, 0, 4},
    {GGML_TYPE_F16, 40, 33, 33, 2, 2, 1, 1, 8},
    {GGML_TYPE_Q8_0, 96, 70, 48, 1, 1, 1, 0, 2, true},
    {GGML_TYPE_Q8_0, 64, 16, 100, 1, 4, 1, 0, 7},
    // Depths over several slices with a short last one; F16 and Q8_0
    // widened in slices; one packed block of 1024 columns and one past it.
    {GGML_TYPE_F32, 300, 256, 37, 1, 1, 1, 5, 6, true},
    {GGML_TYPE_F16, 520, 257, 61, 1, 1, 1, 0, 2, true},
    {GGML_TYPE_Q8_0, 544, 257, 13, 1, 2, 1, 3, 8, true},
    {GGML_TYPE_F32, 8, 600, 7, 1, 1, 1, 0, 4},
    {GGML_TYPE_F32, 40, 1024, 9, 1, 1, 1, 0, 1},
    {GGML_TYPE_Q8_0, 288, 1100, 13, 1, 1, 1, 2, 1, true},
};

// Compares each case with a triple loop in double that walks the same memory layout, stride and
// batches included. The reference shares no arithmetic with the kernel.
TEST(ProcessorProducts, EqualTheExactProductOverEveryShape) {
  if (!products::gemm_available()) GTEST_SKIP() << "the processor lacks AVX2 with FMA and F16C";
  // The seed moves on with each draw, so tensors differ from one another but a failing case
  // repeats with the same numbers.
  uint32_t seed = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << ggml_type_name(c.type) << " k=" << c.k << " n=" << c.n << " m=" << c.m
                                    << " batches " << c.a2 << "/" << c.b2 << "x" << c.b3 << " pad=" << c.pad
                                    << " threads=" << c.threads);
    testkit::Rig rig;
    testkit::set_threads(rig.backend(), c.threads);
    const std::vector<float> a_values = random_values(static_cast<size_t>(c.k * c.n * c.a2 * c.b3), seed++);
    const std::vector<float> b_values =
        random_values(static_cast<size_t>((c.k + c.pad) * c.m * c.b2 * c.b3), seed++);
    const std::vector<float> bias_values = random_values(static_cast<size_t>(c.n), seed++);
    // The bias has one value per column of a and is a single vector for all batches.
    ggml_tensor* a = rig.weight(c.type, {c.k, c.n, c.a2, c.b3}, a_values);
    ggml_tensor* bias = c.bias ? rig.weight(GGML_TYPE_F32, {c.n}, bias_values) : nullptr;
    rig.commit();
    ggml_context* ctx = rig.begin();
    ggml_tensor* b_full = rig.input_f({c.k + c.pad, c.m, c.b2, c.b3}, b_values);
    // The view keeps the strides of the padded tensor and narrows the row to k. A kernel that took
    // rows as k floats apart would read padding, which holds random values, and miss the bound.
    ggml_tensor* b = ggml_view_4d(ctx, b_full, c.k, c.m, c.b2, c.b3, b_full->nb[1], b_full->nb[2], b_full->nb[3], 0);
    // The shape has to be accepted before the node is built, so a refused case stops here and not
    // inside the product.
    ASSERT_TRUE(processor_mul_mat_fits(a, b));
    if (c.bias) {
      ASSERT_TRUE(bias_fits(a, bias));
    }
    ggml_tensor* y = processor_mul_mat(ctx, a, b, bias);
    // As in ggml's own product, the columns of a become the first extent and the rows of b the
    // second.
    ASSERT_EQ(y->ne[0], c.n);
    ASSERT_EQ(y->ne[1], c.m);
    rig.run({y});
    const std::vector<float> got = testkit::get_floats(y);

    const std::vector<float> stored = as_stored(c.type, a_values);
    std::vector<double> want(got.size());
    for (int64_t i3 = 0; i3 < c.b3; ++i3)
      for (int64_t i2 = 0; i2 < c.b2; ++i2) {
        // Several batches of b share one of a. With a2 = 3, b2 = 6, b3 = 2, each batch of a serves
        // 6 / 3 = 2 of b: i3 = 1, i2 = 5 gives 1 * 3 + 5 / 2 = 5, the last of the six batches of
        // a.
        const int64_t a_batch = i3 * c.a2 + i2 / (c.b2 / c.a2);
        for (int64_t r = 0; r < c.m; ++r)
          for (int64_t col = 0; col < c.n; ++col) {
            double sum = c.bias ? bias_values[static_cast<size_t>(col)] : 0.0;
            // Rows of a are packed k apart, rows of b are k + pad apart; the padding counts in the
            // index but is not summed.
            for (int64_t j = 0; j < c.k; ++j)
              sum += static_cast<double>(stored[static_cast<size_t>((a_batch * c.n + col) * c.k + j)]) *
                     b_values[static_cast<size_t>(((i3 * c.b2 + i2) * c.m + r) * (c.k + c.pad) + j)];
            want[static_cast<size_t>(((i3 * c.b2 + i2) * c.m + r) * c.n + col)] = sum;
          }
      }
    // Rounding errors of a sum of k random terms grow about with the square root of k, and the
    // bound follows: 8e-4 for k = 64, about 1.7e-3 for k = 300.
    EXPECT_LT(testkit::max_diff(got, want), 1e-4 * std::sqrt(static_cast<double>(c.k)));
  }
}

// Every output is summed in one order whatever the split over threads: a
// product's values are the same bits at every thread count (a transcript
// must not depend on the machine's cores).
TEST(ProcessorProducts, GiveTheSameBitsAtEveryThreadCount) {
  if (!products::gemm_available()) GTEST_SKIP() << "the processor lacks AVX2 with FMA and F16C";
  // k = 608 is 19 blocks of 32, so the same sizes serve F32 and Q8_0.
  const int64_t k = 608, n = 280, m = 97;  // a short last depth slice
  const std::vector<float> a_values = random_values(static_cast<size_t>(k * n), 31);
  // b has two batches and a has one, so the split over threads is also checked with a broadcast
  // left operand.
  const std::vector<float> b_values = random_values(static_cast<size_t>(k * m * 2), 32);
  const std::vector<float> bias_values = random_values(static_cast<size_t>(n), 33);
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(type));
    // Holds the result of one thread, the measure for the other counts; it starts anew for each
    // weight type because the types store different values.
    std::vector<float> first;
    for (int threads = 1; threads <= 8; ++threads) {
      SCOPED_TRACE(threads);
      testkit::Rig rig;
      testkit::set_threads(rig.backend(), threads);
      ggml_tensor* a = rig.weight(type, {k, n}, a_values);
      ggml_tensor* bias = rig.weight(GGML_TYPE_F32, {n}, bias_values);
      rig.commit();
      ggml_context* ctx = rig.begin();
      ggml_tensor* y = processor_mul_mat(ctx, a, rig.input_f({k, m, 2}, b_values), bias);
      rig.run({y});
      const std::vector<float> got = testkit::get_floats(y);
      // The loop must start at one thread, since that pass fills the reference. The comparison has
      // no tolerance: a difference in the last bit fails, and so does a NaN.
      if (threads == 1)
        first = got;
      else
        EXPECT_EQ(got, first);
    }
  }
}

// SiLU(w · x + b) as one node against the exact product's SiLU: blocks of
// columns a thread's share ends inside, several depth slices, no bias.
TEST(ProcessorProducts, SiluProductEqualsTheSiluOfTheProduct) {
  if (!products::gemm_available()) GTEST_SKIP() << "the processor lacks AVX2 with FMA and F16C";
  struct SiluCase {
    ggml_type type;
    int64_t k, n, m;
    int threads;
    bool bias;
  };
  // Q8_0 again needs k in whole blocks: 288 is 9 * 32.
  const SiluCase cases[] = {{GGML_TYPE_F32, 300, 75, 40, 3, true},
                            {GGML_TYPE_Q8_0, 288, 270, 33, 8, true},
                            {GGML_TYPE_F16, 64, 19, 64, 1, false}};
  uint32_t seed = 50;
  for (const SiluCase& c : cases) {
    SCOPED_TRACE(testing::Message() << ggml_type_name(c.type) << " k=" << c.k << " n=" << c.n << " m=" << c.m);
    testkit::Rig rig;
    testkit::set_threads(rig.backend(), c.threads);
    const std::vector<float> a_values = random_values(static_cast<size_t>(c.k * c.n), seed++);
    const std::vector<float> b_values = random_values(static_cast<size_t>(c.k * c.m), seed++);
    const std::vector<float> bias_values = random_values(static_cast<size_t>(c.n), seed++);
    ggml_tensor* w = rig.weight(c.type, {c.k, c.n}, a_values);
    ggml_tensor* bias = c.bias ? rig.weight(GGML_TYPE_F32, {c.n}, bias_values) : nullptr;
    rig.commit();
    ggml_context* ctx = rig.begin();
    ggml_tensor* y = graph::linear_silu(ctx, rig.input_f({c.k, c.m}, b_values), w, bias);
    // linear_silu() has to return the fused node here. Without this check a result put together
    // from separate operations could pass the comparison and the fused path would go untested.
    ASSERT_TRUE(is_processor_product(y));
    rig.run({y});
    const std::vector<float> got = testkit::get_floats(y);
    const std::vector<float> stored = as_stored(c.type, a_values);
    std::vector<double> want(got.size());
    for (int64_t r = 0; r < c.m; ++r)
      for (int64_t col = 0; col < c.n; ++col) {
        double sum = c.bias ? bias_values[static_cast<size_t>(col)] : 0.0;
        for (int64_t j = 0; j < c.k; ++j)
          sum += static_cast<double>(stored[static_cast<size_t>(col * c.k + j)]) *
                 b_values[static_cast<size_t>(r * c.k + j)];
        // SiLU is s times the sigmoid of s, written as one quotient. A sum of 2 gives 2 / (1 +
        // 0.1353) = 1.762; a large negative sum gives a value near zero.
        want[static_cast<size_t>(r * c.n + col)] = sum / (1.0 + std::exp(-sum));
      }
    // The slope of SiLU stays below about 1.1, so it hardly enlarges the error of the product and
    // the bound of the plain product still serves.
    EXPECT_LT(testkit::max_diff(got, want), 1e-4 * std::sqrt(static_cast<double>(c.k)));
  }
}

// A product with its finish as one node against the product and ggml's
// separate operations, the same bits: residual + scale * (w · x + b) with
// and without a bias, a scale of 1 (no multiply), batches and a residual
// read through a strided view; and the erf GELU of the product.
TEST(ProcessorProducts, FinishedProductsEqualTheirSeparateOperations) {
  if (!products::gemm_available()) GTEST_SKIP() << "the processor lacks AVX2 with FMA and F16C";
  // One fused finish. For gelu the residual is absent and scale is not used, and pad changes no
  // tensor of the graph.
  struct FinishCase {
    bool gelu;  // else the residual sum
    ggml_type type;
    int64_t k, n, m, batches, pad;
    int threads;
    bool bias;
    float scale;
  };
  const FinishCase cases[] = {{false, GGML_TYPE_F32, 300, 75, 40, 1, 0, 3, true, 0.5f},
                              {false, GGML_TYPE_Q8_0, 288, 270, 33, 1, 0, 8, true, 1.0f},
                              {false, GGML_TYPE_F16, 64, 19, 64, 1, 0, 1, false, 0.3f},
                              {false, GGML_TYPE_F32, 70, 48, 40, 2, 5, 4, true, 0.5f},
                              {true, GGML_TYPE_F16, 100, 37, 45, 2, 0, 3, true, 1.0f},
                              {true, GGML_TYPE_F32, 64, 300, 32, 1, 0, 1, false, 1.0f}};
  uint32_t seed = 90;
  for (const FinishCase& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.gelu ? "gelu " : "residual ") << ggml_type_name(c.type) << " k=" << c.k
                                    << " n=" << c.n << " m=" << c.m << " scale=" << c.scale);
    testkit::Rig rig;
    testkit::set_threads(rig.backend(), c.threads);
    const std::vector<float> a_values = random_values(static_cast<size_t>(c.k * c.n), seed++);
    const std::vector<float> b_values = random_values(static_cast<size_t>(c.k * c.m * c.batches), seed++);
    // Drawn for the gelu cases too, although they do not use it, so each case takes four seeds.
    const std::vector<float> r_values = random_values(static_cast<size_t>((c.n + c.pad) * c.m * c.batches), seed++);
    const std::vector<float> bias_values = random_values(static_cast<size_t>(c.n), seed++);
    ggml_tensor* w = rig.weight(c.type, {c.k, c.n}, a_values);
    ggml_tensor* bias = c.bias ? rig.weight(GGML_TYPE_F32, {c.n}, bias_values) : nullptr;
    rig.commit();
    ggml_context* ctx = rig.begin();
    ggml_tensor* x = rig.input_f({c.k, c.m, c.batches}, b_values);
    ggml_tensor* r = nullptr;
    if (!c.gelu) {
      // The residual is n wide but its rows are n + pad apart: 53 floats for n = 48 and pad = 5.
      // Adding it as if packed would mix in values of the padding.
      ggml_tensor* wide = rig.input_f({c.n + c.pad, c.m, c.batches}, r_values);
      r = ggml_view_3d(ctx, wide, c.n, c.m, c.batches, wide->nb[1], wide->nb[2], 0);
    }
    ggml_tensor* fused = c.gelu ? graph::linear_gelu(ctx, x, w, bias) : graph::linear_residual(ctx, x, w, bias, r, c.scale);
    // Proves that the left side of the comparison is the single node; otherwise both sides might
    // be the same chain of operations.
    ASSERT_TRUE(is_processor_product(fused));
    // The product alone, bias included, is the common start of the separate path; the finish is
    // then added by further nodes.
    ggml_tensor* y = graph::linear(ctx, x, w, bias);
    // A scale of 1 leaves out the multiply on this side as well, so both sides do the same steps.
    ggml_tensor* separate = c.gelu ? gelu_erf(ctx, y, w)
                                   : ggml_add(ctx, r, c.scale != 1.0f ? ggml_scale(ctx, y, c.scale) : y);
    rig.run({fused, separate});
    // Exact equality also fixes the rounding of the finish. The separate nodes round after the
    // multiply and again after the add; one fused multiply-add would round once. Multiplying by
    // 0.5 or 1 is exact for ordinary values, so the case with scale 0.3 is the one that can show
    // the difference.
    EXPECT_EQ(testkit::get_floats(fused), testkit::get_floats(separate));
  }
}

// The gated linear unit and the depth-wise convolution with its affine and
// SiLU, each one node, against the ggml operations they replace.
TEST(ProcessorProducts, FusedConvolutionStepsEqualTheirOperations) {
  if (!products::gemm_available()) GTEST_SKIP() << "the processor lacks AVX2 with FMA and F16C";
  // Sizes of one convolution step: taps is the length of the filter that each channel has for
  // itself, pad the zeros put before and after the time axis.
  struct ConvCase {
    int64_t channels, times, batch, taps;
    int pad;
    bool bias;
    int threads;
  };
  // Channel counts no vector fills, times no block divides, batches,
  // padding from none to more than the taps reach, and no bias.
  const ConvCase cases[] = {{16, 100, 1, 9, 4, true, 4},  {13, 37, 2, 5, 2, false, 3},
                            {24, 150, 1, 31, 15, true, 8}, {8, 20, 1, 3, 0, true, 1},
                            {8, 9, 1, 7, 5, true, 2}};
  uint32_t seed = 70;
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "C=" << c.channels << " T=" << c.times << " B=" << c.batch << " K=" << c.taps
                                    << " pad=" << c.pad);
    testkit::Rig rig;
    testkit::set_threads(rig.backend(), c.threads);
    // One filter per channel, taps first in memory; the middle extent of 1 says that channels are
    // not mixed.
    ggml_tensor* kernel = rig.weight(GGML_TYPE_F32, {c.taps, 1, c.channels},
                                     random_values(static_cast<size_t>(c.taps * c.channels), seed++));
    ggml_tensor* bias = rig.weight(GGML_TYPE_F32, {c.channels}, random_values(static_cast<size_t>(c.channels), seed++));
    ggml_tensor* scale =
        rig.weight(GGML_TYPE_F32, {c.channels}, random_values(static_cast<size_t>(c.channels), seed++));
    ggml_tensor* shift =
        rig.weight(GGML_TYPE_F32, {c.channels}, random_values(static_cast<size_t>(c.channels), seed++));
    rig.commit();
    ggml_context* ctx = rig.begin();
    // Each time step carries 2 * channels values: the first half is the signal, the second half
    // its gates.
    std::vector<float> y_values = random_values(static_cast<size_t>(2 * c.channels * c.times * c.batch), seed++);
    for (float& v : y_values) v *= 8.0f;  // the sigmoid's tails too
    ggml_tensor* y = rig.input_f({2 * c.channels, c.times, c.batch}, y_values);

    ggml_tensor* glu = glu_time_major(ctx, y, kernel);  // [T, C, B]
    // A null result would mean that no fused node was built, and the lines below read from it.
    ASSERT_NE(glu, nullptr);
    ASSERT_TRUE(is_processor_elementwise(glu));
    ggml_tensor* a = ggml_view_3d(ctx, y, c.channels, c.times, c.batch, y->nb[1], y->nb[2], 0);
    // The gates start channels floats into each row, 64 bytes for 16 channels, and keep the row
    // stride of y.
    ggml_tensor* gates = ggml_view_3d(ctx, y, c.channels, c.times, c.batch, y->nb[1], y->nb[2],
                                      static_cast<size_t>(c.channels) * sizeof(float));
    // The reference multiplies the signal by the sigmoid of the gates, then swaps the axes so that
    // time comes first, the layout of the fused node. ggml_cont packs the halves, whose rows lie 2
    // * channels apart.
    ggml_tensor* glu_ops = ggml_cont(
        ctx, ggml_transpose(ctx, ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, gates)))));

    ggml_tensor* b = c.bias ? bias : nullptr;
    // The input is glu_ops and not glu, so an error of the gated unit cannot hide or cause one in
    // the convolution.
    ggml_tensor* z = depthwise_affine_silu(ctx, glu_ops, kernel, b, scale, shift, c.pad, kernel);  // [C, T', B]
    ASSERT_NE(z, nullptr);
    ASSERT_TRUE(is_processor_elementwise(z));
    // A two-dimensional convolution of height 1 stands in for the one over time: stride and
    // dilation 1, padding on the time axis alone. The output has T + 2 * pad - K + 1 steps, 20 - 3
    // + 1 = 18 without padding and 9 + 10 - 7 + 1 = 13 with a padding of 5.
    ggml_tensor* d = ggml_conv_2d_dw_direct(ctx, ggml_reshape_4d(ctx, kernel, c.taps, 1, 1, c.channels),
                                            ggml_reshape_4d(ctx, glu_ops, c.times, 1, c.channels, c.batch), 1, 1,
                                            c.pad, 0, 1, 1);
    ggml_tensor* z_ops = ggml_reshape_3d(ctx, d, d->ne[0], c.channels, c.batch);
    // Time is still the first extent here, so the per-channel vectors are reshaped to a first
    // extent of 1 and broadcast along it.
    if (b != nullptr) z_ops = ggml_add(ctx, z_ops, ggml_reshape_3d(ctx, b, 1, c.channels, 1));
    // The order matters: bias before scale, scale before shift, SiLU last. A filter output of 2
    // with bias 1, scale 0.5 and shift -1 enters the SiLU as (2 + 1) * 0.5 - 1 = 0.5.
    z_ops = ggml_mul(ctx, z_ops, ggml_reshape_2d(ctx, scale, 1, c.channels));
    z_ops = ggml_add(ctx, z_ops, ggml_reshape_2d(ctx, shift, 1, c.channels));
    z_ops = ggml_silu(ctx, ggml_cont(ctx, ggml_transpose(ctx, z_ops)));
    // The values are compared by position, so the shapes have to agree first; equal totals with
    // swapped axes would not do.
    ASSERT_TRUE(ggml_are_same_shape(z, z_ops));
    rig.run({glu, glu_ops, z, z_ops});
    EXPECT_LT(testkit::max_diff(testkit::get_floats(glu), widened(testkit::get_floats(glu_ops))), 1e-6);
    // These values went through a sum of up to 31 taps and the affine, with more roundings than
    // the gated unit, and the bound is ten times wider.
    EXPECT_LT(testkit::max_diff(testkit::get_floats(z), widened(testkit::get_floats(z_ops))), 1e-5);
  }
}

// Builds nodes and looks at their op without computing anything, so the tensors need shapes, types
// and a placement but no data. It fixes when the builders choose the processor's node and when
// they fall back to ggml's.
TEST(ProcessorProducts, LinearTakesTheKernelOnlyForProcessorWeightsOverManyRows) {
  if (!products::gemm_available()) GTEST_SKIP() << "the processor lacks AVX2 with FMA and F16C";
  testkit::Rig rig;
  ggml_tensor* w = rig.weight(GGML_TYPE_F16, {64, 32}, random_values(64 * 32, 7));
  ggml_tensor* bias = rig.weight(GGML_TYPE_F32, {32}, random_values(32, 8));
  ggml_tensor* f16_bias = rig.weight(GGML_TYPE_F16, {32}, random_values(32, 9));
  rig.commit();
  // The last field is no_alloc: the context holds tensor headers without data or a buffer, which
  // gives a weight that is not on the processor.
  ggml_init_params unbacked_params{ggml_tensor_overhead() * 4, nullptr, true};
  ggml_context* unbacked = ggml_init(unbacked_params);
  ggml_tensor* loose = ggml_new_tensor_2d(unbacked, GGML_TYPE_F16, 64, 32);

  ggml_context* ctx = rig.begin();
  ggml_tensor* many = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, kProcessorProductMinRows);
  // One row below the limit, so the pair fixes the boundary itself: the limit is included.
  ggml_tensor* few = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, kProcessorProductMinRows - 1);
  // Batches of 8 rows are too few alone but reach the limit together. linear() counts them
  // together because they share one weight; the activation product further down counts 8 and falls
  // back.
  ggml_tensor* batched_few = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 8, 4);  // 32 rows in all
  ggml_tensor* f16_rows = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 64);

  EXPECT_TRUE(weight_on_processor(w));
  EXPECT_FALSE(weight_on_processor(loose));
  EXPECT_EQ(graph::linear(ctx, many, w, nullptr)->op, GGML_OP_CUSTOM);
  EXPECT_EQ(graph::linear(ctx, batched_few, w, nullptr)->op, GGML_OP_CUSTOM);
  EXPECT_EQ(graph::linear(ctx, few, w, nullptr)->op, GGML_OP_MUL_MAT);
  EXPECT_EQ(graph::linear(ctx, many, loose, nullptr)->op, GGML_OP_MUL_MAT);
  EXPECT_EQ(graph::linear(ctx, f16_rows, w, nullptr)->op, GGML_OP_MUL_MAT);
  // The product node adds a fitting bias itself; another stays an addition.
  ggml_tensor* with_bias = graph::linear(ctx, many, w, bias);
  EXPECT_TRUE(is_processor_product(with_bias));
  EXPECT_EQ(with_bias->src[2], bias);
  // An F16 bias does not fit the node, so the last operation becomes ggml's addition.
  EXPECT_EQ(graph::linear(ctx, many, w, f16_bias)->op, GGML_OP_ADD);
  EXPECT_EQ(graph::linear(ctx, few, w, bias)->op, GGML_OP_ADD);

  // Activation products count the rows of one batch: every batch has its
  // own left operand to widen.
  ggml_tensor* keys = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 100, 4);
  ggml_tensor* queries = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, kProcessorProductMinRows, 4);
  // The weight is no operand of this product; it tells which device the graph runs on, as the call
  // with loose shows.
  EXPECT_EQ(activation_mul_mat(ctx, keys, queries, w)->op, GGML_OP_CUSTOM);
  EXPECT_EQ(activation_mul_mat(ctx, keys, batched_few, w)->op, GGML_OP_MUL_MAT);
  EXPECT_EQ(activation_mul_mat(ctx, keys, queries, loose)->op, GGML_OP_MUL_MAT);

  // Fused attention over many queries on the processor takes the blocked
  // form; a decoder step and other devices keep ggml's operator.
  EXPECT_TRUE(processor_attention_applies(w, kProcessorProductMinRows));
  EXPECT_FALSE(processor_attention_applies(w, kProcessorProductMinRows - 1));
  EXPECT_FALSE(processor_attention_applies(loose, 1500));

  // The switch outlives the test. The checks up to its restoration are EXPECT, which carry on
  // after a failure; an ASSERT would return early and leave the kernel off for the tests that
  // follow.
  set_processor_products(false);
  EXPECT_EQ(graph::linear(ctx, many, w, nullptr)->op, GGML_OP_MUL_MAT);
  EXPECT_EQ(activation_mul_mat(ctx, keys, queries, w)->op, GGML_OP_MUL_MAT);
  EXPECT_FALSE(processor_attention_applies(w, 1500));
  set_processor_products(true);
  ggml_free(unbacked);
}

// One shape of attention. d is the width of a single head, and heads must be a multiple of
// kv_heads, since consecutive query heads share one head of keys and values.
struct AttentionCase {
  int64_t d, t_q, t_kv, heads, kv_heads, batches;
  ggml_type kv_type;
  int mask;  // 0 none, 1 per head F32 with masked keys and one fully masked query, 2 shared F16
  int threads;
  int64_t dv = 0;      // width of the values (0: d)
  int64_t kv_pad = 0;  // extra values after every row of k and v (strided views)
};

// Query counts that no block divides, grouped keys, batches, both mask
// forms and F16 keys and values.
const AttentionCase kAttentionCases[] = {
    {64, 150, 150, 3, 3, 1, GGML_TYPE_F32, 0, 4},
    {32, 70, 90, 4, 2, 2, GGML_TYPE_F16, 2, 3},
    {16, 129, 40, 2, 2, 1, GGML_TYPE_F32, 1, 8},
    {24, 33, 200, 2, 1, 1, GGML_TYPE_F16, 1, 1},
    // Values wider or narrower than the keys, keys and values as strided
    // views.
    {32, 70, 90, 4, 2, 1, GGML_TYPE_F16, 1, 4, 48, 8},
    {64, 40, 130, 2, 2, 2, GGML_TYPE_F32, 0, 3, 24, 5},
    // More keys than one packed block of columns and one depth slice.
    {16, 40, 1100, 2, 1, 1, GGML_TYPE_F32, 1, 2, 24, 3},
};

// The reference works out each query by itself: scores, soft max, then the weighted sum of the
// values, in double and with the strides of the padded tensors.
TEST(ProcessorProducts, AttentionEqualsTheExactSoftMaxOfScaledScores) {
  if (!products::gemm_available()) GTEST_SKIP() << "the processor lacks AVX2 with FMA and F16C";
  uint32_t seed = 100;
  for (const AttentionCase& c : kAttentionCases) {
    SCOPED_TRACE(testing::Message() << "d=" << c.d << " t_q=" << c.t_q << " t_kv=" << c.t_kv << " heads=" << c.heads
                                    << "/" << c.kv_heads << " batches=" << c.batches << " "
                                    << ggml_type_name(c.kv_type) << " mask=" << c.mask << " threads=" << c.threads);
    testkit::Rig rig;
    testkit::set_threads(rig.backend(), c.threads);
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.d));
    const std::vector<float> qv = random_values(static_cast<size_t>(c.d * c.t_q * c.heads * c.batches), seed++);
    const int64_t dv = c.dv != 0 ? c.dv : c.d;
    const std::vector<float> kv0 =
        random_values(static_cast<size_t>((c.d + c.kv_pad) * c.t_kv * c.kv_heads * c.batches), seed++);
    const std::vector<float> vv0 =
        random_values(static_cast<size_t>((dv + c.kv_pad) * c.t_kv * c.kv_heads * c.batches), seed++);
    // The per-head form has its own mask for each head and batch; the shared form has a single
    // one, whose extents of 1 are broadcast.
    const int64_t mask_heads = c.mask == 1 ? c.heads : 1, mask_batches = c.mask == 1 ? c.batches : 1;
    std::vector<float> mv = random_values(static_cast<size_t>(c.t_kv * c.t_q * mask_heads * mask_batches), seed++);
    // Keys run fastest in the mask, then queries. With t_kv = 40 and t_q = 129, element 203 is key
    // 203 % 40 = 3 of query 203 / 40 = 5, masked on both counts.
    if (c.mask == 1) {
      // Every third key masked out; query 5 of every head sees no key.
      for (size_t i = 0; i < mv.size(); ++i)
        if ((i % static_cast<size_t>(c.t_kv)) % 3 == 0 || (i / static_cast<size_t>(c.t_kv)) % c.t_q == 5)
          mv[i] = -INFINITY;
    }
    ggml_context* ctx = rig.begin();
    ggml_tensor* q = rig.input_f({c.d, c.t_q, c.heads, c.batches}, qv);
    ggml_tensor* k_full = rig.input_f({c.d + c.kv_pad, c.t_kv, c.kv_heads, c.batches}, kv0, c.kv_type);
    ggml_tensor* v_full = rig.input_f({dv + c.kv_pad, c.t_kv, c.kv_heads, c.batches}, vv0, c.kv_type);
    ggml_tensor* k = ggml_view_4d(ctx, k_full, c.d, c.t_kv, c.kv_heads, c.batches, k_full->nb[1], k_full->nb[2],
                                  k_full->nb[3], 0);
    ggml_tensor* v = ggml_view_4d(ctx, v_full, dv, c.t_kv, c.kv_heads, c.batches, v_full->nb[1], v_full->nb[2],
                                  v_full->nb[3], 0);
    ggml_tensor* mask = c.mask == 0 ? nullptr
                                    : rig.input_f({c.t_kv, c.t_q, mask_heads, mask_batches}, mv,
                                                  c.mask == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32);
    ASSERT_TRUE(processor_attention_fits(q, k, v, mask));
    ggml_tensor* out = processor_attention(ctx, q, k, v, mask, scale);
    ASSERT_TRUE(is_processor_attention(out));
    rig.run({out});
    const std::vector<float> got = testkit::get_floats(out);

    // The padding is converted along with the rows, so the indices below can use the padded row
    // length.
    const std::vector<float> ks = as_stored(c.kv_type, kv0), vs = as_stored(c.kv_type, vv0);
    const std::vector<float> ms = as_stored(c.mask == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32, mv);
    std::vector<double> want(got.size(), 0.0);
    // With 4 heads and 2 key heads the group is 2: heads 0 and 1 read key head 0, heads 2 and 3
    // read key head 1.
    const int64_t group = c.heads / c.kv_heads;
    for (int64_t n = 0; n < c.batches; ++n)
      for (int64_t h = 0; h < c.heads; ++h)
        for (int64_t t = 0; t < c.t_q; ++t) {
          std::vector<double> s(static_cast<size_t>(c.t_kv));
          double largest = -INFINITY;
          for (int64_t j = 0; j < c.t_kv; ++j) {
            double dot = 0.0;
            for (int64_t e = 0; e < c.d; ++e)
              dot += static_cast<double>(qv[static_cast<size_t>(((n * c.heads + h) * c.t_q + t) * c.d + e)]) *
                     ks[static_cast<size_t>(((n * c.kv_heads + h / group) * c.t_kv + j) * (c.d + c.kv_pad) + e)];
            double m = 0.0;
            // The remainders turn into index 0 for a shared mask and leave a per-head index as it
            // is.
            if (c.mask != 0)
              m = ms[static_cast<size_t>((((n % mask_batches) * mask_heads + h % mask_heads) * c.t_q + t) * c.t_kv +
                                         j)];
            // The mask is added to the scaled score, so minus infinity takes a key out and a
            // finite value shifts its weight.
            s[static_cast<size_t>(j)] = dot * scale + m;
            largest = std::max(largest, s[static_cast<size_t>(j)]);
          }
          // Going on would subtract minus infinity from itself and fill the row with NaN. The
          // reference was set to zero beforehand, so skipping the query leaves the expected zeros.
          if (largest == -INFINITY) continue;  // no key: zeros
          double sum = 0.0;
          // Subtracting the largest score leaves the weights unchanged but makes the largest
          // exponential 1, so nothing overflows and the sum is at least 1. Scores 1 and 3 give
          // 0.135 and 1, hence weights of 0.119 and 0.881.
          for (double& x : s) sum += (x = std::exp(x - largest));
          for (int64_t e = 0; e < dv; ++e) {
            double o = 0.0;
            for (int64_t j = 0; j < c.t_kv; ++j)
              o += s[static_cast<size_t>(j)] / sum *
                   vs[static_cast<size_t>(((n * c.kv_heads + h / group) * c.t_kv + j) * (dv + c.kv_pad) + e)];
            // In the output the heads of one query lie side by side, whereas q keeps all queries
            // of a head together. With dv = 48 and 4 heads, query 1 of head 2 starts at (1 * 4 +
            // 2) * 48 = 288.
            want[static_cast<size_t>(((n * c.t_q + t) * c.heads + h) * dv + e)] = o;
          }
        }
    // The weights of a query sum to 1, so an output is an average of values and the bound need not
    // grow with the number of keys.
    EXPECT_LT(testkit::max_diff(got, want), 2e-5);
  }
}

// A cached graph computes the same node again over new keys at the same
// address: F16 keys widened for the last computation must not be reused.
TEST(ProcessorProducts, AttentionRecomputedOverNewKeysReadsThem) {
  if (!products::gemm_available()) GTEST_SKIP() << "the processor lacks AVX2 with FMA and F16C";
  const int64_t d = 16, t_q = 40, t_kv = 48, heads = 1;
  const std::vector<float> qv = random_values(static_cast<size_t>(d * t_q * heads), 1);
  const std::vector<float> vv = random_values(static_cast<size_t>(d * t_kv * heads), 2);
  const std::vector<float> first_keys = random_values(static_cast<size_t>(d * t_kv * heads), 3);
  const std::vector<float> second_keys = random_values(static_cast<size_t>(d * t_kv * heads), 4);
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    // out(keys) of a graph computed once.
    auto fresh = [&](const std::vector<float>& keys) {
      testkit::Rig rig;
      testkit::set_threads(rig.backend(), threads);
      ggml_context* ctx = rig.begin();
      ggml_tensor* out = processor_attention(ctx, rig.input_f({d, t_q, heads, 1}, qv),
                                             rig.input_f({d, t_kv, heads, 1}, keys, GGML_TYPE_F16),
                                             rig.input_f({d, t_kv, heads, 1}, vv, GGML_TYPE_F16), nullptr, 0.25f);
      rig.run({out});
      return testkit::get_floats(out);
    };
    const std::vector<float> want_first = fresh(first_keys), want_second = fresh(second_keys);
    testkit::Rig rig;
    testkit::set_threads(rig.backend(), threads);
    ggml_context* ctx = rig.begin();
    // k is kept by name because its contents are replaced later, while the graph goes on pointing
    // at the same tensor.
    ggml_tensor* k = rig.input_f({d, t_kv, heads, 1}, first_keys, GGML_TYPE_F16);
    ggml_tensor* out = processor_attention(ctx, rig.input_f({d, t_q, heads, 1}, qv), k,
                                           rig.input_f({d, t_kv, heads, 1}, vv, GGML_TYPE_F16), nullptr, 0.25f);
    rig.run({out});
    EXPECT_EQ(testkit::get_floats(out), want_first);
    testkit::set_floats(k, second_keys);
    // Computes the graph already built a second time, without new nodes, so k has the same address
    // with other contents. Keys kept from the first pass would give want_first again.
    ASSERT_EQ(ggml_backend_graph_compute(rig.backend(), rig.graph()), GGML_STATUS_SUCCESS);
    EXPECT_EQ(testkit::get_floats(out), want_second);
  }
}

// Checks the values against std::erf in double, then that the node gives way to ggml's operator
// off the processor or with the kernel switched off.
TEST(ProcessorProducts, GeluFollowsTheExactErf) {
  if (!products::gemm_available()) GTEST_SKIP() << "the processor lacks AVX2 with FMA and F16C";
  testkit::Rig rig;
  // The weight's values do not enter the result; it stands for the device the node is to run on.
  ggml_tensor* w = rig.weight(GGML_TYPE_F32, {4}, {1, 2, 3, 4});
  rig.commit();
  // Both signs, zero, the tails and values that no vector of eight fills.
  std::vector<float> x;
  // 801 points from -10 to 10. With the 7 that follow there are 808, and two fillers make 810, or
  // 90 rows of 9.
  for (int i = -400; i <= 400; ++i) x.push_back(static_cast<float>(i) * 0.025f);
  for (float v : {-30.0f, -9.0f, 9.0f, 30.0f, 1e-6f, -1e-6f, 0.0f}) x.push_back(v);
  ggml_context* ctx = rig.begin();
  const int64_t width = 9;  // rows of 9: a vector of eight and a remainder
  while (x.size() % width != 0) x.push_back(0.5f);
  ggml_tensor* in = rig.input_f({width, static_cast<int64_t>(x.size()) / width}, x);
  ggml_tensor* out = gelu_erf(ctx, in, w);
  ASSERT_TRUE(is_processor_gelu(out));
  rig.run({out});
  const std::vector<float> got = testkit::get_floats(out);
  for (size_t i = 0; i < x.size(); ++i) {
    const double want = 0.5 * x[i] * (1.0 + std::erf(static_cast<double>(x[i]) / std::sqrt(2.0)));
    // A relative part for large results and an absolute one near zero: at x = 10 the bound is
    // 2.1e-6, at x = 0 it is 1e-7. At x = -30 the exact value is zero to double precision, so the
    // tail has to vanish too.
    EXPECT_NEAR(got[i], want, 2e-7 * std::fabs(x[i]) + 1e-7) << "x = " << x[i];
  }

  // Elsewhere, and with the kernel off, ggml's own operator.
  ggml_init_params params{ggml_tensor_overhead() * 4, nullptr, true};
  ggml_context* loose_ctx = ggml_init(params);
  ggml_tensor* loose = ggml_new_tensor_1d(loose_ctx, GGML_TYPE_F32, 4);
  EXPECT_EQ(gelu_erf(ctx, in, loose)->op, GGML_OP_UNARY);
  // Same input and weight as the fused node above, so the switch alone accounts for the other
  // operator. It is turned on again below for later tests.
  set_processor_products(false);
  EXPECT_EQ(gelu_erf(ctx, in, w)->op, GGML_OP_UNARY);
  set_processor_products(true);
  ggml_free(loose_ctx);
}

}  // namespace
}  // namespace transcribe
