// The decoder's batched step and one conformer block on the software
// Vulkan device agree with the CPU within F16 tolerance.
#include "../conformer/conformer_fixture.hpp"
#include "kit/engine/log_capture.hpp"
#include "layer_fixture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace causal_test;

// Backends are set up once for the suite, while each helper call creates a fresh backend instance
// for one rig.
class BlocksVulkan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    transcribe_init_backends_params init;
    transcribe_init_backends_params_init(&init);
    ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  }
  static ggml_backend_t cpu() { return ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr); }
  static ggml_backend_t gpu() {
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
    return dev != nullptr ? ggml_backend_dev_init(dev, nullptr) : nullptr;
  }
};

// Two sequences prefilled, then one step with each at its own position.
std::vector<float> step_batched(Rig& rig) {
  Layer l = make_layer(rig, GGML_TYPE_F16, true, true);
  const CausalRefDims& d = l.dims;
  // Six cache positions hold the four prefilled ones and leave room for the step that follows.
  constexpr int T = 4, B = 2, n_kv = 6;
  KvCache kv;
  EXPECT_TRUE(kv_cache_init_batched(kv, rig.backend(), n_kv, d.head_dim, d.n_kv_head, kLayers, B, GGML_TYPE_F16));
  const BatchedPrefill in = batched_prefill(T, B);
  const std::vector<float>& mask = in.mask;
  const std::vector<int32_t>& pos = in.pos;
  const std::vector<int64_t>& rows = in.rows;
  ggml_context* ctx = rig.begin();
  ggml_tensor* y = causal_lm_block_prefill_batched(
      ctx, rig.graph(), rig.input_f({d.n_embd, T * B}, testkit::random_values(static_cast<size_t>(T * B) * d.n_embd, 31)),
      l.w, l.hp, kv, 0, T, B, rig.input_f({T, T, 1, B}, mask, GGML_TYPE_F16), rig.input_raw(GGML_TYPE_I32, {T * B}, pos),
      rig.input_raw(GGML_TYPE_I64, {T, B}, rows), true);
  EXPECT_NE(y, nullptr);
  // The prefill output is not compared. The graph runs for its cache writes, which the step graph
  // below reads, so it must finish before that graph is built and run.
  rig.run({y});
  // The two mask rows are built from 4 and 2, the same numbers the step gets as positions and
  // cache rows. Sequence 1 therefore steps at position 2, over what the prefill wrote there, while
  // sequence 0 appends at 4.
  std::vector<float> step_mask = causal_mask(n_kv, 1, T);
  const std::vector<float> m1 = causal_mask(n_kv, 1, 2);
  step_mask.insert(step_mask.end(), m1.begin(), m1.end());
  ctx = rig.begin();
  y = causal_lm_block_step_batched(ctx, rig.graph(),
                                   rig.input_f({d.n_embd, B}, testkit::random_values(static_cast<size_t>(B) * d.n_embd, 32)),
                                   l.w, l.hp, kv, 0, n_kv, B, rig.input_f({n_kv, B}, step_mask, GGML_TYPE_F16),
                                   rig.input_raw(GGML_TYPE_I32, {B}, std::vector<int32_t>{T, 2}),
                                   rig.input_raw(GGML_TYPE_I64, {1, B}, std::vector<int64_t>{T, 2}), true);
  EXPECT_NE(y, nullptr);
  rig.run({y});
  // Copies the result to host memory, so it can be compared after the rig has moved on.
  std::vector<float> out = testkit::get_floats(y);
  kv_cache_free(kv);
  return out;
}

TEST_F(BlocksVulkan, CausalStepBatchedWithFlash) {
  ggml_backend_t g = gpu();
  // A machine without the device fails this test rather than skipping it.
  ASSERT_NE(g, nullptr) << "no Vulkan device";
  Rig cpu_rig(cpu()), gpu_rig(g);
  // Both runs use the same fixed seeds, so the inputs are identical and the backend is the only
  // difference.
  const std::vector<float> a = step_batched(cpu_rig), b = step_batched(gpu_rig);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 3e-2) << i;
}

// Builds one block from seeded weights and inputs, so a second call on another rig repeats the
// same computation. For T = 8 frames the position input has 2 * 8 - 1 = 15 rows, one for each
// relative offset from -7 to 7.
std::vector<float> conformer_block_run(Rig& rig) {
  using namespace conformer_test;
  const ConformerRefDims d;
  const ConformerRefWeights ref = testkit::conformer_ref_weights(d, 12, true);
  const transcribe::ConformerBlockWeights w = upload(rig, d, ref, GGML_TYPE_F16);
  transcribe::ConformerBlockParams p = params(d);
  p.use_flash = true;
  p.kv_cast_type = transcribe::kKvCastAuto;
  const int T = 8, D = d.d_model;
  ggml_context* ctx = rig.begin();
  ggml_tensor* y = transcribe::conformer_block(
      ctx, rig.input_f({D, T, 1}, flatten({random_rows(T, D, 120)})),
      rig.input_f({D, 2 * T - 1}, flatten({random_rows(2 * T - 1, D, 121)})), w, p);
  EXPECT_NE(y, nullptr);
  rig.run({y});
  return testkit::get_floats(y);
}

TEST_F(BlocksVulkan, ConformerBlockWithFusedAttentionAndAutomaticCast) {
  ggml_backend_t g = gpu();
  ASSERT_NE(g, nullptr) << "no Vulkan device";
  Rig cpu_rig(cpu()), gpu_rig(g);
  const std::vector<float> a = conformer_block_run(cpu_rig), b = conformer_block_run(gpu_rig);
  ASSERT_EQ(a.size(), b.size());
  // The bound is absolute, for each element, and leaves room for half-precision weights and
  // differing kernels.
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 3e-2) << i;
}

}  // namespace
