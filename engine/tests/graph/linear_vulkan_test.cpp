// graph::linear on the software Vulkan device: a product whose weight is
// F16 or Q8_0 and that asks for F32 accumulation stays within the bound of
// rounding both operands to F16 and summing in F32, for matrix × matrix
// (encoder) and matrix × vector (decode step) shapes; an F32 weight, which
// the device sums in F32 unasked, stands beside them. The weight's values
// are taken as stored (Q8_0 blocks dequantised), so the bound only holds
// what the device adds. Each case also prints the error of the backend's
// own choice: on this device F16 and Q8_0 matrix × matrix products then
// sum in F16, beyond the bound.
#include "graph_helpers.hpp"

#include "kit/engine/block_rig.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/log_capture.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "transcribe.h"

namespace {

using transcribe::graph::MatmulPrecision;

struct Worst {
  double abs_error = 0.0;  // largest |got - exact|
  double rel_error = 0.0;  // abs_error over the largest |exact|
  double ratio = 0.0;      // largest |got - exact| / bound, element by element
};

// Per output element, rounding both operands to F16 moves each term by at
// most 2^-10 of |w x| (2^-11 for each), and an F32 sum of K terms adds at
// most K 2^-24 of the sum of |w x|; the F16 range is not left here.
Worst grade(const std::vector<float>& got, const std::vector<float>& w, const std::vector<float>& x, int K, int N,
            int T) {
  Worst out;
  double scale = 0.0;
  std::vector<double> err(got.size());
  for (int t = 0; t < T; ++t)
    for (int n = 0; n < N; ++n) {
      double exact = 0.0, magnitude = 0.0;
      for (int k = 0; k < K; ++k) {
        const double term = static_cast<double>(w[static_cast<size_t>(n) * K + k]) * x[static_cast<size_t>(t) * K + k];
        exact += term;
        magnitude += std::fabs(term);
      }
      const double bound = magnitude * (std::ldexp(1.0, -10) + K * std::ldexp(1.0, -24));
      const double e = std::fabs(got[static_cast<size_t>(t) * N + n] - exact);
      out.abs_error = std::max(out.abs_error, e);
      out.ratio = std::max(out.ratio, e / bound);
      scale = std::max(scale, std::fabs(exact));
    }
  out.rel_error = out.abs_error / scale;
  return out;
}

class LinearVulkan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    transcribe_init_backends_params init;
    transcribe_init_backends_params_init(&init);
    ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  }
};

ggml_backend_t gpu() {
  ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
  return dev != nullptr ? ggml_backend_dev_init(dev, nullptr) : nullptr;
}

// The weight's values as the device holds them, and the product's output.
struct Product {
  std::vector<float> stored;
  std::vector<float> y;
};

Product product(ggml_type type, MatmulPrecision precision, int K, int N, int T, const std::vector<float>& w,
                const std::vector<float>& x) {
  ggml_backend_t g = gpu();
  EXPECT_NE(g, nullptr) << "no Vulkan device";
  if (g == nullptr) return {};
  testkit::Rig rig(g);
  ggml_tensor* wt = rig.weight(type, {K, N}, w);
  rig.commit();
  ggml_context* ctx = rig.begin();
  ggml_tensor* y = transcribe::graph::linear(ctx, rig.input_f({K, T}, x), wt, nullptr, precision);
  rig.run({y});
  return {testkit::get_floats(wt), testkit::get_floats(y)};
}

TEST_F(LinearVulkan, NarrowWeightsAskingForF32AccumulateInF32) {
  // Activations of one sign make the partial sums grow with K, so an
  // accumulator narrower than F32 shows; the weights' signs vary.
  struct Shape {
    const char* name;
    int K, N, T;
  };
  const Shape shapes[] = {{"matrix x matrix", 1024, 96, 64}, {"matrix x vector", 1024, 96, 1}};
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0})
    for (const Shape& s : shapes) {
      SCOPED_TRACE(std::string(ggml_type_name(type)) + " " + s.name);
      const std::vector<float> w = testkit::scaled(static_cast<size_t>(s.K) * s.N, 7, 92);
      std::vector<float> x = testkit::scaled(static_cast<size_t>(s.K) * s.T, 8, 92);
      for (float& v : x) v = 0.25f + std::fabs(v);
      const Product asked = product(type, MatmulPrecision::kF32ForF16, s.K, s.N, s.T, w, x);
      const Product own = product(type, MatmulPrecision::kWeightType, s.K, s.N, s.T, w, x);
      ASSERT_FALSE(asked.y.empty());
      const Worst a = grade(asked.y, asked.stored, x, s.K, s.N, s.T);
      const Worst o = grade(own.y, own.stored, x, s.K, s.N, s.T);
      std::printf("%s %s: F32 asked: worst %.3g (relative %.3g, %.2f of the F16-operand bound); "
                  "backend's own: worst %.3g (relative %.3g, %.2f of the bound)\n",
                  ggml_type_name(type), s.name, a.abs_error, a.rel_error, a.ratio, o.abs_error, o.rel_error, o.ratio);
      EXPECT_LE(a.ratio, 1.0);
    }
}

}  // namespace
