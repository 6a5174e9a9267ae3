#include "processor_products.hpp"

#include "kit/engine/block_rig.hpp"
#include "kit/engine/causal_reference.hpp"
#include "products/gemm.hpp"
#include "wide_emulated.hpp"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

namespace transcribe {
namespace {

using testkit::random_values;

// A row-major N x K weight read as the product's second factor (Y = X · Wᵀ).
class Rows final : public products::Factor {
 public:
  Rows(const float* w, int64_t ld) : w_(w), ld_(ld) {}
  void pack(int64_t n0, int64_t nc, int64_t k0, int64_t kc, float* out) const noexcept override {
    for (int64_t j = 0; j < nc; j += products::kPanelColumns, out += kc * products::kPanelColumns)
      products::pack_panel_rows(w_ + (n0 + j) * ld_ + k0, ld_, std::min(products::kPanelColumns, nc - j), kc, out);
  }

 private:
  const float* w_;
  int64_t ld_;
};

// Restores the kernel's switch as the test found it.
struct SwitchGuard {
  bool was = products::wide_kernel_on() || !products::wide_kernel_available();
  ~SwitchGuard() { products::set_wide_kernel(was); }
};

struct Shape {
  int64_t M, n0, nc, K;
  bool bias, silu;
  int64_t x_pad, y_pad;  // floats past the used ones in every row of X and Y
};

// Sizes neither block divides (12 x 32 here, 6 x 16 in the AVX2 block),
// exact blocks and one past them, several depth slices with a short last
// one, a single panel left over after pairs, offsets into the factor, and
// strides wider than the rows.
const Shape kShapes[] = {
    {1, 0, 1, 1, false, false, 0, 0},      {5, 0, 7, 5, true, false, 3, 1},
    {6, 0, 16, 6, false, true, 0, 0},      {7, 3, 33, 7, true, true, 1, 5},
    {12, 0, 32, 256, true, false, 0, 0},   {13, 16, 31, 13, false, false, 2, 0},
    {31, 5, 255, 33, true, true, 0, 3},    {33, 0, 48, 257, true, false, 7, 0},
    {255, 1, 256, 31, false, true, 0, 0},  {256, 0, 257, 255, true, false, 0, 2},
    {257, 0, 600, 31, true, true, 1, 0},   {600, 7, 13, 600, true, false, 0, 9},
    {145, 2, 288, 300, true, true, 4, 4},  {144, 0, 64, 512, false, false, 0, 0},
    {3, 0, 5, 0, true, true, 0, 0},        {0, 0, 16, 8, true, false, 0, 0},
    {20, 3, 1100, 40, true, true, 0, 2},    {193, 0, 40, 300, true, false, 1, 0},
};

// A quiet NaN no product writes: every float of Y outside the outputs must
// keep it.
constexpr uint32_t kUntouched = 0x7fc0dead;

std::vector<float> untouched(size_t n) {
  std::vector<float> v(n);
  for (float& f : v) std::memcpy(&f, &kUntouched, sizeof f);
  return v;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

using Multiply = void (*)(int64_t M, int64_t n0, int64_t nc, int64_t K, const float* X, int64_t ldx,
                          const products::Factor& f, const float* bias, float* Y, int64_t ldy,
                          const products::Finish& finish) noexcept;

// `wide` gives the AVX2 block's bits over every shape (both on the same
// untouched buffers, so also nothing written outside the outputs), and the
// AVX2 block equals the double-precision product within its rounding, with
// the bias and the SiLU finish.
void expect_avx2_bits(Multiply wide, const char* what) {
  SwitchGuard guard;
  uint32_t seed = 100;
  for (const Shape& c : kShapes) {
    SCOPED_TRACE(testing::Message() << what << ": M=" << c.M << " n0=" << c.n0 << " nc=" << c.nc << " K=" << c.K
                                    << " bias=" << c.bias << " silu=" << c.silu << " pads " << c.x_pad << "/"
                                    << c.y_pad);
    const int64_t ldx = c.K + c.x_pad, ldy = c.nc + c.y_pad, ldw = c.K + 3;
    const int64_t rows_w = c.n0 + c.nc + 2;  // rows past the product's columns, never read
    const std::vector<float> x = random_values(static_cast<size_t>(std::max<int64_t>(c.M * ldx, 1)), seed++);
    const std::vector<float> w = random_values(static_cast<size_t>(rows_w * ldw), seed++);
    const std::vector<float> bias = random_values(static_cast<size_t>(c.nc), seed++);
    const Rows factor(w.data(), ldw);
    const float* b = c.bias ? bias.data() : nullptr;
    const products::Finish finish = c.silu ? products::Finish::silu() : products::Finish{};
    const size_t y_size = static_cast<size_t>(c.M * ldy + 32);

    products::set_wide_kernel(false);
    std::vector<float> avx2 = untouched(y_size);
    products::multiply(c.M, c.n0, c.nc, c.K, x.data(), ldx, factor, b, avx2.data(), ldy, finish);
    products::set_wide_kernel(true);
    std::vector<float> got = untouched(y_size);
    wide(c.M, c.n0, c.nc, c.K, x.data(), ldx, factor, b, got.data(), ldy, finish);
    EXPECT_TRUE(same_bits(got, avx2)) << what << " differs from the AVX2 block";
    // The same factor packed once beforehand (as an attention head's keys
    // are), read in place or copied where its columns start inside a panel.
    products::PackedFactor packed;
    packed.pack_from(factor, rows_w, c.K);
    got = untouched(y_size);
    wide(c.M, c.n0, c.nc, c.K, x.data(), ldx, packed, b, got.data(), ldy, finish);
    EXPECT_TRUE(same_bits(got, avx2)) << what << " from a packed factor differs from the AVX2 block";
    products::set_wide_kernel(false);
    got = untouched(y_size);
    products::multiply(c.M, c.n0, c.nc, c.K, x.data(), ldx, packed, b, got.data(), ldy, finish);
    EXPECT_TRUE(same_bits(got, avx2)) << "the AVX2 block from a packed factor differs from its own";
    products::set_wide_kernel(true);

    double worst = 0.0;
    bool outside_written = false;
    for (int64_t m = 0; m < c.M; ++m) {
      for (int64_t j = 0; j < c.nc; ++j) {
        double sum = 0.0, magnitude = 0.0;
        for (int64_t k = 0; k < c.K; ++k) {
          const double p = static_cast<double>(x[static_cast<size_t>(m * ldx + k)]) *
                           w[static_cast<size_t>((c.n0 + j) * ldw + k)];
          sum += p;
          magnitude += std::fabs(p);
        }
        if (c.bias) sum += bias[static_cast<size_t>(j)], magnitude += std::fabs(bias[static_cast<size_t>(j)]);
        double tolerance = static_cast<double>(c.K + 2) * FLT_EPSILON * magnitude + 1e-7;
        if (c.silu) {
          tolerance = 1.1 * tolerance + 3e-7 * std::fabs(sum) + 1e-7;
          sum = sum / (1.0 + std::exp(-sum));
        }
        worst = std::max(worst, std::fabs(avx2[static_cast<size_t>(m * ldy + j)] - sum) / tolerance);
      }
      for (int64_t j = c.nc; j < ldy; ++j) {
        uint32_t bits = 0;
        std::memcpy(&bits, &avx2[static_cast<size_t>(m * ldy + j)], sizeof bits);
        outside_written = outside_written || bits != kUntouched;
      }
    }
    for (size_t i = static_cast<size_t>(c.M * ldy); i < y_size; ++i) {
      uint32_t bits = 0;
      std::memcpy(&bits, &avx2[i], sizeof bits);
      outside_written = outside_written || bits != kUntouched;
    }
    EXPECT_LE(worst, 1.0) << "the product strays from the exact one by more than its rounding";
    EXPECT_FALSE(outside_written) << "a float outside the outputs was written";
  }
}

// The AVX-512 variant's every line of logic, its vectors emulated by pairs
// of AVX2 ones: runs on any processor with the kernel.
TEST(WideKernel, EmulatedBlockGivesTheAvx2BlocksBits) {
  if (!products::gemm_available()) GTEST_SKIP() << "the processor lacks AVX2 with FMA and F16C";
  expect_avx2_bits(products::testing::multiply_emulated_wide, "the emulated wide block");
}

// The AVX-512 variant itself, called directly and through multiply.
TEST(WideKernel, Avx512BlockGivesTheAvx2BlocksBits) {
  if (!products::wide_kernel_available())
    GTEST_SKIP() << "the processor lacks AVX-512F: the AVX-512 block runs only emulated here";
  expect_avx2_bits(products::multiply_avx512, "the AVX-512 block");
  expect_avx2_bits(products::multiply, "multiply on its AVX-512 path");
}

// A product node gives the same bits on the AVX-512 path as on the forced
// AVX2 one, for every weight type the kernel widens and split over threads.
TEST(WideKernel, ProductNodesGiveTheSameBitsOnBothPaths) {
  if (!products::wide_kernel_available()) GTEST_SKIP() << "the processor lacks AVX-512F: nothing to compare natively";
  SwitchGuard guard;
  const int64_t k = 608, n = 280, m = 97;
  const std::vector<float> a_values = random_values(static_cast<size_t>(k * n), 41);
  const std::vector<float> b_values = random_values(static_cast<size_t>(k * m), 42);
  const std::vector<float> bias_values = random_values(static_cast<size_t>(n), 43);
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0})
    for (int threads : {1, 5}) {
      SCOPED_TRACE(testing::Message() << ggml_type_name(type) << " threads=" << threads);
      std::vector<float> results[2];
      for (int wide = 0; wide < 2; ++wide) {
        products::set_wide_kernel(wide == 1);
        testkit::Rig rig;
        testkit::set_threads(rig.backend(), threads);
        ggml_tensor* a = rig.weight(type, {k, n}, a_values);
        ggml_tensor* bias = rig.weight(GGML_TYPE_F32, {n}, bias_values);
        rig.commit();
        ggml_context* ctx = rig.begin();
        ggml_tensor* y = processor_mul_mat(ctx, a, rig.input_f({k, m}, b_values), bias);
        rig.run({y});
        results[wide] = testkit::get_floats(y);
      }
      EXPECT_TRUE(same_bits(results[0], results[1]));
    }
}

// The switch: on by default wherever the processor has AVX-512F, off
// when set so.
TEST(WideKernel, SwitchSelectsTheVariant) {
  SwitchGuard guard;
  EXPECT_EQ(products::wide_kernel_on(), products::wide_kernel_available());
  products::set_wide_kernel(false);
  EXPECT_FALSE(products::wide_kernel_on());
  products::set_wide_kernel(true);
  EXPECT_EQ(products::wide_kernel_on(), products::wide_kernel_available());
}

// TRANSCRIBE_PRODUCTS_AVX2=1 (this entry's environment) forces the AVX2
// block until set_wide_kernel allows the other again.
TEST(WideKernelForced, EnvironmentForcesTheAvx2Block) {
  EXPECT_FALSE(products::wide_kernel_on());
  products::set_wide_kernel(true);
  EXPECT_EQ(products::wide_kernel_on(), products::wide_kernel_available());
}

}  // namespace
}  // namespace transcribe
