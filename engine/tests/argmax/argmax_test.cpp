// The greedy pick: the first maximum wins, a NaN never wins, fewer than two
// values give 0; the same over a row read back from a backend tensor.
#include "argmax.hpp"

#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using transcribe::argmax_f32;
using transcribe::argmax_row;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Case {
  std::vector<float> values;
  int32_t want;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {{}, 0},
      {{5.0f}, 0},
      {{1.0f, 3.0f, 3.0f}, 1},
      {{kNan, 2.0f}, 0},
      {{1.0f, kNan, 2.0f}, 2},
      {{-kInf, -kInf, -1.0f}, 2},
      {{-2.0f, -0.5f, -0.5f, -3.0f}, 1},
      {{0.0f, -0.0f}, 0},
  };
  return c;
}

TEST(Argmax, SpanForm) {
  for (const Case& c : cases())
    EXPECT_EQ(argmax_f32(std::span<const float>(c.values)), c.want) << c.values.size();
  // The pointer form agrees, and an absent pointer gives 0.
  for (const Case& c : cases())
    EXPECT_EQ(argmax_f32(c.values.data(), static_cast<int32_t>(c.values.size())), c.want) << c.values.size();
  const float two[2] = {1.0f, 2.0f};
  EXPECT_EQ(argmax_f32(nullptr, 2), 0);
  EXPECT_EQ(argmax_f32(two, 0), 0);
}

// Every case as the middle row of a three-row tensor on the CPU backend
// whose other rows would pick another index.
TEST(Argmax, RowOfTensor) {
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  init.allowed_backends = TRANSCRIBE_BACKEND_MASK_CPU;
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  std::vector<float> scratch(7, 9.0f);
  for (const Case& c : cases()) {
    if (c.values.empty()) continue;  // a tensor has at least one value per row
    SCOPED_TRACE(c.values.size());
    const int64_t n = static_cast<int64_t>(c.values.size());
    ggml_init_params p{4 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, 3);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ASSERT_NE(buf, nullptr);
    std::vector<float> data(static_cast<size_t>(3 * n), 0.0f);
    data[static_cast<size_t>(n - 1)] = 100.0f;          // row 0 picks its last
    data[static_cast<size_t>(2 * n + n - 1)] = 100.0f;  // row 2 as well
    for (int64_t i = 0; i < n; ++i) data[static_cast<size_t>(n + i)] = c.values[static_cast<size_t>(i)];
    ggml_backend_tensor_set(t, data.data(), 0, data.size() * sizeof(float));
    EXPECT_EQ(argmax_row(t, 1, scratch), c.want);
    EXPECT_EQ(scratch.size(), c.values.size());
    EXPECT_EQ(argmax_row(t, 2, scratch), n - 1);
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
  }
  ggml_backend_free(cpu);
}

}  // namespace
