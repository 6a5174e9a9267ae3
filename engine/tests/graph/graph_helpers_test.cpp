// Shared graph helpers: the weight check, layer norm, the im2col
// convolution, and the session flash switches.
#include "graph_helpers.hpp"

#include "kit/engine/fake_family.hpp"
#include "kit/engine/log_capture.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "transcribe.h"
#include <vector>

namespace {

using namespace transcribe;

class GraphHelpers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
  void SetUp() override {
    ggml_init_params p{64u << 20, nullptr, false};
    ctx = ggml_init(p);
  }
  void TearDown() override { ggml_free(ctx); }
  void run(ggml_tensor* out) {
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ASSERT_NE(cpu, nullptr);
    ASSERT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
    ggml_backend_free(cpu);
  }
  ggml_context* ctx = nullptr;
  testkit::LogCapture log;
};

TEST_F(GraphHelpers, CheckTensorPresenceTypeAndShape) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 512, 80);
  ggml_set_name(t, "w");
  EXPECT_EQ(check_tensor(ctx, "w", {GGML_TYPE_F32, GGML_TYPE_F16}, {512, 80}, "tag"), t);
  EXPECT_EQ(check_tensor(ctx, "w", {GGML_TYPE_F32, GGML_TYPE_F16}, {512}, "tag"), nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "tag: tensor \"w\" has unexpected non-1 ne[1]=80 (rank too high)"));
  EXPECT_EQ(check_tensor(ctx, "w", {GGML_TYPE_F32}, {512, 80}, "tag"), nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, std::string("tag: tensor \"w\" type mismatch: expected one of {") +
                                                ggml_type_name(GGML_TYPE_F32) + "}, got " +
                                                ggml_type_name(GGML_TYPE_F16)));
  EXPECT_EQ(check_tensor(ctx, "w", {GGML_TYPE_F16}, {512, 81}, "tag"), nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "tag: tensor \"w\" shape mismatch: expected ne[1]=81, got 80"));
  EXPECT_EQ(check_tensor(ctx, "w", {GGML_TYPE_F16}, {512, 80, 1, 1, 1}, "tag"), nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "tag: bad expected_ne size 5 for \"w\""));
  EXPECT_EQ(check_tensor(ctx, "absent", {GGML_TYPE_F16}, {1}, "tag"), nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "tag: missing tensor \"absent\""));
}

TEST_F(GraphHelpers, TypeListIsCutAt191Characters) {
  ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 4);
  ggml_set_name(t, "w");
  std::vector<ggml_type> many(60, GGML_TYPE_Q4_K);
  const int64_t shape[] = {4};
  EXPECT_EQ(check_tensor(ctx, "w", many, shape, "tag"), nullptr);
  std::string list;
  for (ggml_type type : many) list += (list.empty() ? "" : ",") + std::string(ggml_type_name(type));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "{" + list.substr(0, 191) + "}, got " + ggml_type_name(GGML_TYPE_I32)))
      << log.dump();
}

TEST_F(GraphHelpers, LayerNormWithAndWithoutBias) {
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 1);
  ggml_tensor* w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
  ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
  const float xv[4] = {1, 2, 3, 4}, wv[4] = {1, 2, 1, 2}, bv[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  std::memcpy(x->data, xv, sizeof xv);
  std::memcpy(w->data, wv, sizeof wv);
  std::memcpy(b->data, bv, sizeof bv);
  ggml_tensor* with = layer_norm(ctx, x, w, b);
  ggml_tensor* without = layer_norm(ctx, x, w, nullptr);
  run(with);
  run(without);
  const double sd = std::sqrt(1.25 + 1e-5);
  for (int i = 0; i < 4; ++i) {
    const double n = (xv[i] - 2.5) / sd * wv[i];
    EXPECT_NEAR(static_cast<float*>(with->data)[i], n + 0.5, 1e-5);
    EXPECT_NEAR(static_cast<float*>(without->data)[i], n, 1e-5);
  }
}

TEST_F(GraphHelpers, ConvolutionMatchesDirectSum) {
  const int K = 3, C = 2, O = 3, T = 7;
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    for (int stride : {1, 2}) {
      ggml_tensor* k = ggml_new_tensor_3d(ctx, type, K, C, O);
      ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, T, C, 1);
      std::vector<float> kv(K * C * O), xv(T * C);
      for (size_t i = 0; i < kv.size(); ++i) kv[i] = std::sin(0.7f * static_cast<float>(i));
      for (size_t i = 0; i < xv.size(); ++i) xv[i] = std::cos(0.3f * static_cast<float>(i));
      for (size_t i = 0; i < kv.size(); ++i) {
        if (type == GGML_TYPE_F32) static_cast<float*>(k->data)[i] = kv[i];
        else static_cast<ggml_fp16_t*>(k->data)[i] = ggml_fp32_to_fp16(kv[i]);
      }
      std::memcpy(x->data, xv.data(), xv.size() * sizeof(float));
      ggml_tensor* y = conv1d_im2col(ctx, k, x, stride, 1, 1);
      run(y);
      const int T_out = (T + 2 - K) / stride + 1;
      ASSERT_EQ(y->ne[0], T_out);
      ASSERT_EQ(y->ne[1], O);
      for (int o = 0; o < O; ++o)
        for (int t = 0; t < T_out; ++t) {
          double s = 0;
          for (int c = 0; c < C; ++c)
            for (int j = 0; j < K; ++j) {
              const int src = t * stride + j - 1;
              if (src >= 0 && src < T) s += kv[static_cast<size_t>((o * C + c) * K + j)] * xv[static_cast<size_t>(c * T + src)];
            }
          EXPECT_NEAR(static_cast<float*>(y->data)[o * T_out + t], s, type == GGML_TYPE_F16 ? 5e-3 : 1e-5);
        }
    }
  }
}

TEST(FlashSwitches, EnvironmentDecides) {
  // WANT_FLASH: the flags expected from defaults true, true.
  const bool want = std::atoi(std::getenv("WANT_FLASH")) != 0;
  bool a = true, b = true;
  flash_attn_env(a, b);
  EXPECT_EQ(a, want);
  EXPECT_EQ(b, want);
  bool c = false, d = false;
  flash_attn_env(c, d);
  const char* force = std::getenv("TRANSCRIBE_FORCE_FLASH");
  EXPECT_EQ(c, force != nullptr && force[0] == '1');
}

TEST_F(GraphHelpers, NameTensorToleratesNull) {
  EXPECT_EQ(name_tensor(nullptr, "x"), nullptr);
  ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
  EXPECT_EQ(name_tensor(t, "named"), t);
  EXPECT_STREQ(ggml_get_name(t), "named");
}

}  // namespace
