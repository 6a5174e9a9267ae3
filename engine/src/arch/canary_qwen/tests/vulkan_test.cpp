// The scripted model on the software Vulkan device, chosen by automatic
// selection, with a head of 64 so that the device's attention kernels run:
// the processor's text; BF16 linear weights stay BF16 there while F16
// convolution weights become F32. Two utterances batched there take the
// batched decode and give each one's single-run text.
#include "cq_test_util.hpp"

#include "devices.hpp"
#include "kit/engine/batch_rows.hpp"
#include "kit/engine/log_capture.hpp"

namespace {

using namespace cq_test;

TEST(CqVulkan, ScriptedRunMatchesTheProcessor) {
  testkit::LogCapture log;
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  CanaryQwenFixture f;
  f.hidden = 64;
  f.dec_heads = 1;
  f.kv_heads = 1;
  f.head_dim = 64;
  f.ffn = 64;
  f.matrix = GGML_TYPE_BF16;
  f.encoder.kernel_type = GGML_TYPE_F16;
  const GgufBuilder b = testkit::canary_qwen_scripted_gguf(CanaryQwenScript::kHelloWorld, f);
  const std::vector<float> a = audio(24000);

  ScriptedModel cpu(b, TRANSCRIBE_BACKEND_CPU);
  ASSERT_TRUE(cpu.ok()) << log.dump();
  const Result want = run(cpu, a);
  ASSERT_EQ(want.status, 0) << log.dump();

  ScriptedModel gpu(b, TRANSCRIBE_BACKEND_AUTO);
  ASSERT_TRUE(gpu.ok()) << log.dump();
  const auto* model = model_of(gpu);
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->devices.primary_kind, transcribe::kKindVulkan) << transcribe_model_backend_name(gpu.model);
  const auto& w = model->weights;
  EXPECT_EQ(w.token_embd->type, GGML_TYPE_BF16);
  EXPECT_EQ(w.layers[0].attn_q->type, GGML_TYPE_BF16);
  EXPECT_EQ(w.layers[0].gate_up->type, GGML_TYPE_BF16);
  for (const auto& blk : w.encoder.blocks) {
    EXPECT_EQ(blk.conv_pointwise1_weight->type, GGML_TYPE_F32);
    EXPECT_EQ(blk.conv_depthwise_weight->type, GGML_TYPE_F32);
    EXPECT_EQ(blk.conv_pointwise2_weight->type, GGML_TYPE_F32);
  }
  const Result got = run(gpu, a);
  ASSERT_EQ(got.status, 0) << log.dump();
  EXPECT_EQ(got.text, "hello world");
  EXPECT_EQ(got.text, want.text);

  // Two utterances of different lengths take the batched path on the
  // device; each row equals its single run there and on the processor.
  const std::vector<float> c = audio(8000, 0.08f);
  transcribe::canary_qwen::CanaryQwenTrace trace;
  as_cq(gpu)->trace = &trace;
  ASSERT_EQ(cq_batch(gpu, {a.data(), c.data()}, {static_cast<int32_t>(a.size()), static_cast<int32_t>(c.size())}), 0)
      << log.dump();
  EXPECT_TRUE(trace.batched);
  as_cq(gpu)->trace = nullptr;
  const std::vector<transcribe::UtteranceResult> rows = gpu.session->batch_results;
  testkit::expect_rows_like_single_runs(rows, got, run(gpu, c), run(cpu, c));
}

}  // namespace
